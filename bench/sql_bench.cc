// Primary-key SELECTs through platform/sql, for comparing ways of waiting: N coroutines on one
// I/O loop ("loop"), or N threads each blocking in its own statement ("threads"). Prints
// statements per second and CPU time per statement of the whole process.
//
//   varnholt-sql-bench DSN loop|threads N SECONDS
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/sql/sql.h"

namespace {

using namespace varnholt;
using Clock = std::chrono::steady_clock;

// Shared by the table fill in main and the key choice in Work, which must agree on ids 1 to 1000.
constexpr int kRows = 1000;

// User plus system time of all threads of the process. Only the difference between two calls is of
// use.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Selects rows by key until the deadline; counts successes and failures.
void Work(const sql::Db& db, Clock::time_point until, unsigned seed, std::atomic<long>& ok,
          std::atomic<long>& failed) {
  std::minstd_rand rng(seed);
  // Counted locally and added once at the end, so workers do not contend for the shared atomics
  // while being measured.
  long n = 0, bad = 0;
  while (Clock::now() < until) {
    // The remainder runs from 0 to 999, so adding 1 gives exactly the stored ids.
    const int id = static_cast<int>(rng() % kRows) + 1;
    auto r = db.Query("SELECT id, v FROM vh_bench_pk WHERE id = ?", {id});
    // An id without its row counts as a failure, so a partly filled table shows up in the result.
    if (r.ok() && r->size() == 1) {
      ++n;
    } else {
      ++bad;
    }
  }
  ok += n;
  failed += bad;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DSN loop|threads N SECONDS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const int n = std::atoi(argv[3]);
  const auto length = std::chrono::seconds(std::atoi(argv[4]));
  sql::Options o;
  // One connection for each worker, so none waits for another's.
  o.max_open_conns = n;
  auto db = sql::Db::Open(argv[1], o);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().text.c_str());
    return 1;
  }
  (void)db->Exec("CREATE TABLE IF NOT EXISTS vh_bench_pk (id INT PRIMARY KEY, v VARCHAR(64))");
  auto have = db->Query("SELECT count(*) FROM vh_bench_pk");
  // Compared as text, the form in which the value arrives. The table is refilled only when the
  // count differs, so repeated runs skip the inserts.
  if (!have.ok() || *have->rows[0][0] != std::to_string(kRows)) {
    (void)db->Exec("DELETE FROM vh_bench_pk");
    for (int i = 1; i <= kRows; ++i) {
      (void)db->Exec("INSERT INTO vh_bench_pk VALUES (?, ?)", {i, "value " + std::to_string(i)});
    }
  }

  std::atomic<long> ok{0}, failed{0};
  // Read after the table is ready, which keeps the cost of filling it out of the figures.
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto until = start + length;
  if (mode == "loop") {
    std::thread loop([&] {
      boost::asio::io_context ioc;
      async::LoopScope scope(ioc, 0, 1);
      for (int i = 0; i < n; ++i) {
        // i is copied because the loop variable has moved on by the time the coroutine runs. Seeds
        // start at 1 since minstd_rand treats 0 like 1, which would give two workers the same key
        // sequence.
        async::Spawn(ioc, [&, i] { Work(*db, until, static_cast<unsigned>(i) + 1, ok, failed); });
      }
      ioc.run();
    });
    loop.join();
  } else {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { Work(*db, until, static_cast<unsigned>(i) + 1, ok, failed); });
    }
    for (auto& t : threads) t.join();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  // CPU seconds are scaled to microseconds per successful select: 2 s over 100000 selects prints
  // 20.0. Without a success it prints 0 instead of dividing by zero.
  std::printf("%s n=%d: %.0f selects/s, %.1f µs CPU per select (client process), %ld failed\n",
              mode.c_str(), n, static_cast<double>(ok) / secs,
              ok > 0 ? cpu * 1e6 / static_cast<double>(ok) : 0.0, failed.load());
  return 0;
}

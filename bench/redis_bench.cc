// GET rate of the Redis client: N coroutines on one I/O loop (one pipelined connection)
// against N threads on the blocking pool. Not a test; prints one line per run.
//
//   varnholt-redis-bench 127.0.0.1:16379 [callers=64] [seconds=3]

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/redis/redis.h"

namespace {

using namespace varnholt;
using Clock = std::chrono::steady_clock;

struct Outcome {
  uint64_t ok = 0;
  uint64_t failed = 0;
  double seconds = 0;
};

// Every caller is a coroutine on this one thread. While one waits for its reply the others can
// send, which is how requests come to share the connection.
Outcome Pipelined(const std::string& addr, int callers, std::chrono::seconds for_how_long) {
  redis::Options o;
  o.addr = addr;
  redis::Client c(o);
  boost::asio::io_context ioc;
  async::LoopScope scope(ioc, 0, 1);
  std::atomic<uint64_t> ok{0}, failed{0};
  // A plain int will do, since all the coroutines run on the thread inside ioc.run().
  int left = callers;
  const auto start = Clock::now();
  const auto end = start + for_how_long;
  for (int i = 0; i < callers; ++i) {
    // Capturing by reference is fine because run() below does not return before the coroutines
    // have finished with these locals.
    async::Spawn(ioc, [&] {
      // The deadline is checked between requests, so the last one may overrun it; the rate
      // therefore uses the measured time, not the requested one.
      while (Clock::now() < end) {
        auto r = c.Get("vh_bench_key");
        (r.ok() ? ok : failed)++;
      }
      if (--left == 0) (void)c.Close();  // ends the loop's work
    });
  }
  ioc.run();
  return {ok, failed, std::chrono::duration<double>(Clock::now() - start).count()};
}

Outcome Blocking(const std::string& addr, int callers, std::chrono::seconds for_how_long) {
  redis::Options o;
  o.addr = addr;
  // One connection per thread, so callers do not queue for the pool and only the round trips are
  // compared.
  o.pool_size = callers;
  redis::Client c(o);
  std::atomic<uint64_t> ok{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + for_how_long;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        auto r = c.Get("vh_bench_key");
        (r.ok() ? ok : failed)++;
      }
    });
  }
  // The client and the counters are used by the threads until here, so closing and reading come
  // after the joins.
  for (auto& t : threads) t.join();
  (void)c.Close();
  return {ok, failed, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The rate counts successful GETs only; failures are shown beside it.
void Print(const char* what, int callers, const Outcome& o) {
  std::printf("%-34s callers=%-4d %10.0f GET/s  failed=%llu\n", what, callers,
              static_cast<double>(o.ok) / o.seconds, static_cast<unsigned long long>(o.failed));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [callers] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  const int callers = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::chrono::seconds secs(argc > 3 ? std::atoi(argv[3]) : 3);
  {
    redis::Options o;
    o.addr = addr;
    redis::Client c(o);
    // Stores a 64-byte value for both runs to read. It expires after five minutes, so the two runs
    // together must stay below that; the defaults take about six seconds.
    if (Status st = c.Set("vh_bench_key", std::string(64, 'v'), std::chrono::minutes(5));
        !st.ok()) {
      std::fprintf(stderr, "SET: %s\n", st.error().text.c_str());
      return 1;
    }
  }
  Print("pipelined, 1 loop thread", callers, Pipelined(addr, callers, secs));
  Print("blocking pool, 1 thread each", callers, Blocking(addr, callers, secs));
  return 0;
}

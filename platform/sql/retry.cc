#include "platform/sql/retry.h"

#include <mysqld_error.h>

#include <random>

#include "platform/async/async.h"

namespace varnholt::sql {

namespace {

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

Failure Classify(const Error& e, bool committing) {
  const int code = e.code;
  if (code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT) return Failure::kRetry;
  // A node outside the primary component refuses work before doing any.
  if (code == ER_UNKNOWN_COM_ERROR) return Failure::kRetry;
  // A cut round trip carries the client's code; a wait for a free connection has none.
  const bool sent = e.Is(ErrorKind::kConnectionLost) || (e.Is(ErrorKind::kTimeout) && code != 0);
  if (sent) return committing ? Failure::kUnknown : Failure::kRetry;
  return Failure::kFinal;
}

Result<Rows> QueryCommitted(const Db& db, std::string_view sql, const Params& args,
                            std::chrono::nanoseconds patience, SourceLocation where) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) async::SleepFor(std::chrono::milliseconds(attempt == 1 ? 50 : 250));
    Result<Rows> r = [&]() -> Result<Rows> {
      Result<Tx> tx = db.Begin(where);
      if (!tx) return tx.error();
      // Keep the session's own setting (the store may configure one) for the next borrower.
      Result<ExecResult> set = tx->Exec(
          "SET @vh_sync_wait = @@SESSION.wsrep_sync_wait, SESSION wsrep_sync_wait = 1", {}, where);
      if (!set && set.error().code != ER_UNKNOWN_SYSTEM_VARIABLE) return set.error();
      Result<Rows> rows = tx->Query(sql, args, where);
      if (!rows) return rows;
      if (set) {
        Result<ExecResult> back =
            tx->Exec("SET SESSION wsrep_sync_wait = @vh_sync_wait", {}, where);
        if (!back) return back.error();
      }
      if (Status err = tx->Commit(); !err.ok()) return err.error();
      return rows;
    }();
    if (r.ok() || Classify(r.error(), false) != Failure::kRetry ||
        std::chrono::steady_clock::now() >= until) {
      return r;
    }
  }
}

void Backoff(int attempt) {
  const int64_t base_ms = int64_t{10} << std::min(attempt, 4);
  std::uniform_int_distribution<int64_t> jitter(base_ms / 2, base_ms * 3 / 2);
  async::SleepFor(std::chrono::milliseconds(jitter(Rng())));
}

std::string NewWriteId() {
  // A random_device per thread would be slow; a seeded 64-bit generator twice gives 128 bits
  // that collide with negligible probability.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (int half = 0; half < 2; ++half) {
    uint64_t v = Rng()();
    for (int i = 0; i < 16; ++i, v >>= 4) id.push_back(kHex[v & 0xf]);
  }
  return id;
}

}  // namespace varnholt::sql

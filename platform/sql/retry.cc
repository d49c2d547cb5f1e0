#include "platform/sql/retry.h"

#include <mysqld_error.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "platform/async/async.h"
#include "platform/base/mutex.h"
#include "platform/text/hex.h"

namespace varnholt::sql {

namespace {

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// A short random pause before try `attempt` (1 for the second), so that writers that just
// collided do not meet again.
void Backoff(int attempt) {
  // Attempt 1 gives a base of 20 ms and a pause of 10 to 30 ms; from attempt 4 on the base stays
  // at 160 ms.
  const int64_t base_ms = int64_t{10} << std::min(attempt, 4);
  std::uniform_int_distribution<int64_t> jitter(base_ms / 2, base_ms * 3 / 2);
  async::SleepFor(std::chrono::milliseconds(jitter(Rng())));
}

Mutex observer_mu;
RetryObserver observer GUARDED_BY(observer_mu);

void Tell(std::string_view reason) {
  RetryObserver o;
  {
    MutexLock lk(observer_mu);
    o = observer;
  }
  if (o) o(reason);
}

}  // namespace

RetryObserver SetRetryObserver(RetryObserver o) {
  MutexLock lk(observer_mu);
  std::swap(observer, o);
  return o;
}

Next Classify(const Error& e, bool committing) {
  const int code = e.code;
  if (code == ER_LOCK_DEADLOCK) return Tell("conflict"), Next::kRetry;
  if (code == ER_LOCK_WAIT_TIMEOUT) return Tell("lock_wait"), Next::kRetry;
  // A node outside the primary component refuses work before doing any.
  if (code == ER_UNKNOWN_COM_ERROR) return Tell("not_ready"), Next::kRetry;
  // A cut round trip carries the client's code; a wait for a free connection has none.
  const bool sent = e.Is(ErrorKind::kConnectionLost) || (e.Is(ErrorKind::kTimeout) && code != 0);
  if (sent) {
    Tell("lost_connection");
    return committing ? Next::kLook : Next::kRetry;
  }
  return Next::kGiveUp;
}

namespace detail {

bool RunWrite(const std::function<Status(WriteTry&)>& once,
              const std::function<Result<bool>()>& landed) {
  bool earlier_unseen = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) Backoff(attempt);
    WriteTry t;
    t.attempt = attempt;
    t.earlier_unseen = earlier_unseen;
    const Status st = once(t);
    if (st.ok()) return false;
    if (t.renew) continue;
    Next next = Classify(st.error(), t.committing);
    if (next == Next::kLook || t.look) {
      if (landed) {
        Result<bool> in = landed();
        if (!in.ok()) return false;  // cannot tell: answer the failure as it came
        if (*in) return true;
      }
      earlier_unseen = true;
      next = Next::kRetry;  // not committed
    }
    if (next != Next::kRetry || attempt + 1 >= kWriteAttempts) return false;
  }
}

}  // namespace detail

Status RetryWrite(const std::function<Status(WriteTry&)>& once,
                  const std::function<Result<bool>()>& landed) {
  Status last;
  const bool from_look = detail::RunWrite(
      [&](WriteTry& t) {
        last = once(t);
        return last;
      },
      landed);
  if (from_look) return Ok();
  return last;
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
    if (r.ok() || Classify(r.error(), false) != Next::kRetry ||
        std::chrono::steady_clock::now() >= until) {
      return r;
    }
  }
}

std::string NewWriteId() {
  // The time comes first, so a table keyed by these ids grows at one end: a random key would
  // put each insert on a random page, which costs a read once the table outgrows memory. The
  // 80 bits after it are random; a random_device per thread would be slow, so a seeded 64-bit
  // generator gives them.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id(32, '0');
  auto put = [&id](size_t end, uint64_t v, int digits) {
    for (int i = 1; i <= digits; ++i, v >>= 4)
      id[end - static_cast<size_t>(i)] = text::kHexLower[v & 0xf];
  };
  put(12, static_cast<uint64_t>(ms), 12);
  put(28, Rng()(), 16);
  put(32, Rng()(), 4);
  return id;
}

}  // namespace varnholt::sql

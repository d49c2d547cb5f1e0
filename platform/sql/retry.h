// Writes that survive a cluster's hiccups. On a multi-primary cluster a transaction can lose a
// certification conflict, and a node can vanish while a client waits on it; both are worth
// another try, but only while it is certain that nothing was committed. When the answer to a
// COMMIT (or to an autocommit write) is lost, the write may or may not be in: the caller's
// look-up decides before anything is tried again.
//
// RetryWrite owns that loop (the tries, the pause between them, the classification of each
// failure and the look-up after a lost commit answer); a caller gives it "try once" and "did
// it land". A typical use:
//
//   Result<int64_t> id = sql::RetryWrite<int64_t>(
//       [&](sql::WriteTry& t) -> Result<int64_t> {
//         t.committing = true;  // one autocommit statement: its failure may have applied it
//         auto r = db.Exec("INSERT ...", {key});
//         if (!r) return r.error();
//         return static_cast<int64_t>(r->insert_id);
//       },
//       [&](int64_t& out) -> Result<bool> {  // did an earlier try land? then out is its answer
//         auto rows = sql::QueryCommitted(db, "SELECT id FROM ... WHERE key = ?", {key});
//         if (!rows) return rows.error();
//         if (rows->empty()) return false;
//         if (Status s = sql::ScanInt(rows->rows[0][0], out); !s.ok()) return s.error();
//         return true;
//       });
//
// A try must be safe to run again after a failure the loop retries: it either rolled back, or
// it carries something (a unique key, a guard on a status) that stops a second application.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

// What a failure of one try lets the loop do next.
enum class Next {
  kRetry,   // nothing was committed: the same work may run again
  kLook,    // the commit may or may not have happened: look before trying again
  kGiveUp,  // the answer stands
};

// `committing`: the error answered a COMMIT, or an autocommit write, i.e. the server may have
// applied it before the connection went. Deadlocks, certification conflicts (1213), lock wait
// time-outs (1205) and a node outside the primary component (1047) always roll back; a lost
// connection, or a round trip cut short by its deadline, is only harmless before the commit was
// sent. Everything else (a wait for a free connection included: nothing was sent) stands.
Next Classify(const Error& e, bool committing);

// Told of each failure Classify finds worth another try or a look-up, by reason: "conflict"
// (a deadlock or a certification conflict, 1213), "lock_wait" (1205), "lost_connection" (a
// connection lost or a round trip cut short), "not_ready" (a node outside the primary
// component, 1047). Set once at start; empty: nobody is told. Returns the previous one.
using RetryObserver = std::function<void(std::string_view reason)>;
RetryObserver SetRetryObserver(RetryObserver observer);

// Tries of one write, the first included (a try that renews its input is not counted).
inline constexpr int kWriteAttempts = 3;

// One try as the loop hands it over and reads it back.
struct WriteTry {
  // In: 0 for the first try.
  int attempt = 0;
  // In: an earlier try may have committed unseen (its answer was lost and the look-up did not
  // find it, or there is no look-up): a duplicate key now may be that try's own row.
  bool earlier_unseen = false;
  // Out: the failure answered a COMMIT or an autocommit write (set it just before sending one).
  bool committing = false;
  // Out: the failure itself says an earlier try may have landed (the try ran into that try's
  // own key): look it up whatever the failure.
  bool look = false;
  // Out: the try changed its own input (a fresh key after a duplicate): try again whatever the
  // failure, outside the count of tries. The try bounds how often it does so.
  bool renew = false;
};

namespace detail {
// The loop: true when `landed` found an earlier try in (the caller answers what it found),
// false when the last try's own outcome stands.
bool RunWrite(const std::function<Status(WriteTry&)>& once,
              const std::function<Result<bool>()>& landed);
}  // namespace detail

// Runs `once` until it succeeds, fails for good or has been tried kWriteAttempts times, with a
// short random pause before each new try. When a try's outcome is uncertain (Next::kLook, or
// WriteTry::look) `landed` is asked; on true its `out` is the answer, on false the work is tried
// again (an empty `landed` counts as false: for writes that are harmless twice), and when the
// look-up itself fails the try's failure is answered as it came. Without success the last
// try's result is returned. On a coroutine only the coroutine waits.
template <typename T>
Result<T> RetryWrite(const std::function<Result<T>(WriteTry&)>& once,
                     const std::function<Result<bool>(T& out)>& landed = nullptr) {
  std::optional<Result<T>> last;
  T found{};
  std::function<Result<bool>()> look;
  if (landed) look = [&]() { return landed(found); };
  const bool from_look = detail::RunWrite(
      [&](WriteTry& t) {
        last.emplace(once(t));
        return last->status();
      },
      look);
  if (from_look) return found;
  return std::move(*last);
}

// The same for a write without a value.
Status RetryWrite(const std::function<Status(WriteTry&)>& once,
                  const std::function<Result<bool>()>& landed = nullptr);

// A fresh key for one write, as 32 hexadecimal digits: 12 of the time in milliseconds, so that
// later keys sort later, then 80 random bits.
std::string NewWriteId();

// Runs the query `sql` on a connection of its own after a failure, so that on a cluster it sees
// every write the cluster has committed (wsrep_sync_wait=1 for it, where the server has one).
// Lost connections and refusals of a node that is leaving are tried again until `patience` is
// spent: a cluster takes a few seconds to settle after losing its active node.
Result<Rows> QueryCommitted(const Db& db, std::string_view sql, const Params& args,
                            std::chrono::nanoseconds patience = std::chrono::seconds(10),
                            SourceLocation where = SourceLocation::current());

}  // namespace varnholt::sql

// What a failed write may do next. On a multi-primary cluster a transaction can lose a
// certification conflict, and a node can vanish while a client waits on it; both are worth
// another try, but only while it is certain that nothing was committed.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

enum class Failure {
  kRetry,    // nothing was committed: the same work may run again
  kUnknown,  // the commit may or may not have happened: look before trying again
  kFinal,    // the answer stands
};

// `committing`: the error answered a COMMIT, or an autocommit write, i.e. the server may have
// applied it before the connection went. Deadlocks, certification conflicts (1213), lock wait
// time-outs (1205) and a node outside the primary component (1047) always roll back; a lost
// connection, or a round trip cut short by its deadline, is only harmless before the commit was
// sent. Everything else (a wait for a free connection included: nothing was sent) stands.
Failure Classify(const Error& e, bool committing);

// Tries of one write, the first included.
inline constexpr int kWriteAttempts = 3;

// A short random pause before try `attempt` (1 for the second), so that writers that just
// collided do not meet again.
void Backoff(int attempt);

// A fresh random key for one write, as 32 hexadecimal digits.
std::string NewWriteId();

// Runs the query `sql` on a connection of its own after a failure, so that on a cluster it sees
// every write the cluster has committed (wsrep_sync_wait=1 for it, where the server has one).
// Lost connections and refusals of a node that is leaving are tried again until `patience` is
// spent: a cluster takes a few seconds to settle after losing its active node.
Result<Rows> QueryCommitted(const Db& db, std::string_view sql, const Params& args,
                            std::chrono::nanoseconds patience = std::chrono::seconds(10),
                            SourceLocation where = SourceLocation::current());

}  // namespace varnholt::sql

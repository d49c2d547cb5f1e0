// The pipelined path: one hiredis async connection per client and I/O loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/redis/internal.h"

namespace varnholt::redis::internal {

// Runs a command on the calling coroutine's loop connection (opened on first use). Call only
// on a coroutine of an I/O loop.
Result<Reply> RunPipelined(const std::shared_ptr<Shared>& shared,
                           const std::vector<std::string>& args);

// Runs the commands back to back on that connection, sent in one turn; the last one's reply,
// or the first error.
Result<Reply> RunPipelinedSeq(const std::shared_ptr<Shared>& shared,
                              const std::vector<std::vector<std::string>>& cmds);

// A write (SET) followed by a WAIT for options().min_replicas_ack replicas that the writes of
// the same loop sent meanwhile share; the WAIT's reply, or the first error.
Result<Reply> RunPipelinedAcked(const std::shared_ptr<Shared>& shared,
                                const std::vector<std::string>& set);

// Closes the client's loop connections: the calling loop's at once, the others' on their loop.
// Marks the client closed first.
void ClosePipelined(const std::shared_ptr<Shared>& shared);

}  // namespace varnholt::redis::internal

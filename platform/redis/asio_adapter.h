// hiredis's event hooks on an Asio loop: what lets a redisAsyncContext live on an I/O thread.
#pragma once

#include <chrono>

struct redisAsyncContext;

namespace boost::asio {
class io_context;
}

namespace varnholt::redis {

// Called when the socket has refused hiredis's pending output for the write limit.
using WriteStallFn = void (*)(redisAsyncContext* ac);

// Hooks `ac`'s read and write interest onto `loop`. Call on the loop's thread, right after the
// context is made and before any command or connect callback is set on it. The socket stays
// hiredis's (it closes it when the context is freed); the hooks let go of it in hiredis's
// cleanup. On readiness they call redisAsyncHandleRead/Write; after a read event they go on
// reading until the socket has nothing left, since hiredis takes at most 16 KiB per call.
// Once connected, output that the socket has not taken for `write_limit` calls `on_stall`
// (which would normally free the context). False when the context has no socket or is already
// attached.
bool AttachAsio(redisAsyncContext* ac, boost::asio::io_context& loop,
                std::chrono::milliseconds write_limit, WriteStallFn on_stall);

}  // namespace varnholt::redis

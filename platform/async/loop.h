// The I/O-thread side of platform/async: what the server and the socket adapters need.
#pragma once

#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace varnholt::async {

// The io_context of the calling I/O thread, or nullptr off the loops.
boost::asio::io_context* ThisLoop();

// Marks the calling thread as I/O loop `index` of `count`, running `ioc`, for the scope. A count
// of 0 leaves the process's loop count as it is (the loops of a second, smaller server).
class LoopScope {
 public:
  LoopScope(boost::asio::io_context& ioc, int index, int count);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
};

// Runs `f` on a new coroutine of `ioc`, on a pooled stack with a guard page. `f` must not
// throw. Call it on the loop's own thread; `f` starts at once, up to its first wait.
void Spawn(boost::asio::io_context& ioc, std::function<void()> f);

// At a loop's shutdown, on its thread: wakes every wait suspended on it and makes later ones
// return at once (see Stopping), until the LoopScope ends.
void StopWaits();
// Coroutines spawned on the calling thread that have not finished.
std::size_t LiveCoroutines();
// The same over every thread of the process (for /metrics).
std::size_t LiveCoroutinesTotal();

// Bytes of each coroutine stack, guard page excluded.
std::size_t StackSize();

// For tests and benchmarks: while on, stacks are painted when handed out and the deepest use
// of any released stack is kept; turning it on resets the figure.
void MeasureStacks(bool on);
std::size_t StackHighWater();

}  // namespace varnholt::async

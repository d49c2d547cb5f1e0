// Waiting without holding a thread: the primitives every store and outbound client uses.
//
// A request runs on a stackful coroutine of the I/O thread that read it. The waits below
// suspend only that coroutine while it waits on its socket, and resume it on the same thread.
// Called anywhere else (start-up, the stop routine, tests) the same waits block the calling
// thread, so callers keep one synchronous shape.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace varnholt::async {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::nanoseconds d) { return Clock::now() + d; }
inline constexpr Deadline kNoDeadline = Deadline::max();

// True while running on a request coroutine.
bool InCoroutine();
// Index of the calling thread's I/O loop, or -1 off the loops.
int LoopIndex();
// Number of I/O loops of the running server; 0 while none run.
int LoopCount();
// True on a loop that is shutting down (its drain is over): every wait on it returns at once,
// FdWaiter::Wait with kTimedOut, Wakeup::Wait with false unless already notified, sleeps
// early, so that requests still running end promptly. Loops that retry should stop on it.
bool Stopping();

// The budget of the running request: every wait of the calling coroutine (off a coroutine, of
// the calling thread) ends at the earlier of its own deadline and this one, so that a request
// never outlives it however many waits, retries and back-offs it goes through. A spent budget
// reads as the wait's own time-out. kNoDeadline while no budget is set.
Deadline Budget();
// True when a budget is set and has passed: callers stop before starting more work.
bool BudgetSpent();
// What is left of the budget (zero when spent); `cap` when no budget is set or more is left.
std::chrono::milliseconds BudgetLeft(std::chrono::milliseconds cap);

// Sets the budget for its scope; nested scopes can only shorten it.
class BudgetScope {
 public:
  explicit BudgetScope(Deadline until);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Deadline saved_;
};

// Debug builds abort when a call that would block the whole thread is made on an I/O loop
// outside a coroutine (it would stall every connection of that loop).
void CheckMayBlock(const char* what);

enum class Io { kRead = 1, kWrite = 2, kBoth = 3 };
enum class Ready { kReady, kTimedOut, kFailed };

// Waits on a descriptor it does not own (it never closes it). One waiter at a time.
class FdWaiter {
 public:
  explicit FdWaiter(int fd = -1);
  ~FdWaiter();
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // The descriptor changed (a reconnect); forgets any registration of the old one.
  void Reset(int fd);
  int fd() const { return fd_; }
  Ready Wait(Io io, Deadline deadline);

  struct State;

 private:
  int fd_;
  std::shared_ptr<State> s_;
};

// A coroutine waits until another party on the same loop notifies it (a reply callback, a
// transfer's completion). Off a coroutine Wait blocks on a condition variable and Notify may
// come from any thread.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // True when notified (possibly before the wait began), false at the deadline. Clears the
  // notification it consumed.
  bool Wait(Deadline deadline);
  void Notify();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Suspends the coroutine (or sleeps the thread) until the deadline.
void SleepUntil(Deadline deadline);
inline void SleepFor(std::chrono::nanoseconds d) { SleepUntil(After(d)); }

// Work that can only block (a library without a non-blocking form) runs here: on a
// coroutine it hops to a small helper pool and comes back; elsewhere it runs inline.
void RunBlocking(const std::function<void()>& work);

}  // namespace varnholt::async

#include "platform/async/async.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/loop.h"
#include "platform/base/mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace varnholt::async {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Yield = asio::basic_yield_context<asio::io_context::executor_type>;

// One running coroutine. `resumer` is the frame (or nullptr: plain handler code) that switched
// into it last; it becomes current again whenever this coroutine suspends or ends.
struct Frame {
  Yield* yield;
  Frame* resumer;
  Deadline budget = kNoDeadline;
};

// A suspended wait that StopWaits may cut short; linked through the waiters' own stacks.
struct Suspended {
  asio::steady_timer* timer;
  Suspended* prev;
  Suspended* next;
};

thread_local asio::io_context* t_loop = nullptr;
thread_local int t_index = -1;
thread_local Frame* t_frame = nullptr;
thread_local bool t_stopping = false;
thread_local Suspended* t_suspended = nullptr;
thread_local std::size_t t_live = 0;
std::atomic<std::size_t> g_live{0};
thread_local Deadline t_budget = kNoDeadline;  // off a coroutine
std::atomic<int> g_loops{0};
std::atomic<bool> g_measure{false};
std::atomic<std::size_t> g_high_water{0};
constexpr unsigned char kPaint = 0xA5;

// Measured peak use of a request chain is well under 64 KiB; the rest is margin. Only touched
// pages become resident.
constexpr std::size_t kStackSize = 256 << 10;
constexpr std::size_t kKeptStacks = 256;  // per thread; beyond that a stack goes back to the OS

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks are mmap'd with a PROT_NONE guard page below them and kept per thread for reuse.
class PooledStack {
 public:
  boost::context::stack_context allocate() {
    auto& free = FreeList();
    boost::context::stack_context sc;
    const std::size_t total = kStackSize + PageSize();
    if (!free.empty()) {
      sc = free.back();
      free.pop_back();
      Paint(sc);
      Scan(sc, true);
      return sc;
    }
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      std::fputs("coroutine stack: out of memory\n", stderr);
      std::abort();
    }
    ::mprotect(base, PageSize(), PROT_NONE);
    sc.size = total;
    sc.sp = static_cast<char*>(base) + total;
    Paint(sc);
    Scan(sc, true);
    return sc;
  }

  void deallocate(boost::context::stack_context& sc) {
    Measure(sc);
    Scan(sc, false);
    auto& free = FreeList();
    if (free.size() < kKeptStacks) {
      free.push_back(sc);
      return;
    }
    ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
  }

 private:
  static unsigned char* Bottom(const boost::context::stack_context& sc) {
    return static_cast<unsigned char*>(sc.sp) - sc.size + PageSize();
  }
  // Stack measurement (tests, benchmarks): paint the stack, and at its release find the
  // deepest byte that changed.
  static void Paint(const boost::context::stack_context& sc) {
    if (g_measure.load(std::memory_order_relaxed)) std::memset(Bottom(sc), kPaint, kStackSize);
  }
  // LeakSanitizer does not see mapped stacks: what a suspended coroutine holds would look
  // leaked.
  static void Scan([[maybe_unused]] const boost::context::stack_context& sc,
                   [[maybe_unused]] bool on) {
#if defined(__SANITIZE_ADDRESS__)
    if (on) {
      __lsan_register_root_region(Bottom(sc), kStackSize);
    } else {
      __lsan_unregister_root_region(Bottom(sc), kStackSize);
    }
#endif
  }
  static void Measure(const boost::context::stack_context& sc) {
    if (!g_measure.load(std::memory_order_relaxed)) return;
    const unsigned char* p = Bottom(sc);
    const unsigned char* top = static_cast<const unsigned char*>(sc.sp);
    while (p < top && *p == kPaint) ++p;
    const auto used = static_cast<std::size_t>(top - p);
    std::size_t seen = g_high_water.load(std::memory_order_relaxed);
    while (used > seen && !g_high_water.compare_exchange_weak(seen, used)) {
    }
  }

  struct List {
    std::vector<boost::context::stack_context> stacks;
    ~List() {
      for (auto& sc : stacks) ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
    }
  };
  static std::vector<boost::context::stack_context>& FreeList() {
    thread_local List list;
    return list.stacks;
  }
};

Deadline& BudgetSlot() { return t_frame != nullptr ? t_frame->budget : t_budget; }

Deadline Bounded(Deadline d) { return std::min(d, BudgetSlot()); }

// Suspends the running coroutine on `timer` until it expires or is cancelled; true when
// cancelled (that is, woken). A `stoppable` wait returns at once while the loop stops, and
// StopWaits cuts it short.
bool SuspendOn(asio::steady_timer& timer, Deadline deadline, bool stoppable = true) {
  if (stoppable && t_stopping) return true;
  Frame* self = t_frame;
  Suspended node{&timer, nullptr, t_suspended};
  if (stoppable) {
    if (t_suspended != nullptr) t_suspended->prev = &node;
    t_suspended = &node;
  }
  timer.expires_at(deadline);
  error_code ec;
  t_frame = self->resumer;
  timer.async_wait((*self->yield)[ec]);
  self->resumer = t_frame;
  t_frame = self;
  if (stoppable) {
    if (node.prev != nullptr) node.prev->next = node.next;
    if (node.next != nullptr) node.next->prev = node.prev;
    if (t_suspended == &node) t_suspended = node.next;
  }
  return ec == asio::error::operation_aborted;
}

short PollEvents(Io io) {
  short ev = 0;
  if (io == Io::kRead || io == Io::kBoth) ev |= POLLIN;
  if (io == Io::kWrite || io == Io::kBoth) ev |= POLLOUT;
  return ev;
}

Ready PollWait(int fd, Io io, Deadline deadline) {
  pollfd p{fd, PollEvents(io), 0};
  while (true) {
    int ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      ms = left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
    }
    int n = ::poll(&p, 1, ms);
    if (n > 0) return Ready::kReady;  // errors and hang-ups show up on the next read or write
    if (n == 0) {
      if (Clock::now() >= deadline) return Ready::kTimedOut;
      continue;
    }
    if (errno != EINTR) return Ready::kFailed;
  }
}

}  // namespace

bool InCoroutine() { return t_frame != nullptr; }

Deadline Budget() { return BudgetSlot(); }

bool BudgetSpent() {
  const Deadline b = BudgetSlot();
  return b != kNoDeadline && Clock::now() >= b;
}

std::chrono::milliseconds BudgetLeft(std::chrono::milliseconds cap) {
  const Deadline b = BudgetSlot();
  if (b == kNoDeadline) return cap;
  const auto left = std::chrono::floor<std::chrono::milliseconds>(b - Clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds::zero();
  return std::min(left, cap);
}

BudgetScope::BudgetScope(Deadline until) : saved_(BudgetSlot()) {
  BudgetSlot() = std::min(saved_, until);
}

BudgetScope::~BudgetScope() { BudgetSlot() = saved_; }
bool Stopping() { return t_stopping; }
int LoopIndex() { return t_index; }
int LoopCount() { return g_loops.load(std::memory_order_relaxed); }

void CheckMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (t_loop != nullptr && t_frame == nullptr) {
    std::fprintf(stderr, "blocking call on an I/O thread outside a coroutine: %s\n", what);
    std::abort();
  }
#endif
}

asio::io_context* ThisLoop() { return t_loop; }

LoopScope::LoopScope(asio::io_context& ioc, int index, int count) {
  t_loop = &ioc;
  t_index = index;
  t_stopping = false;
  if (count > 0) g_loops.store(count, std::memory_order_relaxed);
}

LoopScope::~LoopScope() {
  t_loop = nullptr;
  t_index = -1;
  t_stopping = false;
}

void StopWaits() {
  t_stopping = true;
  for (Suspended* s = t_suspended; s != nullptr; s = s->next) s->timer->cancel();
}

std::size_t LiveCoroutines() { return t_live; }
std::size_t LiveCoroutinesTotal() { return g_live.load(std::memory_order_relaxed); }

std::size_t StackSize() { return kStackSize; }

void MeasureStacks(bool on) {
  if (on) g_high_water.store(0, std::memory_order_relaxed);
  g_measure.store(on, std::memory_order_relaxed);
}

std::size_t StackHighWater() { return g_high_water.load(std::memory_order_relaxed); }

void Spawn(asio::io_context& ioc, std::function<void()> f) {
  ++t_live;
  g_live.fetch_add(1, std::memory_order_relaxed);
  asio::spawn(
      ioc.get_executor(), std::allocator_arg, PooledStack(),
      [f = std::move(f)](Yield y) {
        Frame frame{&y, t_frame};
        t_frame = &frame;
        f();
        t_frame = frame.resumer;
        --t_live;
        g_live.fetch_sub(1, std::memory_order_relaxed);
      },
      asio::detached);
}

// --- FdWaiter ---

struct FdWaiter::State {
  asio::io_context* loop = nullptr;
  std::optional<asio::posix::stream_descriptor> desc;
  std::optional<asio::steady_timer> timer;
  uint64_t gen = 0;
  bool ready = false;

  void Unbind() {
    if (desc) {
      error_code ignored;
      desc->cancel(ignored);
      desc->release();  // never close a descriptor we do not own
      desc.reset();
    }
    timer.reset();
    loop = nullptr;
  }
  ~State() { Unbind(); }
};

FdWaiter::FdWaiter(int fd) : fd_(fd), s_(std::make_shared<State>()) {}

FdWaiter::~FdWaiter() { s_->Unbind(); }

void FdWaiter::Reset(int fd) {
  s_->Unbind();
  s_ = std::make_shared<State>();  // pending handlers keep the old state, not this one
  fd_ = fd;
}

Ready FdWaiter::Wait(Io io, Deadline deadline) {
  if (fd_ < 0) return Ready::kFailed;
  deadline = Bounded(deadline);
  if (!InCoroutine()) {
    CheckMayBlock("descriptor wait");
    return PollWait(fd_, io, deadline);
  }
  if (t_stopping) return Ready::kTimedOut;
  State& st = *s_;
  if (st.loop != t_loop) {
    st.Unbind();
    st.loop = t_loop;
    error_code ec;
    st.desc.emplace(*t_loop);
    st.desc->assign(fd_, ec);
    if (ec) {
      st.desc.reset();
      st.loop = nullptr;
      return Ready::kFailed;
    }
    st.timer.emplace(*t_loop);
  }
  const uint64_t gen = ++st.gen;
  st.ready = false;
  auto on_ready = [s = s_, gen](const error_code& ec) {
    if (ec == asio::error::operation_aborted || s->gen != gen) return;
    s->ready = true;  // an error on the descriptor also ends the wait: the next I/O reports it
    if (s->timer) s->timer->cancel();
  };
  if (io == Io::kRead || io == Io::kBoth) {
    st.desc->async_wait(asio::posix::descriptor_base::wait_read, on_ready);
  }
  if (io == Io::kWrite || io == Io::kBoth) {
    st.desc->async_wait(asio::posix::descriptor_base::wait_write, on_ready);
  }
  auto keep = s_;  // the waiter may be reset by nobody else, but the state must outlive the wait
  SuspendOn(*keep->timer, deadline);
  ++keep->gen;
  if (keep->ready) {
    if (io == Io::kBoth && keep->desc) {
      error_code ignored;
      keep->desc->cancel(ignored);  // the other direction's wait
    }
    return Ready::kReady;
  }
  if (keep->desc) {
    error_code ignored;
    keep->desc->cancel(ignored);
  }
  return Ready::kTimedOut;
}

// --- Wakeup ---

struct Wakeup::State {
  // Coroutine side: the timer of the loop the waiter runs on.
  std::optional<asio::steady_timer> timer;
  bool waiting = false;
  // Shared by both sides.
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
};

Wakeup::Wakeup() : s_(std::make_shared<State>()) {}
Wakeup::~Wakeup() = default;

bool Wakeup::Wait(Deadline deadline) {
  State& st = *s_;
  deadline = Bounded(deadline);
  if (InCoroutine()) {
    if (st.notified) {
      st.notified = false;
      return true;
    }
    if (t_stopping) return false;
    if (!st.timer) st.timer.emplace(*t_loop);
    auto keep = s_;
    keep->waiting = true;
    SuspendOn(*keep->timer, deadline);
    keep->waiting = false;
    bool woke = keep->notified;
    keep->notified = false;
    return woke;
  }
  CheckMayBlock("wakeup wait");
  std::unique_lock lock(st.mu);
  bool woke = deadline == kNoDeadline
                  ? (st.cv.wait(lock, [&] { return st.notified; }), true)
                  : st.cv.wait_until(lock, deadline, [&] { return st.notified; });
  st.notified = false;
  return woke;
}

void Wakeup::Notify() {
  State& st = *s_;
  if (st.timer) {  // a coroutine waits (or waited) on it: same loop thread
    st.notified = true;
    if (st.waiting) st.timer->cancel();
    return;
  }
  {
    std::lock_guard lock(st.mu);
    st.notified = true;
  }
  st.cv.notify_all();
}

// --- sleeping and blocking work ---

void SleepUntil(Deadline deadline) {
  deadline = Bounded(deadline);
  if (!InCoroutine()) {
    CheckMayBlock("sleep");
    std::this_thread::sleep_until(deadline);
    return;
  }
  asio::steady_timer timer(*t_loop);
  while (!t_stopping && Clock::now() < deadline) SuspendOn(timer, deadline);
}

namespace {

// A few threads for work that cannot help blocking; the queue is bounded by the coroutines
// that wait on it.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static BlockingPool* pool = new BlockingPool();  // lives until exit: threads may still run
    return *pool;
  }
  void Submit(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(job));
      if (idle_ == 0 && threads_ < kMaxThreads) {
        ++threads_;
        std::thread([this] { Work(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  static constexpr int kMaxThreads = 4;
  void Work() {
    MutexLock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void RunBlocking(const std::function<void()>& work) {
  if (!InCoroutine()) {
    work();
    return;
  }
  // `work` lives on this coroutine's stack, so the wait cannot be cut short, not even while
  // the loop stops.
  struct Done {
    explicit Done(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    bool done = false;
  };
  asio::io_context* loop = t_loop;
  auto done = std::make_shared<Done>(*loop);
  BlockingPool::Get().Submit([&work, loop, done] {
    work();
    asio::post(*loop, [done] {
      done->done = true;
      done->timer.cancel();
    });
  });
  while (!done->done) SuspendOn(done->timer, kNoDeadline, /*stoppable=*/false);
}

}  // namespace varnholt::async

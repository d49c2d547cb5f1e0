#include "platform/http/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnholt::http {

struct WorkerPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;                 // waiting for work, spinning or asleep
  size_t spinning = 0;             // of the idle, those still polling `pending`; guarded by mu
  std::atomic<size_t> pending{0};  // queue size, readable without the lock
  bool stop = false;
};

namespace {

// How long a thread that ran out of work polls for more before it sleeps. Under load the
// next task nearly always arrives within this, so it is taken without a futex wake-up on
// either side, which costs far more than the chain itself on short requests.
constexpr auto kSpin = std::chrono::microseconds(50);

bool SpinForWork(const WorkerPool::State& st) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (st.pending.load(std::memory_order_acquire) > 0) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Threads own the state with the pool, so a thread that outlives the pool (a task still
// blocked when the server goes away) touches nothing freed.
void Work(std::shared_ptr<WorkerPool::State> st) {
  std::unique_lock lock(st->mu);
  while (true) {
    if (st->queue.empty()) {
      if (st->stop) break;
      ++st->idle;
      ++st->spinning;
      lock.unlock();
      SpinForWork(*st);
      lock.lock();
      // Submit saw this thread spinning and sent no wake-up; so look again before sleeping.
      --st->spinning;
      bool woken = true;
      if (st->queue.empty() && !st->stop) {
        woken = st->cv.wait_for(lock, st->options.idle_timeout,
                                [&] { return !st->queue.empty() || st->stop; });
      }
      --st->idle;
      if (!woken && st->threads > st->options.keep_threads) break;
      continue;
    }
    std::function<void()> task = std::move(st->queue.front());
    st->queue.pop_front();
    st->pending.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock again
    lock.lock();
  }
  --st->threads;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : st_(std::make_shared<State>()) { st_->options = options; }

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(st_->mu);
  st_->queue.push_back(std::move(task));
  st_->pending.fetch_add(1, std::memory_order_release);
  if (st_->queue.size() <= st_->idle) {
    // A spinning thread takes it without being woken.
    const bool wake = st_->queue.size() > st_->spinning;
    lock.unlock();
    if (wake) st_->cv.notify_one();
    return;
  }
  if (st_->threads >= st_->options.max_threads) return;
  ++st_->threads;
  lock.unlock();
  try {
    std::thread(Work, st_).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for one of the running threads.
    lock.lock();
    --st_->threads;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(st_->mu);
  return st_->idle;
}

}  // namespace varnholt::http

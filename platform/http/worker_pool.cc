#include "platform/http/worker_pool.h"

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
  size_t idle = 0;
  bool stop = false;
};

namespace {

// Threads own the state with the pool, so a thread that outlives the pool (a task still
// blocked when the server goes away) touches nothing freed.
void Work(std::shared_ptr<WorkerPool::State> st) {
  std::unique_lock lock(st->mu);
  while (true) {
    if (st->queue.empty()) {
      if (st->stop) break;
      ++st->idle;
      bool woken = st->cv.wait_for(lock, st->options.idle_timeout,
                                   [&] { return !st->queue.empty() || st->stop; });
      --st->idle;
      if (!woken && st->threads > st->options.keep_threads) break;
      continue;
    }
    std::function<void()> task = std::move(st->queue.front());
    st->queue.pop_front();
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
  if (st_->queue.size() <= st_->idle) {
    lock.unlock();
    st_->cv.notify_one();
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

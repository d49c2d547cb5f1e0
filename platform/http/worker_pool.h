// A pool of threads for blocking work: it starts a thread whenever a task arrives and no
// thread is free, and lets a thread go after it has been idle for a while. A task that blocks
// (a stalled outside service) therefore holds only its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace varnholt::http {

class WorkerPool {
 public:
  struct Options {
    size_t keep_threads = 2;    // idle threads that stay however long they wait
    size_t max_threads = 4096;  // beyond this, tasks queue
    std::chrono::milliseconds idle_timeout{30'000};
  };

  explicit WorkerPool(Options options);
  WorkerPool() : WorkerPool(Options{}) {}
  // Does not wait: queued tasks still run, then the threads end on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Thread safe. The task must not throw.
  void Submit(std::function<void()> task);

  size_t threads() const;  // threads alive now
  size_t idle() const;     // of them, waiting for work

  struct State;  // shared by the pool and its threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace varnholt::http

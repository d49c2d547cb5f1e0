#include "platform/service/service.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/mutex.h"

namespace varnholt::service {
namespace {

// SIGINT and SIGTERM are taken by one thread with sigwait. They are blocked in the thread
// that calls Run before anything else, so every thread started afterwards inherits the block.
// Until Run subscribes, the signal thread re-raises what it receives with the signal
// unblocked, which gives the signal's usual effect.
class SignalHub {
 public:
  static SignalHub& Get() {
    // Never destroyed: the signal thread outlives main's return.
    static SignalHub* hub = new SignalHub();  // NOLINT: intentionally immortal
    return *hub;
  }

  // Blocks the signals in the calling thread and starts the signal thread once.
  void Prepare() {
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::call_once(started_, [this] {
      std::thread([this] { Loop(); }).detach();
      MutexLock lock(mu_);
      cv_.wait(mu_, [this]() REQUIRES(mu_) { return thread_tid_ != 0; });
    });
  }

  void Subscribe(const std::vector<int>& signals) {
    MutexLock lock(mu_);
    for (int sig : signals) {
      // Threads that existed before Prepare still take these signals; the handler passes
      // them on to the signal thread. It also undoes an inherited SIG_IGN.
      struct sigaction sa {};
      sa.sa_handler = &Forward;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
      if (sig == SIGINT) subscribed_int_ = true;
      if (sig == SIGTERM) subscribed_term_ = true;
    }
  }

  // Waits for the first held signal and takes it out, which makes room for one more.
  int Receive() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return held_.has_value(); });
    int sig = *held_;
    held_.reset();
    return sig;
  }

 private:
  SignalHub() = default;

  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  static void Forward(int sig) {
    // Async-signal-safe: one raw syscall, to a thread that has the signal blocked.
    pid_t tid = tid_for_handler_.load();
    if (tid != 0) syscall(SYS_tgkill, getpid(), tid, sig);
  }

  void Loop() {
    {
      MutexLock lock(mu_);
      thread_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      tid_for_handler_.store(thread_tid_);
    }
    cv_.notify_all();
    sigset_t set = Set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      MutexLock lock(mu_);
      bool subscribed = (sig == SIGINT && subscribed_int_) || (sig == SIGTERM && subscribed_term_);
      if (!subscribed) {
        lock.unlock();
        // Not ours yet: let the current disposition act, normally ending the process.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        continue;
      }
      // Room for one: a held signal stays, later ones are dropped.
      if (!held_) {
        held_ = sig;
        cv_.notify_all();
      }
    }
  }

  std::once_flag started_;
  Mutex mu_;
  CondVar cv_;
  pid_t thread_tid_ GUARDED_BY(mu_) = 0;
  bool subscribed_int_ GUARDED_BY(mu_) = false;
  bool subscribed_term_ GUARDED_BY(mu_) = false;
  std::optional<int> held_ GUARDED_BY(mu_);
  static inline std::atomic<pid_t> tid_for_handler_{0};
};

}  // namespace

Status Run(Interface& program, std::vector<int> signals) {
  if (signals.empty()) signals = {SIGINT, SIGTERM};
  for (int sig : signals) {
    if (sig != SIGINT && sig != SIGTERM) {
      return Error("service: only SIGINT and SIGTERM can be waited for, not signal " +
                   std::to_string(sig));
    }
  }
  SignalHub& hub = SignalHub::Get();
  hub.Prepare();
  Environment env;
  if (Status st = program.Init(env); !st.ok()) return st;
  if (Status st = program.Start(); !st.ok()) return st;
  hub.Subscribe(signals);
  hub.Receive();
  return program.Stop();
}

}  // namespace varnholt::service

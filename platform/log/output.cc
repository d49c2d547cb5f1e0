#include "platform/log/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/log/logger.h"
#include "platform/log/plainlog.h"

namespace varnholt::log {
namespace {

// What an entry costs beside its bytes (its node and string header), so that a flood of tiny
// entries is bounded too.
constexpr size_t kEntryOverhead = 64;

}  // namespace

std::string DroppedReport(uint64_t n) {
  return SlashDateTime(std::time(nullptr)) + " log output: " + std::to_string(n) +
         " lines dropped while the reader was not keeping up\n";
}

OutputQueue::OutputQueue(size_t max_bytes, WriteFn write)
    : write_(std::move(write)), max_bytes_(max_bytes) {
  writer_ = std::thread([this] { Run(); });
}

OutputQueue::~OutputQueue() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

bool OutputQueue::Push(int fd, std::string_view entry, bool always) {
  {
    MutexLock lock(mu_);
    const size_t cost = entry.size() + kEntryOverhead;
    if (!always && bytes_ + cost > max_bytes_) {
      ++dropped_;
      ++unreported_[fd];
      return false;
    }
    bytes_ += cost;
    ++pushed_;
    queue_.push_back({fd, std::string(entry)});
  }
  wake_.notify_one();
  return true;
}

bool OutputQueue::Flush(std::chrono::milliseconds max_wait) {
  MutexLock lock(mu_);
  const uint64_t target = pushed_;
  return written_.wait_for(mu_, max_wait, [&]() REQUIRES(mu_) { return done_ >= target; });
}

void OutputQueue::SetMaxBytes(size_t max_bytes) {
  MutexLock lock(mu_);
  max_bytes_ = max_bytes;
}

uint64_t OutputQueue::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void OutputQueue::Run() {
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<Entry> batch;
    batch.swap(queue_);
    lock.unlock();
    size_t cost = 0;
    for (const Entry& e : batch) {
      write_(e.fd, e.data);
      cost += e.data.size() + kEntryOverhead;
    }
    lock.lock();
    bytes_ -= cost;
    // Caught up: say what was lost, once per stream, after the lines that made it.
    if (queue_.empty() && !unreported_.empty()) {
      std::map<int, uint64_t> lost;
      lost.swap(unreported_);
      lock.unlock();
      for (const auto& [fd, n] : lost) write_(fd, DroppedReport(n));
      lock.lock();
    }
    done_ += batch.size();
    written_.notify_all();
  }
}

namespace {

// Blocks while the reader is slow; a descriptor someone made non-blocking is waited on rather
// than given up.
void WriteBlocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return;  // a full disk or a closed reader: this entry is lost, the next may fare better
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

OutputQueue& Process() {
  // Never destroyed: threads still logging at exit keep a queue to log into.
  static OutputQueue* q = [] {
    auto* made = new OutputQueue(kDefaultOutputBytes, WriteBlocking);  // NOLINT: immortal
    std::atexit([] { (void)FlushOutput(); });
    return made;
  }();
  return *q;
}

}  // namespace

void SetOutputBound(size_t max_bytes) { Process().SetMaxBytes(max_bytes); }

void Emit(int fd, std::string_view entry) { (void)Process().Push(fd, entry); }

void EmitAlways(int fd, std::string_view entry) { (void)Process().Push(fd, entry, true); }

bool FlushOutput(std::chrono::milliseconds max_wait) { return Process().Flush(max_wait); }

uint64_t DroppedLines() { return Process().Dropped(); }

}  // namespace varnholt::log

// Log output that never holds up the thread that logs: a finished entry (one line, or a
// record with its stack trace) goes to a bounded queue, and one writer thread writes each
// entry whole, in the order queued. A reader that stops reading (a stuck log shipper) fills
// the queue; entries that then find it full are dropped and counted, and once the writer has
// caught up it writes one line per stream saying how many were lost. A failing write (a full
// disk) loses that entry and nothing else.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/mutex.h"

namespace varnholt::log {

class OutputQueue {
 public:
  // Writes all of `data` to `fd`; may block as long as the reader lets it.
  using WriteFn = std::function<void(int fd, std::string_view data)>;

  // `max_bytes` bounds what waits to be written (each entry counts a small overhead too).
  OutputQueue(size_t max_bytes, WriteFn write);
  // Writes what is queued, then ends the writer (which must be able to finish).
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `entry` for `fd`; false when the queue was full and the entry was dropped.
  // `always` (a fatal record, the last words of the process) passes the bound.
  bool Push(int fd, std::string_view entry, bool always = false);

  // Waits until everything queued before the call is written, at most `max_wait`; false when
  // the writer did not get there in time (a reader that never reads).
  bool Flush(std::chrono::milliseconds max_wait);

  // Entries dropped since the start, on every stream.
  uint64_t Dropped() const;

  // A new bound for what may wait (entries already queued stay).
  void SetMaxBytes(size_t max_bytes);

 private:
  struct Entry {
    int fd;
    std::string data;
  };
  void Run();

  const WriteFn write_;
  mutable Mutex mu_;
  size_t max_bytes_ GUARDED_BY(mu_);
  CondVar wake_;     // the writer: entries or stop
  CondVar written_;  // Flush: progress
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;     // queued or being written
  uint64_t pushed_ GUARDED_BY(mu_) = 0;  // entries accepted
  uint64_t done_ GUARDED_BY(mu_) = 0;    // entries written (or lost to a failing write)
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::map<int, uint64_t> unreported_ GUARDED_BY(mu_);  // drops not yet reported, by stream
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

// The process's queue for standard output and standard error (kDefaultOutputBytes unless
// SetOutputBound says otherwise). Never destroyed; a normal exit flushes it first (for at most
// kExitFlushWait).
inline constexpr size_t kDefaultOutputBytes = size_t{4} << 20;
void SetOutputBound(size_t max_bytes);
void Emit(int fd, std::string_view entry);
// As Emit, past the bound: for the entry a fatal exit writes last.
void EmitAlways(int fd, std::string_view entry);
// Flush of the process's queue, before a quick exit.
inline constexpr std::chrono::milliseconds kExitFlushWait{2000};
bool FlushOutput(std::chrono::milliseconds max_wait = kExitFlushWait);
// Entries the process's queue dropped.
uint64_t DroppedLines();

// The line the writer adds after `n` dropped entries once it has caught up.
std::string DroppedReport(uint64_t n);

}  // namespace varnholt::log

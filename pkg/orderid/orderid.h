// Order numbers: 24 decimal digits made of the local date and time (YYYYMMDDhhmmss), the
// millisecond (3), the process id modulo 1000 (3) and a per-process sequence value (4).
//
// Thread safe: the sequence advances in one atomic step, so two draws in one process never
// return the same value unless 10000 other draws lie between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace varnholt::orderid {

// A sequence counter: successive draws give 1, 2, ..., 9999, 0, 1, ...
class Sequence {
 public:
  // Sets the counter to (counter + 1) mod 10000 and returns the new value.
  int64_t Next();

 private:
  std::atomic<int64_t> num_{0};
};

// The process-wide sequence used by Generate(t) and Generate(t, pid).
Sequence& ProcessSequence();

// Instances that share a process id (containers, several hosts) mint distinct numbers only when
// each has its own instance id: when set (0-999) it takes the place of pid % 1000. A negative
// value clears it. Set once at start.
void SetInstanceId(int64_t id);
int64_t InstanceId();  // -1 when not set

// The order number for `t` in the process's local time zone (TZ or the system zone), with the
// instance id, else the process id read on every call. Advances the process-wide sequence.
std::string Generate(std::chrono::system_clock::time_point t);
// The same with the process id given.
std::string Generate(std::chrono::system_clock::time_point t, int64_t pid);
// The same with the sequence given (tests).
std::string Generate(std::chrono::system_clock::time_point t, int64_t pid, Sequence& seq);

// Decimal text of `i`, left-padded with "0" to at least `n` characters; never cut.
std::string sup(int64_t i, int n);

}  // namespace varnholt::orderid

/*
 * Builds an order number by joining zero-padded decimal fields. The Generate overloads form a
 * chain in which each fills in one default, the process number and then the shared sequence, and
 * the last does the formatting. The process-wide state is two atomics, the sequence and the
 * instance id; relaxed order is enough because neither guards other data.
 */
#include "pkg/orderid/orderid.h"

#include <unistd.h>

#include <ctime>

#include "platform/text/timefmt.h"

namespace varnholt::orderid {

int64_t Sequence::Next() {
  int64_t cur = num_.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // A failed exchange reloads cur, so next is computed afresh from the value another thread
    // stored. 9999 wraps to 0.
    next = (cur + 1) % 10000;
  } while (!num_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

namespace {
std::atomic<int64_t> instance_id{-1};
}  // namespace

void SetInstanceId(int64_t id) {
  // Reduced to three digits to fit its field: 1234 is stored as 234.
  instance_id.store(id < 0 ? -1 : id % 1000, std::memory_order_relaxed);
}
int64_t InstanceId() { return instance_id.load(std::memory_order_relaxed); }

Sequence& ProcessSequence() {
  static Sequence seq;
  return seq;
}

std::string sup(int64_t i, int n) {
  std::string s = std::to_string(i);
  if (static_cast<int>(s.size()) < n) s.insert(0, static_cast<size_t>(n) - s.size(), '0');
  return s;
}

std::string Generate(std::chrono::system_clock::time_point t) {
  int64_t id = InstanceId();
  // 0 is a valid instance id, so only a negative value falls back to the process id.
  return Generate(t, id >= 0 ? id : static_cast<int64_t>(::getpid()));
}

std::string Generate(std::chrono::system_clock::time_point t, int64_t pid) {
  return Generate(t, pid, ProcessSequence());
}

std::string Generate(std::chrono::system_clock::time_point t, int64_t pid, Sequence& seq) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Whole seconds and the millisecond within them, counted down from t so the field stays
  // 000-999 for any instant.
  auto secs = floor<seconds>(t);
  int64_t millis = floor<milliseconds>(t - secs).count();

  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::string out = text::FormatTime(text::LocalCivil(tt), "%Y%m%d%H%M%S");
  out += sup(millis, 3);
  // The remainder keeps the field at three digits: 48213 gives "213" and 5007 gives "007".
  out += sup(pid % 1000, 3);
  out += sup(seq.Next(), 4);
  return out;
}

}  // namespace varnholt::orderid

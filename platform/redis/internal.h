// What the blocking pool and the pipelined connections share: settings, the address lookup,
// the reply conversion and the error texts. Not part of the public API.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/redis/redis.h"

namespace boost::asio {
class io_context;
}

namespace varnholt::redis::internal {

struct Shared {
  explicit Shared(Options o);

  Options opt;       // defaults filled in
  std::string addr;  // as configured (or the default), for messages
  uint64_t id;       // unique per client, never reused
  std::atomic<bool> closed{false};
  std::atomic<int> pipelined_open{0};
  std::atomic<uint64_t> pipelined_opened{0};
  // Bumped by every connection that opens, on any loop or the pool: a loop waiting out its
  // back-off tries again at once when the server has been seen back.
  std::atomic<uint64_t> up_epoch{0};

  // The loops holding a pipelined connection of this client, for Close from another thread.
  Mutex loops_mu;
  std::vector<boost::asio::io_context*> loops GUARDED_BY(loops_mu);

  // The endpoint to connect to next and its text for messages.
  Result<Endpoint> Locate() const;
  // A connection failed in a way that says the server moved: the next Locate asks again.
  void Moved() const {
    if (opt.moved) opt.moved();
  }

  // A connection opened to `text`: a change from the last address is reported (on_address)
  // and counted.
  void NoteAddress(const std::string& text);
  // The last address and the count of changes.
  std::pair<std::string, uint64_t> Address();

 private:
  Mutex addr_mu_;
  std::string addr_now_ GUARDED_BY(addr_mu_);
  uint64_t failovers_ GUARDED_BY(addr_mu_) = 0;
};

// "host:port" of an endpoint ("[v6]:port" when the host has a colon).
std::string EndpointText(const Endpoint& e);

// A deep copy: the reply must not outlive hiredis's callback.
Reply Convert(const redisReply* r);

// The command as hiredis's argv form; views into `args`.
struct Argv {
  explicit Argv(const std::vector<std::string>& args);
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  int argc() const { return static_cast<int>(ptrs.size()); }
};

inline long long Ms(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

inline const Error& ClosedError() {
  static const Error e(ErrorKind::kClosed, "redis: client is closed");
  return e;
}

}  // namespace varnholt::redis::internal

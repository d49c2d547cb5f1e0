/*
 * Settles a client's settings once at construction, then serves its connections: Locate names the
 * endpoint before a connect, NoteAddress records the one that was reached, and Argv and Convert
 * carry commands and replies across the hiredis boundary. The recorded address and its change
 * count share one mutex.
 */
#include "platform/redis/internal.h"

#include <charconv>
#include <string_view>

namespace varnholt::redis::internal {
namespace {

// Atomic, so clients made on different threads still get distinct ids; each loop finds its
// connection by this id.
std::atomic<uint64_t> g_next_id{1};

// Zero and negative values both count as unset, so neither can switch a timeout off.
std::chrono::milliseconds OrDefault(std::chrono::milliseconds v) {
  return v.count() > 0 ? v : std::chrono::milliseconds(5000);
}

}  // namespace

Shared::Shared(Options o) : opt(std::move(o)), id(g_next_id.fetch_add(1)) {
  if (opt.pool_size <= 0) opt.pool_size = DefaultPoolSize();
  opt.connect_timeout = OrDefault(opt.connect_timeout);
  opt.read_timeout = OrDefault(opt.read_timeout);
  opt.write_timeout = OrDefault(opt.write_timeout);
  opt.pool_timeout = OrDefault(opt.pool_timeout);
  if (opt.ack_timeout.count() <= 0) opt.ack_timeout = std::chrono::milliseconds(1000);
  addr = opt.addr.empty() ? std::string("127.0.0.1:6379") : opt.addr;
}

Result<Endpoint> Shared::Locate() const {
  // A locator replaces the configured address entirely, and its result skips the checks below.
  if (opt.locate) return opt.locate();
  std::string_view a = addr;
  // The last colon splits "[::1]:6380" into "[::1]" and "6380". Without a colon the whole text is
  // the host and the port stays 6379.
  const size_t colon = a.rfind(':');
  Endpoint e;
  e.host = std::string(a.substr(0, colon));
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  if (e.host.empty()) e.host = "127.0.0.1";
  e.port = 6379;
  if (colon != std::string_view::npos) {
    std::string_view p = a.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), e.port);
    // from_chars stops at the first non-digit, so "6379x" is caught by the end check. -1 then
    // fails the range test below, as does an empty port.
    if (ec != std::errc() || end != p.data() + p.size()) e.port = -1;
  }
  if (e.port <= 0 || e.port > 65535) return Error("connect " + addr + ": invalid address");
  return e;
}

void Shared::NoteAddress(const std::string& text) {
  MutexLock lk(addr_mu_);
  if (text == addr_now_) return;
  // The first address is no switch: connecting to A, A, then B reports A with false and B with
  // true, and counts one failover.
  const bool switched = !addr_now_.empty();
  if (switched) ++failovers_;
  addr_now_ = text;
  // Runs under addr_mu_, so reports arrive in the order of the changes and Address() on other
  // threads waits for the callback.
  if (opt.on_address) opt.on_address(text, switched);
}

std::pair<std::string, uint64_t> Shared::Address() {
  MutexLock lk(addr_mu_);
  return {addr_now_, failovers_};
}

std::string EndpointText(const Endpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Error replies land here too and would read as nil, so callers test for REDIS_REPLY_ERROR
    // first.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// `args` must stay alive and unchanged while this is in use. The explicit lengths let arguments
// contain zero bytes.
Argv::Argv(const std::vector<std::string>& args) {
  ptrs.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
}

}  // namespace varnholt::redis::internal

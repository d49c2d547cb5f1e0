// The client's address behind a balancer: the forwarded-for header counts only when the socket's
// peer is one of the configured proxies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/context.h"

namespace varnholt::router {

class TrustedProxies {
 public:
  // CIDRs ("10.0.0.0/8", "fd00::/8") or single addresses; an error names the first bad entry.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& cidrs);

  bool empty() const { return nets_.empty(); }
  bool Contains(std::string_view ip) const;

  // The socket's address; when that is a trusted proxy, the rightmost X-Forwarded-For entry that
  // is not one (the leftmost when all are), so a client cannot name itself by prepending.
  std::string ClientAddress(const http::Context& c) const;

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 as v4-mapped IPv6
    int bits = 0;
  };
  std::vector<Net> nets_;
};

}  // namespace varnholt::router

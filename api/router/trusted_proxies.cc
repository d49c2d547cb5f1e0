#include "api/router/trusted_proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace varnholt::router {
namespace {

std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text, bool* v4 = nullptr) {
  const std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4 != nullptr) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4 != nullptr) *v4 = false;
    return out;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& cidrs) {
  TrustedProxies out;
  for (const std::string& entry : cidrs) {
    const std::string_view e = Trim(entry);
    const size_t slash = e.find('/');
    bool v4 = false;
    auto ip = ParseIp(e.substr(0, slash), &v4);
    int bits = v4 ? 32 : 128;
    if (ip && slash != std::string_view::npos) {
      const std::string_view b = e.substr(slash + 1);
      int n = -1;
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
      if (ec != std::errc() || end != b.data() + b.size() || n < 0 || n > bits) ip.reset();
      bits = n;
    }
    if (!ip) return Error("config: http_trusted_proxies entry \"" + entry + "\" is not a CIDR");
    out.nets_.push_back({*ip, v4 ? bits + 96 : bits});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  auto a = ParseIp(Trim(ip));
  if (!a) return false;
  for (const Net& n : nets_) {
    int left = n.bits;
    bool match = true;
    for (size_t i = 0; i < 16 && left > 0 && match; ++i, left -= 8) {
      const int take = left >= 8 ? 8 : left;
      const auto mask = static_cast<uint8_t>(0xff << (8 - take));
      match = ((*a)[i] & mask) == (n.addr[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(const http::Context& c) const {
  const std::string_view peer = c.PeerIP();
  if (nets_.empty() || !Contains(peer)) return std::string(peer);
  std::string_view list = c.Header("X-Forwarded-For");
  std::string_view leftmost;
  while (!list.empty()) {
    const size_t comma = list.rfind(',');
    const std::string_view entry =
        Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    if (entry.empty()) continue;
    if (!Contains(entry)) return std::string(entry);
    leftmost = entry;
  }
  return std::string(leftmost.empty() ? peer : leftmost);
}

}  // namespace varnholt::router

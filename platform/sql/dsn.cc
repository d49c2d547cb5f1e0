/*
 * Turns a connection string into a Dsn and formats an Address back into text. ParseDsn works left
 * to right: it cuts off the credentials, splits the address list at commas, hands each piece to
 * ParseAddress, then takes the database name and the parameters. The first malformed part ends the
 * parse with an error, so a caller gets no half-filled Dsn.
 */
#include "platform/sql/dsn.h"

#include <charconv>

namespace varnholt::sql {

namespace {

// "[::1]:3306", "host:3306", "host" or "" (the defaults).
Result<Address> ParseAddress(std::string_view addr) {
  Address a;
  while (!addr.empty() && addr.front() == ' ') addr.remove_prefix(1);
  while (!addr.empty() && addr.back() == ' ') addr.remove_suffix(1);
  if (addr.empty()) return a;
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    const size_t rb = addr.find(']');
    if (rb == std::string_view::npos) return Error("invalid DSN: bad address");
    host = addr.substr(1, rb - 1);
    if (rb + 1 < addr.size() && addr[rb + 1] == ':') port = addr.substr(rb + 2);
  } else if (const size_t c = addr.rfind(':'); c != std::string_view::npos) {
    // An IPv6 host needs its brackets: a bare "::1" would be cut at the last colon into host ":"
    // and port "1".
    host = addr.substr(0, c);
    port = addr.substr(c + 1);
  }
  if (!host.empty()) a.host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "3306x".
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return Error("invalid DSN: bad port \"" + std::string(port) + "\"");
    }
    a.port = p;
  }
  return a;
}

}  // namespace

std::string Address::Text() const {
  // ParseAddress strips the brackets, so a colon in the host marks IPv6 and they are put back:
  // "::1" gives "[::1]:3306".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Dsn> ParseDsn(std::string_view dsn) {
  Dsn d;
  const size_t at = dsn.rfind("@tcp(");
  if (at == std::string_view::npos) return Error("invalid DSN: missing \"@tcp(\"");
  const std::string_view cred = dsn.substr(0, at);
  const size_t colon = cred.find(':');
  d.user = std::string(cred.substr(0, colon));
  if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));

  std::string_view rest = dsn.substr(at + 5);
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return Error("invalid DSN: address not terminated");
  const std::string_view addr = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  // "a:3306,b:3306": the addresses in the order they are tried.
  std::string_view list = addr;
  // Runs at least once, so "tcp()" still yields one default address and addrs.front() below
  // exists.
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view one = list.substr(0, comma);
    Result<Address> a = ParseAddress(one);
    if (!a) return a.error();
    d.addrs.push_back(*a);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  d.host = d.addrs.front().host;
  d.port = d.addrs.front().port;
  if (rest.empty() || rest.front() != '/') {
    return Error("invalid DSN: missing the slash before the database name");
  }
  rest.remove_prefix(1);
  const size_t q = rest.find('?');
  d.db = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view kv = query.substr(0, amp);
      const size_t eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
      // Must come before the moves on the next line. A repeated charset overwrites the earlier one
      // here, while params keeps both.
      if (key == "charset") d.charset = value;
      if (!key.empty()) d.params.emplace_back(std::move(key), std::move(value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return d;
}

}  // namespace varnholt::sql

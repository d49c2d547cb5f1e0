/*
 * Tells tests where the database and Redis are, whether they answer, and which ports and
 * directories a test may use. StackFromEnv turns environment variables into a StackSettings, which
 * the reachability check and the config rendering both read. RenderServiceConfig combines those
 * settings with a ServiceConfig into YAML text, and WriteServiceConfig puts that text on disk.
 * SilentListener and TempDir own a socket and a directory for their lifetime, and abort the
 * program when they cannot get one.
 */
#include "tests/support/stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "platform/base/bytes.h"

namespace varnholt::testing {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  // The pointer may be null, so that is tested before the first character; a variable set to
  // nothing also gives the fallback.
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

std::string HostOf(const std::string& addr) {
  // Searching from the right keeps earlier colons in the host: "[::1]:6379" gives "[::1]". Without
  // a colon the whole text is the host.
  size_t c = addr.rfind(':');
  return c == std::string::npos ? addr : addr.substr(0, c);
}

int PortOf(const std::string& addr) {
  size_t c = addr.rfind(':');
  if (c == std::string::npos) return 0;
  char* end = nullptr;
  long p = std::strtol(addr.c_str() + c + 1, &end, 10);
  // The number must reach the end of the text and fit a port: "db:3306" gives 3306, while
  // "db:33x", "db:" and "db:65536" all give 0.
  return end != nullptr && *end == '\0' && p > 0 && p < 65536 ? static_cast<int>(p) : 0;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

bool Integral(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  // Checked after the sign is removed, so a lone "-" is not a number. Eighteen digits fit a signed
  // 64-bit integer; longer values end up quoted.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Plain when the value is an integer, as a hand-written file would have it; quoted otherwise.
std::string Scalar(std::string_view v) { return Integral(v) ? std::string(v) : YamlQuote(v); }

// Takes base by value, so overrides edit a private copy. The map also sorts the keys, so the
// output order does not depend on how the caller lists them.
void Mapping(std::string& out, const char* name, std::map<std::string, std::string> base,
             const std::map<std::string, std::optional<std::string>>& overrides) {
  for (const auto& [k, v] : overrides) {
    if (v) {
      base[k] = *v;
    } else {
      base.erase(k);
    }
  }
  out += std::string(name) + ":\n";
  for (const auto& [k, v] : base) out += "  " + k + ": " + Scalar(v) + "\n";
}

}  // namespace

std::string StackSettings::MysqlHost() const { return HostOf(mysql_addr); }
int StackSettings::MysqlPort() const { return PortOf(mysql_addr); }
std::string StackSettings::RedisHost() const { return HostOf(redis_addr); }
int StackSettings::RedisPort() const { return PortOf(redis_addr); }
std::string StackSettings::MysqlDsn(std::string_view addr) const {
  return mysql_user + ":" + mysql_password + "@tcp(" +
         (addr.empty() ? mysql_addr : std::string(addr)) + ")/" + mysql_db + "?charset=utf8mb4";
}

StackSettings StackFromEnv() {
  // The ports and their defaults are scripts/devstack's, so that a stack started with
  // VARNHOLT_MYSQL_PORT / VARNHOLT_REDIS_PORT is the one the tests find.
  StackSettings s;
  // The temporary strings behind c_str() live until the end of the full expression, by which time
  // the outer EnvOr has copied the text into its result.
  s.mysql_addr =
      EnvOr("VARNHOLT_MYSQL_ADDR", ("127.0.0.1:" + EnvOr("VARNHOLT_MYSQL_PORT", "13306")).c_str());
  s.mysql_user = EnvOr("VARNHOLT_MYSQL_USER", "varnholt");
  s.mysql_password = EnvOr("VARNHOLT_MYSQL_PASSWORD", "varnholt");
  s.mysql_db = EnvOr("VARNHOLT_MYSQL_DB", "varnholt");
  s.redis_addr =
      EnvOr("VARNHOLT_REDIS_ADDR", ("127.0.0.1:" + EnvOr("VARNHOLT_REDIS_PORT", "16379")).c_str());
  return s;
}

bool TcpReachable(std::string_view host_port, std::chrono::milliseconds timeout) {
  std::string addr(host_port);
  std::string host = HostOf(addr);
  int port = PortOf(addr);
  // PortOf reports a missing or malformed port as 0, so such an address counts as unreachable
  // without a lookup.
  if (host.empty() || port == 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0) return false;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  for (addrinfo* a = raw; a != nullptr; a = a->ai_next) {
    // Non-blocking, so connect returns at once and the wait is bounded by poll below instead of
    // the kernel's own connect timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect fails. SO_ERROR tells the two apart: 0
        // for an open connection, ECONNREFUSED for a closed port.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

std::string StackDownReason(const StackSettings& s) {
  std::string why;
  // Both stores are tried even when the first is down, so one message names everything that is
  // missing.
  if (!TcpReachable(s.mysql_addr)) why += "MariaDB at " + s.mysql_addr + " is not reachable; ";
  if (!TcpReachable(s.redis_addr)) why += "Redis at " + s.redis_addr + " is not reachable; ";
  if (!why.empty()) why += "start it with scripts/devstack up";
  return why;
}

namespace {

// The low end of the kernel's ephemeral range (ip_local_port_range), 32768 when unreadable.
int EphemeralLow() {
  // The file holds two numbers, low and high; only the first is read.
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low && low > 0 ? low : 32768;
}

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding the wildcard address makes the check fail if the port is in use on one specific local
  // address too.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Below the ephemeral range, so that no outgoing connection (of this test, the service or a
  // test running beside it) takes the port before the program binds it; 28000 and up belong
  // to scripts/cluster.
  constexpr int kFirst = 20000;
  // With the usual low end of 32768 this is 28000, so candidates run from 20000 to 27999. A low
  // end of 20000 or less leaves no range, and the kernel picks the port instead.
  const int end = std::min(EphemeralLow(), 28000);
  // One generator per thread needs no lock, and the random seed makes it unlikely that test
  // binaries running side by side try the same ports in the same order.
  thread_local std::minstd_rand pick(std::random_device{}());
  if (end > kFirst) {
    for (int i = 0; i < 200; ++i) {
      // With end at 28000 the remainder is taken by 8000: a pick of 123456 leaves 3456 and gives
      // port 23456.
      const int port = kFirst + static_cast<int>(pick() % static_cast<unsigned>(end - kFirst));
      if (Bindable(port)) return port;
    }
  }
  // Bound to port 0 and released: free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stays 0 when bind or getsockname fails, the same value returned when no socket could be made.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The order matters: bind to port 0 lets the kernel choose, and getsockname then reads the
  // choice. Nothing calls accept; after listen the kernel completes handshakes by itself, so
  // clients connect and then wait.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "SilentListener: %s\n", std::strerror(errno));
    std::abort();
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

TempDir::TempDir() {
  std::string tmpl = EnvOr("TMPDIR", "/tmp") + "/varnholt-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the writable buffer, and tmpl holds
  // the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which must not
  // escape a destructor; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

Status TempDir::Write(std::string_view name, std::string_view content) const {
  std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check that follows also sees errors that appear only then,
  // such as a full disk.
  f.close();
  if (!f) return Error("write " + File(name) + " failed");
  return Ok();
}

std::string YamlQuote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters for the comparison with 0x20: bytes from 0x80 up, as in UTF-8 text,
  // would be negative as signed chars and be escaped as control characters.
  for (unsigned char c : Bytes(s)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          // Byte 0x1b becomes the four characters \x1b, which fit the buffer with their
          // terminator.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string RenderServiceConfig(const ServiceConfig& c, const StackSettings& s) {
  std::string out;
  auto text = [&out](const char* key, const std::optional<std::string>& v) {
    if (v) out += std::string(key) + ": " + YamlQuote(*v) + "\n";
  };
  auto number = [&out](const char* key, const std::optional<int>& v) {
    if (v) out += std::string(key) + ": " + std::to_string(*v) + "\n";
  };
  text("mode", c.mode);
  number("port", c.port);
  text("notify_domain", c.notify_domain);
  number("brand", c.brand);
  text("cancel_user", c.cancel_user);
  number("http_max_conn", c.http_max_conn);
  text("appkey_brand1", c.appkey_brand1);
  text("appkey_other", c.appkey_other);
  text("appstore_sandbox_url", c.appstore_sandbox_url);
  // Three cases differ here: unset writes no key, an empty list writes an explicit [], and a
  // filled list writes one quoted item per line.
  if (c.appstore_endpoints) {
    if (c.appstore_endpoints->empty()) {
      out += "appstore_endpoints: []\n";
    } else {
      out += "appstore_endpoints:\n";
      for (const auto& e : *c.appstore_endpoints) out += "  - " + YamlQuote(e) + "\n";
    }
  }
  if (c.include_mysql) {
    Mapping(out, "mysql",
            {{"username", s.mysql_user},
             {"password", s.mysql_password},
             {"addr", s.mysql_addr},
             {"db", s.mysql_db},
             {"charset", "utf8mb4"}},
            c.mysql);
  }
  if (c.include_redis) {
    // Scalar decides the form: the empty password is not an integer and is written as "", while db
    // appears as a plain 0.
    Mapping(out, "redis", {{"addr", s.redis_addr}, {"password", ""}, {"db", "0"}}, c.redis);
  }
  out += c.extra_yaml;
  // Ends the last line when extra_yaml does not; wholly empty output stays empty.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

Status WriteServiceConfig(const std::string& dir, const ServiceConfig& c, const StackSettings& s) {
  std::string path = dir + "/config.yaml";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string text = RenderServiceConfig(c, s);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) return Error("write " + path + " failed");
  return Ok();
}

}  // namespace varnholt::testing

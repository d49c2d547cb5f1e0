/*
 * Sends one request to a port on loopback and reads until the answer is whole. HttpRequest builds
 * the request text and HttpRaw takes it as given; both hand it to Exchange, which collects the
 * bytes received and lets Parse start over on them after each read, so no parsing state is carried
 * between reads. A connection is closed after its exchange unless the caller asked for keep-alive,
 * when the calling thread holds it for its next such request to that port.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/text/ascii.h"

namespace varnholt::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Parses what arrived so far; nullopt while the answer is incomplete. eof: the connection has
// ended, so a body without a length ends here.
std::optional<HttpReply> Parse(const std::string& raw, bool head_only, bool eof) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  r.headers = ParseHeaderLines(rest);
  std::string_view body(raw.data() + head_end + 4, raw.size() - head_end - 4);
  if (r.status >= 100 && r.status < 200) return std::nullopt;  // interim: wait for the final
  // These answers have no body even if they name a Content-Length, so waiting for one would run
  // into the timeout.
  if (head_only || r.status == 204 || r.status == 304) {
    r.raw = raw;
    return r;
  }
  if (text::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    auto b = DecodeChunked(body);
    if (!b) return std::nullopt;
    r.body = std::move(*b);
  } else if (r.HasHeader("Content-Length")) {
    size_t want = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    // With a length of 10 and 7 bytes here, the caller reads on; bytes past the 10th stay in raw
    // but not in body.
    if (body.size() < want) return std::nullopt;
    r.body = std::string(body.substr(0, want));
  } else {
    if (!eof) return std::nullopt;
    r.body = std::string(body);
  }
  r.raw = raw;
  return r;
}

// The calling thread's kept-alive connections, by port.
std::map<int, Fd>& Kept() {
  // Per thread, so no lock is needed and no two threads share a connection; they close when the
  // thread ends.
  thread_local std::map<int, Fd> kept;
  return kept;
}

Result<HttpReply> Exchange(int port, std::string_view bytes, bool head_only,
                           std::chrono::milliseconds timeout, bool keep = false) {
  auto deadline = Clock::now() + timeout;
  Fd own;
  // A port's first use adds an entry with fd -1, which makes the code below connect. Map entries
  // do not move, so the reference holds.
  Fd& s = keep ? Kept()[port] : own;
  // Whatever happens below, a kept connection is only kept after a whole answer that allows it.
  struct Forget {
    Fd& s;
    bool done = false;
    ~Forget() {
      if (!done && s.fd >= 0) {
        ::close(s.fd);
        // Back to -1 so that ~Fd does not close it again and the next request to this port
        // connects anew.
        s.fd = -1;
      }
    }
  } forget{s};
  if (s.fd < 0) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    if (auto r = Parse(raw, head_only, false)) {
      forget.done = keep && !text::EqualFold(r->Header("Connection"), "close");
      return std::move(*r);
    }
    // Worked out anew each time, so an answer that trickles in cannot stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("timeout waiting for the answer; got: " + raw);
    pollfd p{s.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end of the connection completes a body without a length. forget.done stays false here,
      // so the ended connection is not kept.
      if (auto r = Parse(raw, head_only, true)) return std::move(*r);
      if (got < 0) return Error(std::string("recv: ") + std::strerror(errno) + "; got: " + raw);
      return Error("connection closed before a whole answer; got: " + raw);
    }
    raw.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const { return HeaderValue(headers, name); }

bool HttpReply::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

Result<HttpReply> HttpRequest(int port, std::string_view method, std::string_view target,
                              std::string_view body, const HeaderList& headers,
                              std::chrono::milliseconds timeout) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!FindHeader(headers, "Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string* conn = FindHeader(headers, "Connection");
  if (conn == nullptr) req += "Connection: close\r\n";
  // A header from the caller stands in for the default, so a test can send a length of its own. An
  // empty POST still gets Content-Length: 0.
  if (!FindHeader(headers, "Content-Length") && !FindHeader(headers, "Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  req += body;
  return Exchange(port, req, method == "HEAD", timeout,
                  conn != nullptr && text::EqualFold(*conn, "keep-alive"));
}

Result<HttpReply> HttpRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  return Exchange(port, bytes, bytes.starts_with("HEAD "), timeout);
}

std::string FormEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes outside the kept set, space apart, become two hex digits: "a b&" turns into a+b%26, as &
  // is 0x26. unsigned char keeps bytes from 0x80 up in range for isalnum and as indexes into kHex.
  for (unsigned char c : Bytes(s)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace varnholt::testing

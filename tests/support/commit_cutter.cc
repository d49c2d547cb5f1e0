/*
 * Passes bytes between database clients and the server on loopback, and follows the client's
 * packets to find the statement at which to drop a connection. Accept runs on one thread and gives
 * each client its own server socket and relay thread; Relay shows every client read to CutPoint
 * before sending it on. What to cut, the count and the cut flag are atomics shared by these
 * threads, so the count runs across connections and, once one is cut, a client that reconnects
 * gets through.
 */
#include "tests/support/commit_cutter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

constexpr unsigned char kComQuery = 0x03;
constexpr unsigned char kComStmtExecute = 0x17;

}  // namespace

// Where the client's byte stream is in its packets: each is a 4-byte head (3 bytes of length,
// 1 of sequence) and its payload, whose first byte is the command when the sequence is 0.
struct StatementCutter::Stream {
  size_t rest = 0;  // bytes of the current packet still to come
};

StatementCutter::StatementCutter() {
  const auto s = StackFromEnv();
  const size_t colon = s.mysql_addr.rfind(':');
  upstream_port_ = static_cast<uint16_t>(std::stoi(s.mysql_addr.substr(colon + 1)));
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back for Dsn.
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(listener_, 16), 0);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accepter_ = std::thread([this] { Accept(); });
}

StatementCutter::~StatementCutter() {
  // The order matters: shutdown wakes a blocked accept, and relays_ may be walked only once the
  // accepting thread, which adds to it, has ended.
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  accepter_.join();
  for (auto& t : relays_) t.join();
}

std::string StatementCutter::Dsn() const {
  return StackFromEnv().MysqlDsn("127.0.0.1:" + std::to_string(port_));
}

void StatementCutter::Arm(int n, bool pass) {
  // Disarmed while the rest changes, since relay threads read these fields at any time.
  armed_ = false;
  cut_ = false;
  count_ = 0;
  nth_ = n;
  pass_ = pass;
  commit_only_ = false;
  armed_ = true;
}

void StatementCutter::ArmCommit(bool pass) {
  Arm(0, pass);
  commit_only_ = true;
}

void StatementCutter::Accept() {
  while (!stop_) {
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    const int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_port_);
    if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(u);
      continue;
    }
    relays_.emplace_back([this, c, u] { Relay(c, u); });
  }
}

long StatementCutter::CutPoint(Stream& s, const char* buf, size_t len) {
  size_t at = 0;
  while (at < len) {
    if (s.rest > 0) {
      const size_t n = std::min(s.rest, len - at);
      s.rest -= n;
      at += n;
      continue;
    }
    // A packet head split across reads does not happen for the small commands counted here.
    if (len - at < 5) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(buf + at);
    const size_t payload = p[0] | (size_t{p[1]} << 8) | (size_t{p[2]} << 16);
    // Sequence 0 starts a new command; the client's login reply has a later number and is not
    // counted.
    const bool statement = p[3] == 0 && (p[4] == kComQuery || p[4] == kComStmtExecute);
    if (statement && armed_ && !cut_) {
      bool hit = false;
      if (commit_only_) {
        const size_t end = std::min(len, at + 4 + payload);
        hit = p[4] == kComQuery &&
              std::string_view(buf + at + 5, end - at - 5).find("COMMIT") != std::string_view::npos;
      } else {
        hit = ++count_ == nth_;
      }
      // Two connections can hit together; exchange lets one of them cut.
      if (hit && !cut_.exchange(true)) return static_cast<long>(at);
    }
    // A payload of 70000 makes 70004 bytes; a full read of 65536 leaves 4468 for the next call.
    s.rest = 4 + payload;
  }
  return -1;
}

void StatementCutter::Relay(int c, int u) {
  char buf[65536];
  Stream stream;
  for (;;) {
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    // Wakes every 100 ms so that an idle relay still sees stop_ and can be joined.
    if (poll(p, 2, 100) < 0 || stop_) break;
    if (p[0].revents != 0) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      const auto len = static_cast<size_t>(n);
      if (const long at = CutPoint(stream, buf, len); at >= 0) {
        if (pass_) {
          (void)write(u, buf, len);
          // Time for the server to run the statement; its answer stays unread, and closing both
          // sockets loses it.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
          (void)write(u, buf, static_cast<size_t>(at));
        }
        break;
      }
      if (write(u, buf, len) != n) break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(u, buf, sizeof buf);
      if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
    }
  }
  close(c);
  close(u);
}

}  // namespace varnholt::testing

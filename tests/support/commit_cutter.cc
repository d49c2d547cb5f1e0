/*
 * Relays TCP between a MySQL client and the stack's server and breaks the connection at the first
 * COMMIT it sees. The constructor listens on a loopback port chosen by the kernel and starts the
 * accepting thread, which gives each client an upstream socket and a relay thread of its own. All
 * relays share one flag, so a single COMMIT is cut per object and later ones pass through.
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

CommitCutter::CommitCutter(bool pass_commit) : pass_commit_(pass_commit) {
  const auto s = StackFromEnv();
  const size_t colon = s.mysql_addr.rfind(':');
  upstream_port_ = static_cast<uint16_t>(std::stoi(s.mysql_addr.substr(colon + 1)));
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(listener_, 16), 0);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accepter_ = std::thread([this] { Accept(); });
}

CommitCutter::~CommitCutter() {
  stop_ = true;
  // Wakes the thread blocked in accept, which then returns an error and ends its loop.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  // The accepting thread appends to relays_, so it must be finished before the list is walked.
  accepter_.join();
  for (auto& t : relays_) t.join();
}

std::string CommitCutter::Dsn() const {
  const auto s = StackFromEnv();
  return s.mysql_user + ":" + s.mysql_password + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" +
         s.mysql_db + "?charset=utf8mb4";
}

void CommitCutter::Accept() {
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

void CommitCutter::Relay(int c, int u) {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    // The 100 ms timeout lets an idle relay notice stop_.
    if (poll(p, 2, 100) < 0 || stop_) break;
    if (p[0].revents != 0) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      const auto len = static_cast<size_t>(n);
      const bool commit = std::string_view(buf, len).find("COMMIT") != std::string_view::npos;
      if (commit && !cut_.exchange(true)) {
        // When passing, the server gets the COMMIT and 300 ms to carry it out, but its reply is
        // never relayed. Otherwise the server never receives it.
        if (pass_commit_) {
          (void)write(u, buf, len);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

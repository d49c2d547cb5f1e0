/*
 * Forwards bytes between clients and the stack's database port, with one accepting thread and one
 * thread per connection pair. Up starts the listener and its thread; Down must end them before the
 * next Up. The descriptors in fds_, guarded by mu_, let Down interrupt pipe threads that are
 * blocked on their sockets.
 */
#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

Relay::Relay() {
  const auto s = StackFromEnv();
  upstream_port_ =
      static_cast<uint16_t>(std::stoi(s.mysql_addr.substr(s.mysql_addr.rfind(':') + 1)));
  Up();
}

Relay::~Relay() { Down(); }

void Relay::Up() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 the first time, so the system picks a port; getsockname stores it and later calls
  // bind the same one.
  sockaddr_in a = Loopback(port_);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(listener_, 64), 0);
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  down_ = false;
  // The thread keeps its own copy of the descriptor: Down() clears the member under it.
  accepter_ = std::thread([this, fd = listener_] { Accept(fd); });
}

void Relay::Down() {
  if (listener_ < 0) return;
  down_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  listener_ = -1;
  // Joined before pipes_ is touched: the accepting thread adds to that vector without a lock.
  accepter_.join();
  {
    std::lock_guard lk(mu_);
    // Only shut down here, which wakes the pipe threads; they close the descriptors themselves.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pipes_) t.join();
  pipes_.clear();
}

void Relay::Accept(int listener) {
  while (!down_) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(upstream_port_);
    if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(u);
      continue;
    }
    accepted_.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
    }
    pipes_.emplace_back([this, c, u] { Pipe(c, u); });
  }
}

void Relay::Pipe(int c, int u) {
  live_.fetch_add(1);
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) break;
    if (p[0].revents != 0) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0 || write(u, buf, static_cast<size_t>(n)) != n) break;
      client_bytes_.fetch_add(static_cast<uint64_t>(n));
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(u, buf, sizeof buf);
      if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
    }
  }
  {
    // Both leave fds_ before they are closed, since a reused number would make Down shut down an
    // unrelated socket.
    std::lock_guard lk(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), c), fds_.end());
    fds_.erase(std::remove(fds_.begin(), fds_.end(), u), fds_.end());
    shutdown(c, SHUT_RDWR);
    shutdown(u, SHUT_RDWR);
  }
  close(c);
  close(u);
  live_.fetch_sub(1);
}

}  // namespace varnholt::testing

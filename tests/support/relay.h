// A TCP relay to the test stack's MariaDB on a port of its own that can be taken down (its
// listener and every relayed connection closed) and brought back on the same port: a node of
// a cluster that goes and returns, for the pools that choose between addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::testing {

class Relay {
 public:
  Relay();  // listening
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes the listener and every relayed connection.
  void Down();
  // Listens again on the same port.
  void Up();
  int live() const { return live_.load(); }  // connections relayed now
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t client_bytes() const { return client_bytes_.load(); }

 private:
  void Accept(int listener);
  void Pipe(int c, int u);

  uint16_t upstream_port_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> down_{false};
  std::atomic<int> live_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> client_bytes_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;  // under mu_
  std::vector<std::thread> pipes_;
};

}  // namespace varnholt::testing

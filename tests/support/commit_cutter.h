// A TCP relay to the test stack's MariaDB that cuts the first connection whose client sends
// COMMIT: either before passing it on (nothing committed) or after the server had time to
// commit it (only the answer is lost).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::testing {

class CommitCutter {
 public:
  explicit CommitCutter(bool pass_commit);
  ~CommitCutter();
  CommitCutter(const CommitCutter&) = delete;
  CommitCutter& operator=(const CommitCutter&) = delete;

  // The stack's DSN with the relay as its address.
  std::string Dsn() const;
  bool cut() const { return cut_; }

 private:
  void Accept();
  void Relay(int c, int u);

  const bool pass_commit_;
  uint16_t upstream_port_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  std::vector<std::thread> relays_;  // touched by the accepting thread only until it is joined
};

}  // namespace varnholt::testing

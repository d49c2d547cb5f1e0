// A TCP relay to the test stack's MariaDB that cuts one connection at a chosen statement:
// either before passing the statement on (nothing of it ran) or after the server had time to
// run it (only its answer is lost). Statements are the commands that run SQL: text queries
// (transaction control) and executions of prepared statements; preparing one is not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::testing {

class StatementCutter {
 public:
  StatementCutter();
  ~StatementCutter();
  StatementCutter(const StatementCutter&) = delete;
  StatementCutter& operator=(const StatementCutter&) = delete;

  // The stack's DSN with the relay as its address.
  std::string Dsn() const;

  // From now on count the statements of every connection and cut the one carrying the n-th
  // (1 for the first; 0 only counts). `pass`: after the server ran it, else before.
  void Arm(int n, bool pass);
  // Cuts the first COMMIT from now on.
  void ArmCommit(bool pass);
  // Statements seen since the last Arm.
  int count() const { return count_; }
  bool cut() const { return cut_; }

 private:
  struct Stream;
  void Accept();
  void Relay(int c, int u);
  // Where in `buf` to cut (its length: after it, with `pass_`), or -1 to pass it all on.
  long CutPoint(Stream& s, const char* buf, size_t len);

  uint16_t upstream_port_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> commit_only_{false};
  std::atomic<bool> pass_{false};
  std::atomic<int> nth_{0};
  std::atomic<int> count_{0};
  std::thread accepter_;
  std::vector<std::thread> relays_;  // touched by the accepting thread only until it is joined
};

// Cuts the first connection whose client sends COMMIT.
class CommitCutter : public StatementCutter {
 public:
  explicit CommitCutter(bool pass_commit) { ArmCommit(pass_commit); }
};

}  // namespace varnholt::testing

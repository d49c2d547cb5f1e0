// The statements the SQL layer writes to its log sink while the object lives; the sink that
// was installed before comes back at destruction. Header only: its users link vh_sql
// themselves. Thread safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace varnholt::testing {

class StatementLog {
 public:
  StatementLog() {
    prev_ = sql::SetLogSink([this](std::string_view e) {
      std::lock_guard lk(mu_);
      entries_.emplace_back(e);
    });
  }
  ~StatementLog() { sql::SetLogSink(prev_); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // One element per entry, in the order written.
  std::vector<std::string> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Every entry, run together.
  std::string text() {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& e : entries_) all += e;
    return all;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
  sql::LogSink prev_;
};

}  // namespace varnholt::testing

// Direct SQL against the stack's database, for checking what the service stored. Test-made
// values only (plain SQL). Connects per call, so a store that went away and came back needs
// nothing special.
#pragma once

#include <string>
#include <vector>

#include "tests/support/stack.h"

namespace varnholt::testing {

class TestDb {
 public:
  explicit TestDb(StackSettings s = StackFromEnv()) : s_(std::move(s)) {}

  // First column of every row ("NULL" for a null); a failed statement is a test failure.
  std::vector<std::string> Column(const std::string& sql) const;
  // First column of the first row, "<none>" without a row, "<error ...>" when it fails.
  std::string Scalar(const std::string& sql) const;
  // False (and a test failure) when the statement fails.
  bool Exec(const std::string& sql) const;

 private:
  StackSettings s_;
};

}  // namespace varnholt::testing

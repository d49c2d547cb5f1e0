// Assertions shared by the e2e suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnholt::testing {

// Each of `lines` occurs in `text`, in this order.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t at = text.find(l, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order) \"" << l << "\" in:\n" << text;
    }
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace varnholt::testing

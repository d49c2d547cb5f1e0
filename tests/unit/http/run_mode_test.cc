// Run mode values.
#include "platform/http/run_mode.h"

#include <gtest/gtest.h>

namespace varnholt::http {
namespace {

TEST(RunMode, AcceptedValuesExactly) {
  EXPECT_EQ(ParseRunMode("").value(), RunMode::kDebug);
  EXPECT_EQ(ParseRunMode("debug").value(), RunMode::kDebug);
  EXPECT_EQ(ParseRunMode("release").value(), RunMode::kRelease);
  EXPECT_EQ(ParseRunMode("test").value(), RunMode::kTest);
  // Matching is exact: a capital letter or a leading space is enough for refusal. The error must
  // quote the rejected value, which makes a stray space visible, and must list the accepted names.
  for (const char* bad : {"Release", "DEBUG", " test", "prod"}) {
    auto m = ParseRunMode(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_NE(m.error().text.find(std::string("\"") + bad + "\""), std::string::npos);
    EXPECT_NE(m.error().text.find("debug, release, test"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnholt::http

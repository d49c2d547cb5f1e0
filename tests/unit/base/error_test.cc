/*
 * Checks that wrapping an error prefixes its text but keeps its kind and code, and that asking a
 * result for the half it does not hold aborts the process, so callers must test ok() first.
 */
#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace varnholt {
namespace {

TEST(Error, WrapKeepsKindAndCode) {
  const Error e = Error(ErrorKind::kTimeout, "no answer", 2013).Wrap("mysql");
  EXPECT_EQ(e.text, "mysql: no answer");
  EXPECT_EQ(e.code, 2013);
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));
  EXPECT_EQ(KindName(e.kind), "timeout");
  EXPECT_FALSE(Ok().Is(ErrorKind::kOther)) << "a success is of no kind";
  // An error made from text alone is of kind kOther.
  EXPECT_TRUE(Status(Error("x")).Is(ErrorKind::kOther));
}

TEST(ErrorDeathTest, AskingASuccessForItsErrorOrAFailureForItsValueAborts) {
  EXPECT_DEATH((void)Status().error(), "error.. of a success");
  EXPECT_DEATH((void)Result<int>(1).error(), "error.. of a success");
  EXPECT_DEATH((void)*Result<int>(Error("x")), "value.. of a failure");
}

}  // namespace
}  // namespace varnholt

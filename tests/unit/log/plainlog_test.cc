/*
 * Swaps the process-wide plain output for a capturing sink and a fixed clock, then compares whole
 * lines. SetPlainOutput returns the previous output, which TearDown puts back so that later tests
 * are not affected.
 */
#include "platform/log/plainlog.h"

#include <gtest/gtest.h>

#include "tests/unit/log/log_test_util.h"

namespace varnholt::log {
namespace {

class PlainLogTest : public testing::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    // The clock stands at .999 s, so the expected :56 shows that the fraction is dropped and not
    // rounded up.
    saved_ = SetPlainOutput({capture_.Sink(), [] { return testing::At(999'000'000); }});
  }
  void TearDown() override {
    SetPlainOutput(saved_);
    ZoneFixture::TearDown();
  }
  testing::Capture capture_;
  PlainOutput saved_;
};

TEST_F(PlainLogTest, LinesCarryLocalDateAndTime) {
  Plain("Starting...");
  Plain("already ended\n");
  Plain("");
  Plainf("is win service? %v\n", false);
  Plainf("Initializing mysql Client... %s %v \n", "mysql", text::Value());
  // With no arguments, a percent sign that starts no known verb stays as written.
  Plainf("100% as is");
  Plainf("err %v", Error("boom"));
  const std::vector<std::string> want = {
      "2024/05/01 20:34:56 Starting...\n",
      "2024/05/01 20:34:56 already ended\n",
      "2024/05/01 20:34:56 \n",
      "2024/05/01 20:34:56 is win service? false\n",
      "2024/05/01 20:34:56 Initializing mysql Client... mysql <nil> \n",
      "2024/05/01 20:34:56 100% as is\n",
      "2024/05/01 20:34:56 err boom\n",
  };
  EXPECT_EQ(capture_.entries, want);
}

}  // namespace
}  // namespace varnholt::log

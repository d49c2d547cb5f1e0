#include "lib/utils/authcode.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/utils/codec.h"
#include "platform/log/plainlog.h"

namespace varnholt::utils {
namespace {

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "1001A1b2C3d4E5f6A7b8C9d0E1f2A3b4C5d61001";
constexpr std::string_view kPayload = "orderid=123&receipt=abc%2Bdef";

// Captures the plain line log for the length of a test.
class AuthcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::SetPlainOutput(
        {[this](std::string_view line) { lines_.emplace_back(line); }, nullptr});
  }
  void TearDown() override { log::SetPlainOutput(std::move(saved_)); }

  // The single error line written since the last call, without its date-time prefix.
  std::string TakeOnlyLine() {
    EXPECT_EQ(lines_.size(), 1u);
    std::string line = lines_.empty() ? "" : lines_.back();
    lines_.clear();
    size_t at = line.find("authcode error:");
    return at == std::string::npos ? line : line.substr(at);
  }

  std::vector<std::string> lines_;
  log::PlainOutput saved_;
};

// An envelope built from the documented layout, independent of the encoder.
std::string BuildEnvelope(std::string_view expiry_field, std::string_view payload,
                          std::string_view key, std::string_view key_c) {
  std::string mkey = Md5Sum(key);
  std::string key_a = Md5Sum(mkey.substr(0, 16));
  std::string key_b = Md5Sum(mkey.substr(16));
  std::string block = std::string(expiry_field) +
                      Md5Sum(std::string(payload) + key_b).substr(0, 16) + std::string(payload);
  Rc4(key_a + Md5Sum(key_a + std::string(key_c)), block);
  std::string body = Base64Encode(block);
  while (!body.empty() && body.back() == '=') body.pop_back();
  return std::string(key_c) + body;
}

TEST_F(AuthcodeTest, RoundTripWithTheSameKeyOnly) {
  std::string env = AuthcodeAt(kNow, kPayload, true, kKey);
  ASSERT_GT(env.size(), 10u);
  EXPECT_EQ(env.substr(0, 10), Md5Sum(std::to_string(kNow)).substr(22));
  EXPECT_EQ(env.find('='), std::string::npos);
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), kPayload);
  EXPECT_TRUE(lines_.empty());

  EXPECT_EQ(AuthcodeAt(kNow, env, false, "another key"), "");
  std::string line = TakeOnlyLine();
  EXPECT_TRUE(line.starts_with("authcode error:\"auth[")) << line;
  EXPECT_TRUE(line.ends_with("]\"\n")) << line;
}

TEST_F(AuthcodeTest, DecodesTheDocumentedLayout) {
  std::string env = BuildEnvelope("0000000000", kPayload, kKey, "abcdefghij");
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), kPayload);
  EXPECT_EQ(Authcode(env, false, kKey), kPayload);  // system clock: no expiry anyway
  // An expiry field that is not a number counts as no expiry; the check still applies.
  env = BuildEnvelope("12ab567890", kPayload, kKey, "abcdefghij");
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), kPayload);
  env = BuildEnvelope("0000000000", kPayload, "other", "abcdefghij");
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), "");
  TakeOnlyLine();
}

TEST_F(AuthcodeTest, ExpiryBoundaries) {
  std::string env = AuthcodeAt(kNow, kPayload, true, kKey, 60);
  EXPECT_EQ(AuthcodeAt(kNow + 59, env, false, kKey), kPayload);
  EXPECT_EQ(AuthcodeAt(kNow + 60, env, false, kKey), "");
  EXPECT_TRUE(TakeOnlyLine().starts_with("authcode error:\"auth["));
  EXPECT_EQ(AuthcodeAt(kNow + 61, env, false, kKey, 999), "");  // decoding ignores expiry
  TakeOnlyLine();

  for (int64_t none : {int64_t{0}, int64_t{-5}}) {
    std::string forever = AuthcodeAt(kNow, kPayload, true, kKey, none);
    EXPECT_EQ(AuthcodeAt(kNow + 1000000000, forever, false, kKey), kPayload);
  }
  // The expired failure wins over a block too short for the check.
  std::string short_expired = BuildEnvelope("0000000001", "", kKey, "abcdefghij");
  short_expired = short_expired.substr(0, 10 + 16);  // 12 bytes of block left
  EXPECT_EQ(AuthcodeAt(kNow, short_expired, false, kKey), "");
  EXPECT_TRUE(TakeOnlyLine().starts_with("authcode error:\"auth["));
}

TEST_F(AuthcodeTest, ShortTexts) {
  EXPECT_EQ(AuthcodeAt(kNow, "123456789", false, kKey), "");
  EXPECT_EQ(TakeOnlyLine(), "authcode error:\"slice bounds out of range [:10] with length 9\"\n");
  EXPECT_EQ(AuthcodeAt(kNow, "1234567890", false, kKey), "");
  EXPECT_EQ(TakeOnlyLine(), "authcode error:\"auth[]textLen<=0\"\n");
  // A block of 6 bytes: too short for the expiry field.
  EXPECT_EQ(AuthcodeAt(kNow, "1234567890QUJDREVG", false, kKey), "");
  EXPECT_EQ(TakeOnlyLine(), "authcode error:\"slice bounds out of range [:10] with length 6\"\n");
  // 12 bytes whose first ten do not read as an elapsed time: too short for the check.
  std::string env = BuildEnvelope("0000000000", "", kKey, "abcdefghij").substr(0, 26);
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), "");
  EXPECT_EQ(TakeOnlyLine(), "authcode error:\"slice bounds out of range [:26] with length 12\"\n");
}

TEST_F(AuthcodeTest, DamagedBodyFailsTheCheck) {
  std::string env = AuthcodeAt(kNow, kPayload, true, kKey);
  std::string damaged = env;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(AuthcodeAt(kNow, damaged, false, kKey), "");
  TakeOnlyLine();
  // 4k+1 body: the last group is dropped, so the check fails.
  std::string body = env.substr(10);
  while (body.size() % 4 != 1) body += 'A';
  EXPECT_EQ(AuthcodeAt(kNow, env.substr(0, 10) + body, false, kKey), "");
  TakeOnlyLine();
}

TEST_F(AuthcodeTest, FailureTextIsQuoted) {
  // The failure names the raw ciphertext; bytes that are not UTF-8 are escaped.
  std::string env = "abcdefghij" + Base64Encode(std::string(30, '\xFF'));
  EXPECT_EQ(AuthcodeAt(kNow, env, false, kKey), "");
  std::string line = TakeOnlyLine();
  EXPECT_TRUE(line.starts_with("authcode error:\"auth[\\xff\\xff")) << line;
}

TEST_F(AuthcodeTest, KeyCheckLength) {
  std::string none = AuthcodeAt(kNow, kPayload, true, kKey, 0, 0);
  EXPECT_EQ(AuthcodeAt(kNow, none, false, kKey, 0, 0), kPayload);
  EXPECT_EQ(AuthcodeAt(kNow + 5, none, false, kKey, 0, -3), kPayload);  // negative counts as 0
  // With no key check the keystream is fixed by the key alone.
  EXPECT_EQ(AuthcodeAt(kNow + 1, kPayload, true, kKey, 0, 0), none);

  std::string forty = AuthcodeAt(kNow, kPayload, true, kKey, 0, 40);
  std::string thirty_two = AuthcodeAt(kNow, kPayload, true, kKey, 0, 32);
  EXPECT_EQ(forty, thirty_two);
  EXPECT_EQ(forty.substr(0, 32), Md5Sum(std::to_string(kNow)));
  EXPECT_EQ(AuthcodeAt(kNow, forty, false, kKey, 0, 32), kPayload);
  EXPECT_EQ(AuthcodeAt(kNow, forty, false, kKey, 0, 40), kPayload);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AuthcodeTest, EmptyAndBinaryPayloads) {
  EXPECT_EQ(AuthcodeAt(kNow, AuthcodeAt(kNow, "", true, kKey), false, kKey), "");
  EXPECT_TRUE(lines_.empty());  // an empty payload is a success, not a failure
  std::string binary("\0\xff\x01=+/", 6);
  EXPECT_EQ(AuthcodeAt(kNow, AuthcodeAt(kNow, binary, true, kKey), false, kKey), binary);
}

}  // namespace
}  // namespace varnholt::utils

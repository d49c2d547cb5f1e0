// Pure pieces of the forwarding handlers: masking, number parsing and lenient decoding.
#include <gtest/gtest.h>

#include <limits>

#include "internal/services/cancel.h"
#include "internal/services/identity_mask.h"
#include "internal/services/json_fields.h"
#include "internal/services/verify.h"

namespace varnholt::services {
namespace {

// Four characters or fewer are hidden whole, so "1234" gives "****" instead of showing itself.
// From five on, the last four follow a fixed run of four stars: "12345" gives "****2345".
TEST(IdentityMask, KeepsOnlyTheLastFourOrTheFirstCharacter) {
  EXPECT_EQ(MaskIdentityNumber("110101199003071234"), "****1234");
  EXPECT_EQ(MaskIdentityNumber("1234"), "****");
  EXPECT_EQ(MaskIdentityNumber(""), "****");
  EXPECT_EQ(MaskIdentityNumber("12345"), "****2345");
  // The part kept is a whole character, not a byte: 张 takes three bytes in UTF-8. The two stars do
  // not follow the name's length, as the two-character 李四 further down also becomes 李**.
  EXPECT_EQ(MaskName("张三丰"), "张**");
  EXPECT_EQ(MaskName("Bob"), "B**");
  EXPECT_EQ(MaskName(""), "");
}

// Text that is not entirely a whole number gives 0, even with digits in front ("12a") or a blank
// before them (" 1"), so the result alone cannot tell "0" from garbage. Numbers beyond 64 bits
// stop at the nearer limit.
TEST(ParseClampedInt64, SignsNonNumbersAndLimits) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"33", 33},
      {"033", 33},
      {"+7", 7},
      {"-5", -5},
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {" 1", 0},
      {"-", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClampedInt64(c.in), c.want) << c.in;
}

TEST(JsonFields, DecodesWhatFitsAndReportsTheRest) {
  VerifyRsp rsp;
  auto f = JsonFields::Parse(R"({"MSG":5,"status":1,"auth_status":0,"extra":true})");
  ASSERT_TRUE(f.ok());
  // The lookup ignores case and finds "MSG". Its 5 is no text, so Msg stays empty and the error is
  // kept, while the two later reads still fill their fields.
  f->Text("msg", rsp.Msg);
  f->Int("status", rsp.Status);
  f->Int("auth_status", rsp.AuthStatus);
  EXPECT_TRUE(f->error().has_value());
  EXPECT_EQ(rsp.Status, 1);
  EXPECT_EQ(rsp.Msg, "");

  EXPECT_FALSE(JsonFields::Parse("<html></html>").ok());
  EXPECT_FALSE(JsonFields::Parse("").ok());
  // A bare null is valid JSON: it parses and counts as no type error, unlike the array body in the
  // next test.
  auto null_doc = JsonFields::Parse("null");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_FALSE(null_doc->error().has_value());
}

// A misfit costs its own field and nothing else: 1.0 is not accepted as an integer, yet
// auth_status after it is still read. Null leaves the field empty without an error. Trailing text
// or a trailing comma fails in Parse already.
TEST(JsonFields, WrongTypesNullsAndNonObjects) {
  struct Case {
    const char* body;
    bool parses;
    bool type_error;
    VerifyRsp want;
  } cases[] = {
      {.body = R"({"msg":"a","status":1.0,"auth_status":2})",
       .parses = true,
       .type_error = true,
       .want = {"a", 0, 2}},
      {.body = R"({"msg":"a","status":"1","auth_status":2})",
       .parses = true,
       .type_error = true,
       .want = {"a", 0, 2}},
      {.body = R"({"msg":null,"status":null,"auth_status":3})",
       .parses = true,
       .type_error = false,
       .want = {"", 0, 3}},
      {.body = R"({"status":99999999999999999999})",
       .parses = true,
       .type_error = true,
       .want = {"", 0, 0}},
      {.body = R"([{"msg":"a"}])", .parses = true, .type_error = true, .want = {"", 0, 0}},
      {.body = R"({"msg":"a"} x)", .parses = false, .type_error = false, .want = {"", 0, 0}},
      {.body = R"({"msg":"a",})", .parses = false, .type_error = false, .want = {"", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    VerifyRsp rsp;
    auto f = JsonFields::Parse(c.body);
    ASSERT_EQ(f.ok(), c.parses);
    if (!f.ok()) continue;
    f->Text("msg", rsp.Msg);
    f->Int("status", rsp.Status);
    f->Int("auth_status", rsp.AuthStatus);
    EXPECT_EQ(f->error().has_value(), c.type_error);
    EXPECT_EQ(rsp.Msg, c.want.Msg);
    EXPECT_EQ(rsp.Status, c.want.Status);
    EXPECT_EQ(rsp.AuthStatus, c.want.AuthStatus);
  }
}

TEST(Records, AnswerShapesAndMaskedForms) {
  http::JsonWriter w;
  CancelRsp{}.WriteJson(w);
  EXPECT_EQ(w.str(), R"({"status":0,"code":0,"data":{"id":0,"orderNumber":""},"msg":""})");
  VerifyReq req;
  req.UserId = 42;
  req.UserName = "李四";
  req.UserIdNum = "110101199003071234";
  http::JsonWriter v;
  req.WriteJson(v);
  EXPECT_EQ(v.str(), R"({"platform":"","app_id":"","channel_id":"","user_id":42,"openid":"",)"
                     R"("user_name":"李四","user_id_num":"110101199003071234","reg_time":""})");
  // Empty texts still take their place between blanks: three empty fields put three blanks before
  // 42, and the empty openid makes two after it. The JSON above carries the full name and number,
  // while this form masks both.
  EXPECT_EQ(req.Form(true).Plain(), "&{   42  李** ****1234 }");
}

}  // namespace
}  // namespace varnholt::services

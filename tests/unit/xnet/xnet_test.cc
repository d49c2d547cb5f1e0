// The envelope on the wire.
#include "pkg/xnet/xnet.h"

#include <gtest/gtest.h>

#include "tests/support/test_request.h"

namespace varnholt::xnet {
namespace {

// The lower-case keys in the expected JSON come from WriteJson, not from the field names.
struct Payload {
  std::string Token;
  int64_t Bean = 0;
  void WriteJson(http::JsonWriter& w) const {
    w.BeginObject().Key("token").String(Token).Key("bean").Int(Bean).EndObject();
  }
};

TEST(Envelope, DefaultAndPayloads) {
  EXPECT_EQ(ToJson(NewDefaultResponse()), R"({"status":0,"msg":"done","data":null})");

  base rsp = NewDefaultResponse();
  rsp.SetData(Payload{"<t>", 15});
  EXPECT_EQ(ToJson(rsp), R"({"status":0,"msg":"done","data":{"token":"\u003ct\u003e","bean":15}})");
  // Reusing rsp shows that a second SetData replaces the earlier payload.
  rsp.SetData(int64_t{7});
  EXPECT_EQ(ToJson(rsp), R"({"status":0,"msg":"done","data":7})");
  // Text made only of digits must stay quoted.
  rsp.SetData("202401");
  EXPECT_EQ(ToJson(rsp), R"({"status":0,"msg":"done","data":"202401"})");
  rsp.SetDataWith([](http::JsonWriter& w) { w.BeginArray().Int(1).EndArray(); });
  EXPECT_EQ(ToJson(rsp), R"({"status":0,"msg":"done","data":[1]})");

  // Unlike angle brackets, the Chinese text is expected unescaped; nullopt data becomes null.
  base fail{99, "校验失败", std::nullopt};
  EXPECT_EQ(ToJson(fail), R"({"status":99,"msg":"校验失败","data":null})");
}

TEST(Envelope, SuccessfulAnswers200Json) {
  http::TestRequest req("POST", "/x");
  Successful(req.context(), NewDefaultResponse());
  EXPECT_EQ(req.status(), 200);
  EXPECT_EQ(req.content_type(), "application/json; charset=utf-8");
  EXPECT_EQ(req.body(), R"({"status":0,"msg":"done","data":null})");

  // A bare string becomes the whole body, quoted, with no envelope added around it.
  http::TestRequest bare("GET", "/test");
  Successful(bare.context(), "kk");
  EXPECT_EQ(bare.body(), "\"kk\"");
}

}  // namespace
}  // namespace varnholt::xnet

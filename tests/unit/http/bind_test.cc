// Binding: the source chosen by method and content type, and how values convert.
#include "platform/http/bind.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/test_request.h"

namespace varnholt::http {
namespace {

struct Rec {
  std::string Uuid;
  std::string Nickname;
  int64_t Bean = 0;
  static auto BindFields() {
    return std::make_tuple(TextField<Rec>{"uuid", &Rec::Uuid},
                           TextField<Rec>{"nickname", &Rec::Nickname},
                           IntField<Rec>{"bean", &Rec::Bean});
  }
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.Uuid << " " << r.Nickname << " " << r.Bean << "}";
}

std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"nickname\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nfile bytes\r\n--XyZ--\r\n";
  return b;
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  const char* content_type;  // nullptr: no header
  std::string body;
  Rec want;
};

TEST(Bind, SourceByMethodAndContentType) {
  const char* kJson = "application/json";
  const char* kForm = "application/x-www-form-urlencoded";
  const std::vector<Case> cases = {
      {"get binds the query",
       "GET",
       "/x?uuid=a&bean=5&nickname=n%20m",
       nullptr,
       "",
       {"a", "n m", 5}},
      {"get ignores a json body", "GET", "/x?uuid=q", kJson, R"({"uuid":"b"})", {"q", "", 0}},
      {"json",
       "POST",
       "/x?uuid=q",
       kJson,
       R"({"uuid":"a","nickname":"n","bean":5})",
       {"a", "n", 5}},
      {"json with charset",
       "POST",
       "/x",
       "application/json; charset=utf-8",
       R"({"uuid":"a"})",
       {"a", "", 0}},
      {"json keys without case", "PUT", "/x", kJson, R"({"UUID":"a","Bean":7})", {"a", "", 7}},
      {"json exact key first", "POST", "/x", kJson, R"({"UUID":"x","uuid":"y"})", {"y", "", 0}},
      {"json wrong types stay zero",
       "POST",
       "/x",
       kJson,
       R"({"uuid":5,"nickname":null,"bean":"5"})",
       {"", "", 0}},
      {"json fraction is no int", "POST", "/x", kJson, R"({"uuid":"a","bean":1.5})", {"a", "", 0}},
      {"json int beyond int64",
       "POST",
       "/x",
       kJson,
       R"({"bean":9223372036854775808})",
       {"", "", 0}},
      {"json negative int",
       "POST",
       "/x",
       kJson,
       R"({"bean":-9223372036854775808})",
       {"", "", INT64_MIN}},
      {"broken json binds nothing",
       "POST",
       "/x?uuid=q",
       kJson,
       R"({"uuid":"a","bean":5)",
       {"", "", 0}},
      {"not json binds nothing", "POST", "/x", kJson, "uuid=a", {"", "", 0}},
      {"json array binds nothing", "POST", "/x", kJson, R"([{"uuid":"a"}])", {"", "", 0}},
      {"json after the first value is ignored",
       "POST",
       "/x",
       kJson,
       R"({"uuid":"a"} trailing)",
       {"a", "", 0}},
      {"form body then query",
       "POST",
       "/x?uuid=q&nickname=n",
       kForm,
       "uuid=b&bean=3",
       {"b", "n", 3}},
      {"form with charset",
       "PATCH",
       "/x",
       "application/x-www-form-urlencoded; charset=utf-8",
       "uuid=b",
       {"b", "", 0}},
      {"form first value", "POST", "/x?uuid=q", kForm, "uuid=a&uuid=b&bean=1&bean=2", {"a", "", 1}},
      {"form empty int is 0", "POST", "/x", kForm, "uuid=a&bean=", {"a", "", 0}},
      {"form bad int stays 0", "POST", "/x", kForm, "uuid=a&bean=12x", {"a", "", 0}},
      {"form signed ints", "POST", "/x?bean=-3", kForm, "bean=%2B7", {"", "", 7}},
      {"form signed ints from query", "POST", "/x?bean=-3", kForm, "", {"", "", -3}},
      {"form plus is blank", "POST", "/x", kForm, "nickname=a+b%2Bc", {"", "a b+c", 0}},
      {"delete reads no form body", "DELETE", "/x?uuid=q", kForm, "uuid=b", {"q", "", 0}},
      {"no content type: query only", "POST", "/x?uuid=q", nullptr, "uuid=b", {"q", "", 0}},
      {"other content type: query only", "POST", "/x?uuid=q", "text/plain", "uuid=b", {"q", "", 0}},
      {"multipart fields, no query, no files",
       "POST",
       "/x?bean=9",
       "multipart/form-data; boundary=XyZ",
       Multipart({{"uuid", "a"}, {"bean", "4"}}),
       {"a", "", 4}},
      {"multipart quoted boundary",
       "POST",
       "/x",
       "multipart/form-data; boundary=\"XyZ\"",
       Multipart({{"uuid", "a\r\nb"}}),
       {"a\r\nb", "", 0}},
      {"broken multipart binds nothing",
       "POST",
       "/x",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"uuid\"\r\n\r\na",
       {"", "", 0}},
      {"xml binds nothing", "POST", "/x?uuid=q", "application/xml", "<uuid>a</uuid>", {"", "", 0}},
      {"yaml binds nothing", "POST", "/x?uuid=q", "application/x-yaml", "uuid: a", {"", "", 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRequest req(tc.method, tc.target);
    if (tc.content_type) req.Header("Content-Type", tc.content_type);
    req.Body(tc.body);
    Rec got;
    Bind(req.context(), got);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(Bind, FormAndJsonBindTheSameValues) {
  TestRequest form("POST", "/x");
  form.Header("Content-Type", "application/x-www-form-urlencoded")
      .Body("uuid=%E4%B8%AD%22q&nickname=N&bean=42");
  TestRequest json("POST", "/x");
  json.Header("Content-Type", "application/json")
      .Body(R"({"uuid":"中\"q","nickname":"N","bean":42})");
  Rec a, b;
  Bind(form.context(), a);
  Bind(json.context(), b);
  EXPECT_EQ(a, (Rec{"中\"q", "N", 42}));
  EXPECT_EQ(a, b);
}

TEST(Bind, BindingLeavesTheBodyReadable) {
  TestRequest req("POST", "/x");
  req.Header("Content-Type", "application/x-www-form-urlencoded").Body("uuid=a");
  Rec r;
  Bind(req.context(), r);
  EXPECT_EQ(req.context().Body(), "uuid=a");
  EXPECT_EQ(req.context().PostForm("uuid"), "a");
}

TEST(PostForm, UrlencodedAndMultipartBodiesOfBodyMethods) {
  TestRequest url("PUT", "/x?q=1");
  url.Header("Content-Type", "application/x-www-form-urlencoded").Body("a=1&a=2&b=%zz&c");
  EXPECT_EQ(url.context().PostFormValues(),
            (FormValues{{"a", "1"}, {"a", "2"}, {"c", ""}}));  // the broken piece is skipped

  TestRequest mp("POST", "/x");
  mp.Header("Content-Type", "multipart/form-data; boundary=XyZ").Body(Multipart({{"d", "4"}}));
  EXPECT_EQ(mp.context().PostFormValues(), (FormValues{{"d", "4"}}));

  TestRequest get("GET", "/x");
  get.Header("Content-Type", "application/x-www-form-urlencoded").Body("a=1");
  EXPECT_TRUE(get.context().PostFormValues().empty());
}

}  // namespace
}  // namespace varnholt::http

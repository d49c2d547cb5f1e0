// Binding: the source chosen by method and content type, and how values convert.
#include "platform/http/bind.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_request.h"

namespace varnholt::http {
namespace {

// Sends requests of many shapes through Bind and compares the record it fills with the expected
// one. Most cases sit in one table that varies method, target, content type and body; the tests
// after it compare form with JSON, read the body again after binding, and look at the parsed form
// values directly. Rec has no notes, so its keys are uuid, nickname and bean, and its defaulted
// equality compares all three members at once. A field that was not bound shows up as an empty
// string or 0.
struct Rec {
  std::string Uuid;
  std::string Nickname;
  int64_t Bean = 0;
  bool operator==(const Rec&) const = default;
};
BOOST_DESCRIBE_STRUCT(Rec, (), (Uuid, Nickname, Bean))

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  // GoogleTest prints a Rec through this operator when a comparison fails, instead of dumping its
  // bytes.
  return os << "{" << r.Uuid << " " << r.Nickname << " " << r.Bean << "}";
}

// Builds a multipart body with the fixed boundary XyZ, so a request that uses it must name that
// same boundary in its Content-Type.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    // Names and values go in unescaped. The line break after the value belongs to the next
    // delimiter, which is why a value such as "a\r\nb" comes back whole.
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // Every body ends with a file part named nickname. The expected records keep Nickname empty,
  // which proves that file content never fills a field.
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"nickname\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nfile bytes\r\n--XyZ--\r\n";
  return b;
}

// Designated initializers must follow the declaration order, so moving a member here means
// reordering every entry of the table.
struct Case {
  const char* name;
  const char* method;
  const char* target;
  const char* content_type;  // nullptr: no header
  std::string body;
  Rec want;
};

// GET and DELETE bind the query even when a body is present. For the other methods the content
// type decides: JSON and multipart bind the body alone, a urlencoded body comes first with the
// query filling the gaps, a missing or plain text type leaves the query, and XML or YAML bind
// nothing. In "form body then query", uuid=b from the body beats uuid=q, while nickname=n still
// comes from the query.
TEST(Bind, SourceByMethodAndContentType) {
  const char* kJson = "application/json";
  const char* kForm = "application/x-www-form-urlencoded";
  // A malformed body binds nothing, not even the fields before the break, while a value of the
  // wrong type costs only its own field. Numbers must convert whole: "12x" gives 0, not 12.
  // 9223372036854775808 is one past the largest int64_t and gives 0, but its negative is the
  // smallest int64_t and binds. In a form, %2B7 decodes to "+7" and gives 7.
  const std::vector<Case> cases = {
      {.name = "get binds the query",
       .method = "GET",
       .target = "/x?uuid=a&bean=5&nickname=n%20m",
       .content_type = nullptr,
       .body = "",
       .want = {.Uuid = "a", .Nickname = "n m", .Bean = 5}},
      {.name = "get ignores a json body",
       .method = "GET",
       .target = "/x?uuid=q",
       .content_type = kJson,
       .body = R"({"uuid":"b"})",
       .want = {.Uuid = "q", .Nickname = "", .Bean = 0}},
      {.name = "json",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = kJson,
       .body = R"({"uuid":"a","nickname":"n","bean":5})",
       .want = {.Uuid = "a", .Nickname = "n", .Bean = 5}},
      {.name = "json with charset",
       .method = "POST",
       .target = "/x",
       .content_type = "application/json; charset=utf-8",
       .body = R"({"uuid":"a"})",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 0}},
      {.name = "json keys without case",
       .method = "PUT",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"UUID":"a","Bean":7})",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 7}},
      {.name = "json exact key first",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"UUID":"x","uuid":"y"})",
       .want = {.Uuid = "y", .Nickname = "", .Bean = 0}},
      {.name = "json wrong types stay zero",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"uuid":5,"nickname":null,"bean":"5"})",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "json fraction is no int",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"uuid":"a","bean":1.5})",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 0}},
      {.name = "json int beyond int64",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"bean":9223372036854775808})",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "json negative int",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"bean":-9223372036854775808})",
       .want = {.Uuid = "", .Nickname = "", .Bean = INT64_MIN}},
      {.name = "broken json binds nothing",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = kJson,
       .body = R"({"uuid":"a","bean":5)",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "not json binds nothing",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = "uuid=a",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "json array binds nothing",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"([{"uuid":"a"}])",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "json after the first value is ignored",
       .method = "POST",
       .target = "/x",
       .content_type = kJson,
       .body = R"({"uuid":"a"} trailing)",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 0}},
      {.name = "form body then query",
       .method = "POST",
       .target = "/x?uuid=q&nickname=n",
       .content_type = kForm,
       .body = "uuid=b&bean=3",
       .want = {.Uuid = "b", .Nickname = "n", .Bean = 3}},
      {.name = "form with charset",
       .method = "PATCH",
       .target = "/x",
       .content_type = "application/x-www-form-urlencoded; charset=utf-8",
       .body = "uuid=b",
       .want = {.Uuid = "b", .Nickname = "", .Bean = 0}},
      {.name = "form first value",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = kForm,
       .body = "uuid=a&uuid=b&bean=1&bean=2",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 1}},
      {.name = "form empty int is 0",
       .method = "POST",
       .target = "/x",
       .content_type = kForm,
       .body = "uuid=a&bean=",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 0}},
      {.name = "form bad int stays 0",
       .method = "POST",
       .target = "/x",
       .content_type = kForm,
       .body = "uuid=a&bean=12x",
       .want = {.Uuid = "a", .Nickname = "", .Bean = 0}},
      {.name = "form signed ints",
       .method = "POST",
       .target = "/x?bean=-3",
       .content_type = kForm,
       .body = "bean=%2B7",
       .want = {.Uuid = "", .Nickname = "", .Bean = 7}},
      {.name = "form signed ints from query",
       .method = "POST",
       .target = "/x?bean=-3",
       .content_type = kForm,
       .body = "",
       .want = {.Uuid = "", .Nickname = "", .Bean = -3}},
      {.name = "form plus is blank",
       .method = "POST",
       .target = "/x",
       .content_type = kForm,
       .body = "nickname=a+b%2Bc",
       .want = {.Uuid = "", .Nickname = "a b+c", .Bean = 0}},
      {.name = "delete reads no form body",
       .method = "DELETE",
       .target = "/x?uuid=q",
       .content_type = kForm,
       .body = "uuid=b",
       .want = {.Uuid = "q", .Nickname = "", .Bean = 0}},
      {.name = "no content type: query only",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = nullptr,
       .body = "uuid=b",
       .want = {.Uuid = "q", .Nickname = "", .Bean = 0}},
      {.name = "other content type: query only",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = "text/plain",
       .body = "uuid=b",
       .want = {.Uuid = "q", .Nickname = "", .Bean = 0}},
      {.name = "multipart fields, no query, no files",
       .method = "POST",
       .target = "/x?bean=9",
       .content_type = "multipart/form-data; boundary=XyZ",
       .body = Multipart({{"uuid", "a"}, {"bean", "4"}}),
       .want = {.Uuid = "a", .Nickname = "", .Bean = 4}},
      {.name = "multipart quoted boundary",
       .method = "POST",
       .target = "/x",
       .content_type = "multipart/form-data; boundary=\"XyZ\"",
       .body = Multipart({{"uuid", "a\r\nb"}}),
       .want = {.Uuid = "a\r\nb", .Nickname = "", .Bean = 0}},
      {.name = "broken multipart binds nothing",
       .method = "POST",
       .target = "/x",
       .content_type = "multipart/form-data; boundary=XyZ",
       .body = "--XyZ\r\nContent-Disposition: form-data; name=\"uuid\"\r\n\r\na",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "xml binds nothing",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = "application/xml",
       .body = "<uuid>a</uuid>",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
      {.name = "yaml binds nothing",
       .method = "POST",
       .target = "/x?uuid=q",
       .content_type = "application/x-yaml",
       .body = "uuid: a",
       .want = {.Uuid = "", .Nickname = "", .Bean = 0}},
  };
  for (const Case& tc : cases) {
    // Adds the case name to any failure, since all cases share the same assertion line.
    SCOPED_TRACE(tc.name);
    TestRequest req(tc.method, tc.target);
    // Without the header the body uuid=b is not read, and uuid=q from the query binds instead.
    if (tc.content_type) req.Header("Content-Type", tc.content_type);
    req.Body(tc.body);
    // A fresh record for each case keeps values of an earlier one from hiding a field that was not
    // bound.
    Rec got;
    Bind(req.context(), got);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(Bind, FormAndJsonBindTheSameValues) {
  TestRequest form("POST", "/x");
  // %E4%B8%AD is the UTF-8 form of the character in the JSON body below, and %22 is the double
  // quote that JSON escapes with a backslash.
  form.Header("Content-Type", "application/x-www-form-urlencoded")
      .Body("uuid=%E4%B8%AD%22q&nickname=N&bean=42");
  TestRequest json("POST", "/x");
  json.Header("Content-Type", "application/json")
      .Body(R"({"uuid":"中\"q","nickname":"N","bean":42})");
  Rec a, b;
  Bind(form.context(), a);
  Bind(json.context(), b);
  // Comparing with a literal first matters: two records that both stayed empty would pass the next
  // check.
  EXPECT_EQ(a, (Rec{"中\"q", "N", 42}));
  EXPECT_EQ(a, b);
}

TEST(Bind, BindingLeavesTheBodyReadable) {
  TestRequest req("POST", "/x");
  req.Header("Content-Type", "application/x-www-form-urlencoded").Body("uuid=a");
  Rec r;
  Bind(req.context(), r);
  // Binding a form must not use up the body, so a handler can still read it raw or by key after
  // Bind.
  EXPECT_EQ(req.context().Body(), "uuid=a");
  EXPECT_EQ(req.context().PostForm("uuid"), "a");
}

TEST(PostForm, UrlencodedAndMultipartBodiesOfBodyMethods) {
  TestRequest url("PUT", "/x?q=1");
  // Four cases in one body: a repeated key, an escape that is not hex, and a key without an equals
  // sign, which counts as an empty value.
  url.Header("Content-Type", "application/x-www-form-urlencoded").Body("a=1&a=2&b=%zz&c");
  // Both values of a stay, in body order, and q=1 from the query does not appear.
  EXPECT_EQ(url.context().PostFormValues(),
            (FormValues{{"a", "1"}, {"a", "2"}, {"c", ""}}));  // the broken piece is skipped

  TestRequest mp("POST", "/x");
  mp.Header("Content-Type", "multipart/form-data; boundary=XyZ").Body(Multipart({{"d", "4"}}));
  // The file part that Multipart appends is left out of the form values.
  EXPECT_EQ(mp.context().PostFormValues(), (FormValues{{"d", "4"}}));

  TestRequest get("GET", "/x");
  get.Header("Content-Type", "application/x-www-form-urlencoded").Body("a=1");
  // The content type alone is not enough: for GET the form body is not parsed.
  EXPECT_TRUE(get.context().PostFormValues().empty());
}

}  // namespace
}  // namespace varnholt::http

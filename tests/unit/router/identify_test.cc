/*
 * Checks how FindCaller picks a user id and a token out of path parameters, query, body and
 * headers. A test fills a FakeRequest, and Find turns it into an HTTP context, runs the lookup and
 * records the body as it reads afterwards. The table cases mostly put rival values in several
 * sources and name the one that must win, so a change in the lookup order fails under the name of
 * the rule it broke.
 */
#include "api/router/identify.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/context_state.h"

namespace varnholt::router {
namespace {

// A request held in owned storage, so the state's views stay valid for the test.
struct FakeRequest {
  std::string method = "POST";
  std::string target = "/varnholt/v1/auth/bean/1/2/3/4";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;

  // Builds a new state on each call. Body() is read after the lookup, so a FindCaller that used
  // the body up would leave a different body_after.
  Caller Find() {
    http::ContextState s;
    s.method = method;
    // Cases append their query to target, so path and query arrive here as one string; no router
    // runs, and path parameters exist only where a case fills params.
    s.SetTarget(target);
    for (const auto& [k, v] : headers) s.headers.emplace_back(k, v);
    for (const auto& [k, v] : params) s.params.emplace_back(k, v);
    s.body = body;
    http::Context c(s);
    Caller out = FindCaller(c);
    body_after = c.Body();
    return out;
  }
  std::string body_after;
};

const std::pair<std::string, std::string> kForm{"Content-Type",
                                                "application/x-www-form-urlencoded"};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// Each source is consulted only while nothing was found; the first non-empty value wins.
TEST(FindCaller, UseridSourceOrder) {
  struct Case {
    std::string name;
    FakeRequest req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    FakeRequest r;
    r.params = {{"userid", "P"}};
    r.target += "?userid=Q";
    cases.push_back({"path param beats query", r, "P"});
  }
  {
    FakeRequest r;
    r.target += "?userid=Q";
    r.headers = {{"userid", "H"}};
    cases.push_back({"query beats header", r, "Q"});
  }
  {
    FakeRequest r;
    r.headers = {kForm, {"userid", "H"}};
    r.body = "bean=5&userid=F";
    cases.push_back({"form body beats header", r, "F"});
  }
  {
    FakeRequest r;
    r.headers = {kJson};
    r.body = R"({"openid":"O","userid":"U"})";
    cases.push_back({"json userid, not openid", r, "U"});
  }
  {
    FakeRequest r;
    r.headers = {kJson};
    r.body = R"({"UserID":"U2"})";
    cases.push_back({"json key case-insensitive", r, "U2"});
  }
  {
    FakeRequest r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = R"({"userid":"U3"})";
    cases.push_back({"json read whatever the content type", r, "U3"});
  }
  {
    FakeRequest r;
    r.headers = {kJson, {"userid", "H"}};
    // 42 is not a JSON string, so the lookup moves on to the header and finds H instead of
    // converting the number to text.
    r.body = R"({"userid":42})";
    cases.push_back({"json number is no source", r, "H"});
  }
  {
    FakeRequest r;
    r.headers = {kJson, {"userid", "H"}};
    r.body = R"({"openid":"O"})";
    cases.push_back({"json openid alone is no source", r, "H"});
  }
  {
    FakeRequest r;
    r.headers = {kJson, {"UsErId", "H2"}};
    r.body = "not json";
    cases.push_back({"bad json, header case-insensitive", r, "H2"});
  }
  {
    FakeRequest r;
    // With GET the form is not parsed, and "userid=F" is not JSON either. The query holds only x
    // and there is no header, so nothing is found.
    r.method = "GET";
    r.headers = {kForm};
    r.target += "?x=1";
    r.body = "userid=F";
    cases.push_back({"form body only for POST/PUT/PATCH; body as JSON fails", r, ""});
  }
  {
    FakeRequest r;
    // %20 decodes to one space, which is not empty and therefore wins; the value is not trimmed.
    r.target += "?userid=%20";
    cases.push_back({"a blank is taken as is", r, " "});
  }
  {
    FakeRequest r;
    cases.push_back({"nowhere", r, ""});
  }
  for (auto& c : cases) {
    Caller got = c.req.Find();
    // The user id that was found is expected in Openid, whichever source it came from;
    // BodyStaysReadable checks that Userid gets it too.
    EXPECT_EQ(got.info.Openid, c.want) << c.name;
  }
}

// The JSON body is read, not consumed: the handler binds the same bytes.
TEST(FindCaller, BodyStaysReadable) {
  FakeRequest r;
  r.headers = {kJson};
  r.body = R"({"userid":"U","bean":-3,"token":"T"})";
  Caller got = r.Find();
  EXPECT_EQ(got.info.Openid, "U");
  EXPECT_EQ(got.info.Userid, "U");
  EXPECT_EQ(got.info.Token, "T");
  EXPECT_EQ(r.body_after, r.body);
}

// Every request here also carries a userid, so the token is always looked up for a caller that was
// found.
TEST(FindCaller, TokenSourceOrder) {
  struct Case {
    std::string name;
    FakeRequest req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    FakeRequest r;
    r.target += "?userid=u&token=Q";
    r.headers = {{"token", "H"}};
    cases.push_back({"query beats header", r, "Q"});
  }
  {
    FakeRequest r;
    r.headers = {kForm, {"Token", "H"}};
    r.body = "userid=u&token=F";
    cases.push_back({"form beats header", r, "F"});
  }
  {
    FakeRequest r;
    r.target += "?userid=u";
    r.headers = {kJson, {"token", "H"}};
    // The query already settles the userid, yet the body must still be parsed for the token; the
    // key matches in any case.
    r.body = R"({"TOKEN":"J"})";
    cases.push_back({"json beats header, also when userid came from the query", r, "J"});
  }
  {
    FakeRequest r;
    r.headers = {kJson, {"token", "H"}};
    r.body = R"({"userid":"u","token":7})";
    cases.push_back({"json number is no token", r, "H"});
  }
  {
    FakeRequest r;
    r.target += "?userid=u&token=";
    r.headers = {{"token", "H"}};
    cases.push_back({"empty query token falls through", r, "H"});
  }
  {
    FakeRequest r;
    r.target += "?userid=u";
    cases.push_back({"none", r, ""});
  }
  for (auto& c : cases) EXPECT_EQ(c.req.Find().token, c.want) << c.name;
}

}  // namespace
}  // namespace varnholt::router

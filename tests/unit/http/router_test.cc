// Route table semantics: matching, parameters, groups, 404s and trailing-slash redirects.
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_request.h"

namespace varnholt::http {
namespace {

using Trace = std::vector<std::string>;

// A shape like the service's: two global middlewares, a group with routes, a nested group
// with its own middleware and parameter routes.
struct Table {
  // Handlers capture this pointer by value and so share ownership of the trace. It is initialised
  // before the constructor body runs, which Mark and Answer need because they copy it there.
  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  Router router;

  Handler Mark(std::string name) {
    return {name, [t = trace, name](Context&) { t->push_back(name); }};
  }
  // The body is the route name followed by the parameters that are not empty, in the fixed order
  // of the list. A route without parameters answers its bare name, as Param gives an empty value
  // for a name it does not have.
  Handler Answer(std::string name) {
    return {name, [t = trace, name](Context& c) {
              t->push_back(name);
              std::string body = name;
              for (auto p : {"app_id", "channel_id", "version", "region"}) {
                if (!c.Param(p).empty()) body.append(" ").append(c.Param(p));
              }
              c.Data(200, "text/plain", body);
            }};
  }

  Table() {
    router.Use(Mark("first"));  // returns without Next: the chain goes on by itself
    // Everything after Next runs once the rest of the chain is done, so "around-after" closes the
    // trace even when a later handler aborts or nothing matched.
    router.Use({"around", [t = trace](Context& c) {
                  c.Next();
                  t->push_back("around-after");
                }});
    // The last argument marks the route as non-blocking, which IsNonBlocking reports; the routes
    // registered without it are not.
    router.GET("/test", Answer("Demo"), true);
    auto& v1 = router.Group("/varnholt/v1");
    v1.POST("/login", Answer("Login"));
    v1.GET("/is_verify", Answer("IsVerify"));
    v1.Any("/is_verify2", Answer("IsVerify2"));
    auto& auth = v1.Group("/auth");
    auth.Use({"AuthUser", [t = trace](Context& c) {
                t->push_back("AuthUser");
                // The abort keeps BeanOp from running and sends a 401 without a body. Any
                // non-empty userid passes.
                if (c.Header("userid").empty()) c.AbortWithStatus(401);
              }});
    auth.POST("/bean/:app_id/:channel_id/:version/:region", Answer("BeanOp"));
  }
};

struct Case {
  const char* method;
  const char* target;
  int status;
  std::string body;
  Trace trace;
  // Rows that do not redirect leave this out and thereby expect no Location.
  const char* location = "";
};

// A miss runs the global middlewares but not those of a group, even for a path below /auth. A
// trailing slash redirects only if the path without it matches for the same method, and the query
// is carried over. GET gets 301, while POST gets 307, which obliges the client to repeat the
// method and body.
TEST(Router, DispatchTable) {
  const Trace kGlobal404 = {"first", "around-after"};
  const std::vector<Case> cases = {
      {.method = "GET",
       .target = "/test",
       .status = 200,
       .body = "Demo",
       .trace = {"first", "Demo", "around-after"}},
      {.method = "POST",
       .target = "/varnholt/v1/login",
       .status = 200,
       .body = "Login",
       .trace = {"first", "Login", "around-after"}},
      {.method = "DELETE",
       .target = "/varnholt/v1/is_verify2",
       .status = 200,
       .body = "IsVerify2",
       .trace = {"first", "IsVerify2", "around-after"}},
      {.method = "PUT",
       .target = "/varnholt/v1/is_verify2",
       .status = 200,
       .body = "IsVerify2",
       .trace = {"first", "IsVerify2", "around-after"}},
      {.method = "HEAD",
       .target = "/varnholt/v1/is_verify2",
       .status = 200,
       .body = "IsVerify2",
       .trace = {"first", "IsVerify2", "around-after"}},
      {.method = "TRACE",
       .target = "/varnholt/v1/is_verify2",
       .status = 200,
       .body = "IsVerify2",
       .trace = {"first", "IsVerify2", "around-after"}},
      // A method the path does not have is no match.
      {.method = "DELETE",
       .target = "/varnholt/v1/is_verify",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "POST",
       .target = "/test",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "GET",
       .target = "/nothing/here",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "GET",
       .target = "/",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      // Parameters need every segment.
      {.method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3/4",
       .status = 401,
       .body = "",
       .trace = {"first", "AuthUser", "around-after"}},
      {.method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3/4/5",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "POST",
       .target = "/varnholt/v1/auth/bean/1//3/4",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      {.method = "GET",
       .target = "/varnholt/v1/auth/bean/1/2/3/4",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
      // Trailing-slash redirects run nothing.
      {.method = "GET",
       .target = "/test/",
       .status = 301,
       .body = "",
       .trace = {},
       .location = "/test"},
      {.method = "GET",
       .target = "/test/?a=1&b",
       .status = 301,
       .body = "",
       .trace = {},
       .location = "/test?a=1&b"},
      {.method = "POST",
       .target = "/varnholt/v1/login/",
       .status = 307,
       .body = "",
       .trace = {},
       .location = "/varnholt/v1/login"},
      {.method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3/4/",
       .status = 307,
       .body = "",
       .trace = {},
       .location = "/varnholt/v1/auth/bean/1/2/3/4"},
      // Only within the method: POST has no /test.
      {.method = "POST",
       .target = "/test/",
       .status = 404,
       .body = "404 page not found",
       .trace = kGlobal404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // A new table for each case, so the trace starts empty and holds this request only.
    Table t;
    TestRequest req(tc.method, tc.target);
    req.Dispatch(t.router);
    EXPECT_EQ(req.status(), tc.status);
    EXPECT_EQ(req.body(), tc.body);
    EXPECT_EQ(*t.trace, tc.trace);
    EXPECT_EQ(req.header("Location"), tc.location);
    // Every 404 in the table is the router's default answer, whose type has no charset.
    if (tc.status == 404) {
      EXPECT_EQ(req.content_type(), "text/plain");
    }
  }
}

TEST(Router, GroupMiddlewareLetsThroughAndParamsAreRead) {
  Table t;
  // Four different values, so that a parameter bound to the wrong segment would show in the body.
  TestRequest req("POST", "/varnholt/v1/auth/bean/a1/c2/v3/r4");
  req.Header("userid", "U");
  req.Dispatch(t.router);
  EXPECT_EQ(req.status(), 200);
  EXPECT_EQ(req.body(), "BeanOp a1 c2 v3 r4");
  EXPECT_EQ(*t.trace, (Trace{"first", "AuthUser", "BeanOp", "around-after"}));
}

TEST(Router, RoutingFactsForMetrics) {
  Table t;
  TestRequest hit("POST", "/varnholt/v1/auth/bean/1/2/3/4");
  // There is no userid, so AuthUser aborts and BeanOp never runs. The route's pattern and handler
  // name are reported all the same, which means they describe the match and not how far the chain
  // got.
  hit.Dispatch(t.router);
  EXPECT_EQ(hit.context().FullPath(),
            "/varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region");
  EXPECT_EQ(hit.context().HandlerName(), "BeanOp");

  // Unmatched: the last global middleware's name, which no route carries.
  TestRequest miss("GET", "/nope");
  miss.Dispatch(t.router);
  EXPECT_EQ(miss.context().FullPath(), "");
  EXPECT_EQ(miss.context().HandlerName(), "around");
}

TEST(Router, RouteListInRegistrationOrder) {
  Table t;
  const auto& routes = t.router.Routes();
  // Four single routes (/test, login, is_verify and bean) plus the nine methods that Any
  // registers. Middlewares are not listed.
  ASSERT_EQ(routes.size(), 4u + 9u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/test");
  EXPECT_EQ(routes[0].handler, "Demo");
  const char* any[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                       "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  for (size_t i = 0; i < 9; ++i) {
    // Indexes 0 to 2 are /test, login and is_verify, so the Any routes fill 3 to 11 and bean comes
    // last at 12. Adding a route to Table before Any shifts this offset.
    EXPECT_EQ(routes[3 + i].method, any[i]);
    EXPECT_EQ(routes[3 + i].path, "/varnholt/v1/is_verify2");
  }
  EXPECT_EQ(routes.back().path, "/varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region");
  EXPECT_EQ(routes.back().handler, "BeanOp");
}

// A redirect runs no handler and a miss runs only the global middlewares, and both count as
// non-blocking. The flag therefore says nothing about whether a route exists.
TEST(Router, NonBlockingRoutesAndMisses) {
  Table t;
  EXPECT_TRUE(t.router.IsNonBlocking("GET", "/test"));
  EXPECT_FALSE(t.router.IsNonBlocking("POST", "/varnholt/v1/login"));
  EXPECT_TRUE(t.router.IsNonBlocking("GET", "/missing"));
  EXPECT_TRUE(t.router.IsNonBlocking("GET", "/test/"));
}

// The default 404 does not overwrite an answer from the chain: the middleware's 429 stands, and
// its body stays empty instead of becoming "404 page not found".
TEST(Router, MiddlewareAnsweringTheMissKeepsItsAnswer) {
  Router r;
  r.Use({"limit", [](Context& c) { c.AbortWithStatus(429); }});
  TestRequest req("GET", "/missing");
  req.Dispatch(r);
  EXPECT_EQ(req.status(), 429);
  EXPECT_EQ(req.body(), "");
}

}  // namespace
}  // namespace varnholt::http

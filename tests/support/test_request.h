// A request context without a server, for unit tests of middlewares, handlers and routes.
//
//   http::TestRequest req("POST", "/varnholt/v1/login?x=1");
//   req.Header("Content-Type", "application/json").Body(R"({"uuid":"u"})");
//   req.Dispatch(router);            // or: handler(req.context());
//   EXPECT_EQ(req.status(), 200);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/router.h"

namespace varnholt::http {

class TestRequest {
 public:
  TestRequest(std::string method, std::string target);
  ~TestRequest();
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  // Request setters; call them before context() or Dispatch.
  TestRequest& Header(std::string name, std::string value);
  TestRequest& Body(std::string body);
  TestRequest& Peer(std::string ip);  // default "192.0.2.1"

  // The context of this request (not routed: Param and FullPath are empty).
  Context& context();
  // Routes the request through `router` as the server does.
  TestRequest& Dispatch(const Router& router);

  // The answer.
  int status() const;
  bool written() const;
  const std::string& body() const;
  const std::string& content_type() const;
  std::string_view header(std::string_view name) const;  // an answer header set by SetHeader

 private:
  void Sync();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::http

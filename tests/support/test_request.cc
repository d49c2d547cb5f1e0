/*
 * Stands in for the server around a Context: setters collect the request in Impl, Sync copies it
 * into a ContextState, and a handler or router then works on the Context over that state. The
 * answer accessors read the same state, so they mean something only after a handler has run.
 */
#include "tests/support/test_request.h"

#include <deque>

#include "platform/http/context_state.h"
#include "platform/text/ascii.h"

namespace varnholt::http {

using text::EqualFold;

struct TestRequest::Impl {
  std::string method;
  std::string target;
  std::string peer = "192.0.2.1";
  std::deque<std::pair<std::string, std::string>> headers;  // stable addresses for the views
  std::string body;
  ContextState state;
  // Built from state, which must therefore be declared, and so constructed, before it.
  Context context{state};
  bool synced = false;
};

TestRequest::TestRequest(std::string method, std::string target) : impl_(std::make_unique<Impl>()) {
  impl_->method = std::move(method);
  impl_->target = std::move(target);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestRequest::~TestRequest() = default;

TestRequest& TestRequest::Header(std::string name, std::string value) {
  impl_->headers.emplace_back(std::move(name), std::move(value));
  impl_->synced = false;
  return *this;
}

TestRequest& TestRequest::Body(std::string body) {
  impl_->body = std::move(body);
  impl_->synced = false;
  return *this;
}

TestRequest& TestRequest::Peer(std::string ip) {
  impl_->peer = std::move(ip);
  impl_->synced = false;
  return *this;
}

void TestRequest::Sync() {
  // Without this, a later context() or Dispatch call would reset the state and lose the answer. A
  // setter clears the flag, so the next call starts afresh.
  if (impl_->synced) return;
  ContextState& s = impl_->state;
  s.Reset();
  s.method = impl_->method;
  s.SetTarget(impl_->target);
  for (const auto& [k, v] : impl_->headers) s.headers.emplace_back(k, v);
  s.body = impl_->body;
  s.peer_ip = impl_->peer;
  impl_->synced = true;
}

Context& TestRequest::context() {
  Sync();
  return impl_->context;
}

TestRequest& TestRequest::Dispatch(const Router& router) {
  Sync();
  router.Dispatch(impl_->context);
  return *this;
}

int TestRequest::status() const { return impl_->state.status; }
bool TestRequest::written() const { return impl_->state.written; }
const std::string& TestRequest::body() const { return impl_->state.out_body; }
const std::string& TestRequest::content_type() const { return impl_->state.content_type; }

std::string_view TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->state.out_headers) {
    // Names compare without regard to case and the first match wins; an absent header gives an
    // empty view.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace varnholt::http

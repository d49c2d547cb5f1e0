// The service's route table, built once per test binary, for tests that dispatch requests
// without a server. Header-only: the tests that use it link the router themselves.
#pragma once

#include <memory>

#include "api/router/router.h"
#include "platform/http/router.h"

namespace varnholt::testing {

inline const http::Router& RouteTable() {
  static const std::unique_ptr<http::Router> r = [] {
    auto router = std::make_unique<http::Router>(false);
    router::Build(*router);
    return router;
  }();
  return *r;
}

}  // namespace varnholt::testing

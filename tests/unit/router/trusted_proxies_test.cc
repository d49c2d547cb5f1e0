// Which address counts as the client's, by socket peer and forwarded-for header.
#include "api/router/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_request.h"

namespace varnholt::router {
namespace {

TEST(TrustedProxies, NamesTheClientOnlyThroughATrustedPeer) {
  auto proxies = TrustedProxies::Parse({"10.0.0.0/8", " fd00::/8 ", "192.0.2.7"});
  ASSERT_TRUE(proxies.ok()) << proxies.error().text;
  struct Case {
    const char* peer;
    const char* forwarded;  // nullptr: no header
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.1", "198.51.100.1", "203.0.113.1"},  // untrusted peer: header ignored
      {"10.2.3.4", nullptr, "10.2.3.4"},
      {"10.2.3.4", "198.51.100.1", "198.51.100.1"},
      // A client cannot name itself by prepending: the rightmost untrusted entry counts.
      {"10.2.3.4", "1.1.1.1, 198.51.100.1, 10.9.9.9", "198.51.100.1"},
      {"10.2.3.4", "10.1.1.1,10.2.2.2", "10.1.1.1"},  // only proxies: the first of them
      {"fd00::1", "2001:db8::5", "2001:db8::5"},
      {"192.0.2.7", "198.51.100.2", "198.51.100.2"},
      {"192.0.2.8", "198.51.100.2", "192.0.2.8"},  // a single address is a /32
      {"11.0.0.1", "198.51.100.2", "11.0.0.1"},
  };
  for (const Case& c : cases) {
    http::TestRequest req("GET", "/x");
    req.Peer(c.peer);
    if (c.forwarded != nullptr) req.Header("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(proxies->ClientAddress(req.context()), c.client) << c.peer << " / " << c.forwarded;
  }
}

TEST(TrustedProxies, RefusesEntriesThatAreNoCidr) {
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "host", ""}) {
    EXPECT_FALSE(TrustedProxies::Parse({bad}).ok()) << bad;
  }
}

}  // namespace
}  // namespace varnholt::router

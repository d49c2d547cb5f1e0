#include "platform/http/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mock_http.h"
#include "tests/support/stack.h"

namespace varnholt::httpclient {
namespace {

using testing::Behaviour;
using testing::MockHttp;
using namespace std::chrono_literals;

// A whole answer comes back with its status, headers and every byte of a body as large as the
// cap allows; the request carries method, body and headers as given, and no Expect delay.
TEST(HttpClientPost, ReadsWholeBodyAndSendsRequestAsGiven) {
  MockHttp peer;
  std::string big(Options{}.max_body, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  peer.SetDefault(Behaviour::Reply(200, big, {{"X-Peer", "mock"}}));
  std::string receipt(5000, 'r');
  std::string body = R"({"receipt-data":")" + receipt + R"("})";

  Outcome o = Post(peer.Url() + "/verifyReceipt?x=1", body,
                   {{"Content-Type", "application/json"}, {"X-Empty", ""}});

  ASSERT_TRUE(o.ok()) << o.error->text;
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.response.body, big);
  EXPECT_EQ(o.response.Header("x-peer"), "mock");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/verifyReceipt");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].HasHeader("X-Empty"));
  EXPECT_EQ(reqs[0].Header("X-Empty"), "");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

// The status is not judged: a 500 with a body is an answer like any other, as is an empty 200.
TEST(HttpClientPost, ErrorStatusStillReturnsBody) {
  MockHttp peer;
  peer.Script({Behaviour::Json(R"({"status":1})", 500), Behaviour::Reply(200, "")});
  Outcome o = Post(peer.Url() + "/a", "{}");
  ASSERT_TRUE(o.ok()) << o.error->text;
  EXPECT_EQ(o.response.status, 500);
  EXPECT_EQ(o.response.body, R"({"status":1})");

  o = Post(peer.Url() + "/a", "");
  ASSERT_TRUE(o.ok()) << o.error->text;
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.response.body, "");
  EXPECT_EQ(peer.Requests()[1].Header("Content-Length"), "0");
}

// No answer at all is a transport failure, whatever way the connection ends.
TEST(HttpClientPost, NoAnswerIsTransportFailure) {
  struct Case {
    const char* name;
    Behaviour behaviour;
  };
  for (const Case& c : {Case{"closed", Behaviour::Drop()}, Case{"reset", Behaviour::Reset()}}) {
    SCOPED_TRACE(c.name);
    MockHttp peer;
    peer.SetDefault(c.behaviour);
    Outcome o = Post(peer.Url() + "/verifyReceipt", "{}");
    EXPECT_EQ(o.failure, Failure::kTransport) << FailureName(o.failure);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->text.find(peer.Url()), std::string::npos) << o.error->text;
    EXPECT_EQ(peer.RequestCount(), 1u);
  }

  int closed_port = testing::FreePort();
  Outcome o = Post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "{}");
  EXPECT_EQ(o.failure, Failure::kTransport);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_FALSE(o.error->text.empty());

  o = Post("ftp://127.0.0.1:" + std::to_string(closed_port) + "/x", "{}");
  EXPECT_EQ(o.failure, Failure::kTransport) << "only http and https are spoken";
}

// Headers arrived, then the body stopped short of its length: a read failure, not a transport
// one (callers must not retry it).
TEST(HttpClientPost, CutBodyIsReadFailure) {
  MockHttp peer;
  peer.SetDefault(Behaviour::CutBody(200, R"({"status":)", 500));
  Outcome o = Post(peer.Url() + "/verifyReceipt", "{}");
  EXPECT_EQ(o.failure, Failure::kRead) << (o.error ? o.error->text : "");
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.response.status, 200);
  EXPECT_EQ(o.response.body, R"({"status":)");
}

// An address that is not one is refused before anything is sent.
TEST(HttpClientPost, MalformedUrlIsBuildFailure) {
  MockHttp peer;  // would see any request that slipped through
  for (std::string url : {std::string(""), std::string("not a url"), std::string("http//x"),
                          std::string("127.0.0.1:") + std::to_string(peer.Port()) + "/x",
                          std::string("http://"), std::string("http://exa mple/x")}) {
    SCOPED_TRACE(url);
    Outcome o = Post(url, "{}");
    EXPECT_EQ(o.failure, Failure::kBuild) << FailureName(o.failure);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_FALSE(o.error->text.empty());
    EXPECT_FALSE(CheckUrl(url).ok());
  }
  EXPECT_EQ(peer.RequestCount(), 0u);
  EXPECT_TRUE(CheckUrl(peer.Url() + "/verifyReceipt").ok());
}

// Header lines cannot be smuggled through a header value.
TEST(HttpClientPost, HeaderWithLineBreakIsBuildFailure) {
  MockHttp peer;
  Outcome o = Post(peer.Url(), "{}", {{"X-A", "v\r\nX-B: injected"}});
  EXPECT_EQ(o.failure, Failure::kBuild);
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// 301/302/303 turn the POST into a body-less GET; 307/308 repeat the POST with its body.
TEST(HttpClientPost, FollowsRedirectsLikeADefaultClient) {
  struct Case {
    int status;
    const char* method;
    bool keeps_body;
  };
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    MockHttp peer;
    peer.Route("/old", Behaviour::Redirect(c.status, "/new"));
    peer.Route("/new", Behaviour::Json(R"({"moved":true})"));
    Outcome o = Post(peer.Url() + "/old", "payload", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(o.ok()) << o.error->text;
    EXPECT_EQ(o.response.status, 200);
    EXPECT_EQ(o.response.body, R"({"moved":true})");
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/new");
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].body, c.keeps_body ? "payload" : "");
  }
}

// A redirect loop ends after ten hops as a transport failure, not a hang.
TEST(HttpClientPost, RedirectLoopStops) {
  MockHttp peer;
  peer.Route("/loop", Behaviour::Redirect(307, "/loop"));
  Outcome o = Post(peer.Url() + "/loop", "{}");
  EXPECT_EQ(o.failure, Failure::kTransport);
  EXPECT_EQ(peer.RequestCount(), 11u);
}

// A peer that accepts, never answers and then goes away before the deadline ends the call as a
// transport failure.
TEST(HttpClientPost, StalledPeerHoldsCallUntilConnectionCloses) {
  auto peer = std::make_unique<MockHttp>();
  peer->SetDefault(Behaviour::Stall());
  Outcome o;
  std::thread caller([&] { o = Post(peer->Url() + "/api/auth/add", "{}"); });
  ASSERT_TRUE(peer->WaitForRequests(1, 10s));
  peer.reset();  // closes the stalled connection
  caller.join();
  EXPECT_EQ(o.failure, Failure::kTransport);
}

// Many calls at once each get their own answer.
TEST(HttpClientPost, ConcurrentCalls) {
  MockHttp peer;
  peer.SetHandler(
      [](const testing::RecordedRequest& r) { return Behaviour::Reply(200, "echo:" + r.body); });
  constexpr size_t kCalls = 50;
  std::vector<Outcome> outcomes(kCalls);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCalls; ++i)
    threads.emplace_back(
        [&, i] { outcomes[i] = Post(peer.Url() + "/c", "call-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i].ok()) << i << ": " << outcomes[i].error->text;
    EXPECT_EQ(outcomes[i].response.body, "echo:call-" + std::to_string(i));
  }
  EXPECT_EQ(peer.RequestCount(), static_cast<size_t>(kCalls));
}

}  // namespace
}  // namespace varnholt::httpclient

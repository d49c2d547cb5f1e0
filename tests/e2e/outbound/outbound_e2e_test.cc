// The outbound bounds set in the configuration end a forwarded call the way a network failure
// does, and the handler gives its network-failure answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

constexpr std::chrono::seconds kLogWait{5};
constexpr char kCancel[] = "/varnholt/v1/wapi/cancel/user";
constexpr char kNetworkFailure[] =
    R"({"status":99,"code":0,"data":{"id":0,"orderNumber":""},"msg":"网络错误请重试"})";

TEST(OutboundE2E, ConfiguredBoundsAnswerAsNetworkFailures) {
  VH_REQUIRE_STACK();
  MockHttp cancel;
  ServiceConfig c;
  c.cancel_user = cancel.Url();
  c.extra_yaml = "outbound:\n  timeout: 700ms\n  max_body: 4096\n";
  RunningService svc("varnholt", c);
  ASSERT_TRUE(svc.ok()) << svc.Tail();

  struct Case {
    const char* name;
    Behaviour behaviour;
  };
  for (const Case& k :
       {Case{"never answers", Behaviour::Stall()},
        Case{"answer over max_body", Behaviour::Huge(5 << 20)},
        Case{"unannounced answer over max_body", Behaviour::Huge(5 << 20, false)}}) {
    SCOPED_TRACE(k.name);
    cancel.SetDefault(k.behaviour);
    HttpReply r = svc.Post(kCancel, R"({"data":"d"})", "application/json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kNetworkFailure);
  }
  for (const char* why : {"timed out", "answer larger than 4096 bytes"}) {
    EXPECT_TRUE(svc.proc().WaitForOutput(Stream::kStdout, why, kLogWait)) << why << svc.Tail();
  }

  // An answer within the bounds goes through.
  const std::string answer =
      std::string(R"({"status":0,"code":0,"data":{"id":7,"orderNumber":"n-)") +
      std::string(3000, 'x') + R"("},"msg":"ok"})";
  cancel.SetDefault(Behaviour::Json(answer));
  EXPECT_EQ(svc.Post(kCancel, R"({"data":"d"})", "application/json").body, answer);
}

// Past outbound.max_inflight calls to one service the next request is answered at once with the
// network-failure answer, while the held one still waits.
TEST(OutboundE2E, CapOnCallsInFlightAnswersTheNextAtOnce) {
  VH_REQUIRE_STACK();
  auto cancel = std::make_unique<MockHttp>();
  cancel->SetDefault(Behaviour::Stall());
  ServiceConfig c;
  c.cancel_user = cancel->Url();
  c.extra_yaml = "outbound:\n  timeout: 60s\n  max_inflight: 1\n";
  RunningService svc("varnholt", c);
  ASSERT_TRUE(svc.ok()) << svc.Tail();

  HttpReply held;
  std::atomic<bool> answered{false};
  std::thread first([&] {
    held = svc.Post(kCancel, R"({"data":"1"})", "application/json");
    answered = true;
  });
  ASSERT_TRUE(cancel->WaitForRequests(1, std::chrono::seconds(10))) << svc.Tail();
  EXPECT_EQ(svc.Post(kCancel, R"({"data":"2"})", "application/json").body, kNetworkFailure);
  EXPECT_EQ(cancel->RequestCount(), 1u);
  EXPECT_FALSE(answered) << "the held request was answered early";
  EXPECT_TRUE(svc.proc().WaitForOutput(Stream::kStdout, "in flight already", kLogWait))
      << svc.Tail();

  cancel.reset();  // the held call loses its connection and is answered
  first.join();
  EXPECT_EQ(held.body, kNetworkFailure);
}

}  // namespace
}  // namespace varnholt::testing

// scripts/run as `make run` starts it (on free ports, with a run directory of its own): the
// mock peers stand in for the outside services, so every route of the README's session
// succeeds, and a stop ends the service and the peers together.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HttpGet;
using testing::HttpPost;

// Drives one whole session over HTTP against a service and mock peers started by the run script.
// SetUp launches the script on two free ports and waits for the service; TearDown sends SIGTERM
// and checks that the peers' port is closed too. The steps of the test build on each other: the
// openid and token from the login go into the headers of the later wallet calls, each order's id
// is used to settle it, and the final balance adds up what went before, so their order matters.
// Replies are read through two helpers that turn failures into empty values, which then fail the
// comparisons.
const std::string kSource = VH_SOURCE_DIR;

// A failed request and a body that is not JSON both give a null value, from which Text reads "".
// The error_code overload keeps a bad body from throwing out of the test. The HTTP status is not
// looked at.
json::value Body(const Result<testing::HttpReply>& r) {
  if (!r.ok()) return json::value();
  boost::system::error_code ec;
  json::value v = json::parse(r->body, ec);
  return ec ? json::value() : v;
}

// Follows the keys down through nested objects and returns "" as soon as one is missing. Strings
// come back without quotes and integers as digits, so {"data":{"bean":100}} with the path data,
// bean gives "100", as would a bean of "100".
std::string Text(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* at = &v;
  for (const char* k : path) {
    if (!at->is_object() || !at->as_object().contains(k)) return "";
    at = &at->as_object().at(k);
  }
  if (at->is_string()) return std::string(at->as_string());
  if (at->is_int64()) return std::to_string(at->as_int64());
  return json::serialize(*at);
}

class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_REQUIRE_STACK();
    if (testing::FindOnPath("python3").empty())
      GTEST_SKIP() << "python3 is not installed (scripts/install-deps)";
    const testing::StackSettings s = testing::StackFromEnv();
    testing::Served served = testing::ServeOnFreePort(
        [&](int port) -> std::unique_ptr<testing::Process> {
          do {
            mock_port_ = testing::FreePort();
          } while (mock_port_ == port);
          auto p = testing::Process::Start(
              {.program = kSource + "/scripts/run",
               .args = {testing::BuiltProgram("varnholt")},
               .env = {{"VARNHOLT_RUN_DIR", dir_.Path()},
                       {"VARNHOLT_PORT", std::to_string(port)},
                       {"VARNHOLT_MOCK_PEERS", std::nullopt},
                       {"VARNHOLT_MOCK_PEERS_PORT", std::to_string(mock_port_)},
                       {"VARNHOLT_MYSQL_PORT", std::to_string(s.MysqlPort())},
                       {"VARNHOLT_REDIS_PORT", std::to_string(s.RedisPort())},
                       {"VARNHOLT_HTTP_MODE", "release"}}});
          EXPECT_TRUE(p.ok()) << p.error().text;
          return p.ok() ? std::move(*p) : nullptr;
        },
        30s);
    port_ = served.port;
    run_ = std::move(served.proc);
    ASSERT_TRUE(run_);
    ASSERT_TRUE(served.serving) << run_->Stderr();
  }

  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, and then there may be no process to
    // stop.
    if (!run_) return;
    ASSERT_TRUE(run_->Signal(SIGTERM).ok());
    const testing::ExitInfo e = run_->Wait(30s);
    EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << run_->Stderr();
    EXPECT_FALSE(testing::TcpReachable("127.0.0.1:" + std::to_string(mock_port_), 200ms))
        << "the mock peers outlived the run";
  }

  // For the routes that carry these path segments: "/varnholt/v1/auth/bean" becomes
  // "/varnholt/v1/auth/bean/1001/1/1.0.0/cn". Login, verification and cancellation are called
  // without them.
  std::string Url(const std::string& route) const { return route + "/1001/1/1.0.0/cn"; }

  // Declared before run_ and so destroyed after it, which keeps the run directory in place until
  // the process handle is released.
  testing::TempDir dir_;
  int port_ = 0;
  int mock_port_ = 0;
  std::unique_ptr<testing::Process> run_;
};

TEST_F(LocalRun, EveryRouteSucceedsAgainstTheMockPeers) {
  const std::string config = dir_.File("config.yaml");
  ASSERT_TRUE(fs::exists(config));
  const std::string appstore = "http://127.0.0.1:" + std::to_string(mock_port_) + "/verifyReceipt";

  // Login, then the wallet.
  const std::string uuid =
      "local-run-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  json::value login = Body(HttpPost(port_, "/varnholt/v1/login", "uuid=" + uuid + "&nickname=alice",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}}));
  const std::string openid = Text(login, {"data", "openid"});
  const std::string token = Text(login, {"data", "token"});
  ASSERT_EQ(openid.size(), 32u) << json::serialize(login);
  const testing::HeaderList caller = {
      {"userid", openid}, {"token", token}, {"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(Text(Body(HttpPost(port_, Url("/varnholt/v1/auth/bean"), "bean=100", caller)),
                 {"data", "bean"}),
            "100");

  auto order = [&](int beans) {
    return Text(
        Body(HttpPost(port_, Url("/varnholt/v1/auth/order"),
                      "bean=" + std::to_string(beans) + "&url=" + testing::FormEscape(appstore),
                      caller)),
        {"data", "orderid"});
  };
  auto settle = [&](testing::HeaderList extra) {
    testing::HeaderList h = caller;
    h.insert(h.end(), extra.begin(), extra.end());
    return HttpPost(port_, Url("/varnholt/v1/auth/payback/appstore"), "", h);
  };

  // Settled with plain headers; a second settlement of the same order is refused.
  const std::string first = order(60);
  ASSERT_EQ(first.size(), 24u);
  auto paid = settle({{"orderid", first}, {"receipt", "sandbox-ok"}});
  ASSERT_TRUE(paid.ok()) << paid.error().text;
  EXPECT_EQ(paid->body, R"({"status":0,"msg":"done","data":{"bean":60}})");
  EXPECT_EQ(Text(Body(settle({{"orderid", first}, {"receipt", "sandbox-ok"}})), {"status"}), "99");

  // Settled through the Data envelope that scripts/data-envelope builds from run/config.yaml,
  // with a receipt whose transaction id is fixed (and so settles one order only).
  const std::string once = "sandbox-ok-" + uuid;
  const std::string second = order(30);
  auto seal = testing::Process::Start(
      {.program = kSource + "/scripts/data-envelope",
       .args = {"--config", config, "orderid=" + second, "receipt=" + once}});
  ASSERT_TRUE(seal.ok());
  ASSERT_TRUE((*seal)->Wait(30s).Exited(0)) << (*seal)->Stderr();
  std::string envelope = (*seal)->Stdout();
  while (!envelope.empty() && envelope.back() == '\n') envelope.pop_back();
  auto sealed = settle({{"Data", envelope}});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->body, R"({"status":0,"msg":"done","data":{"bean":30}})");

  // The App Store refusing a receipt, or a transaction offered again, settles nothing.
  const std::string third = order(10);
  EXPECT_EQ(Text(Body(settle({{"orderid", third}, {"receipt", "sandbox-refused"}})), {"status"}),
            "99");
  EXPECT_EQ(Text(Body(settle({{"orderid", third}, {"receipt", once}})), {"status"}), "99");
  EXPECT_EQ(Text(Body(HttpPost(port_, Url("/varnholt/v1/auth/bean"), "bean=0", caller)),
                 {"data", "bean"}),
            "190");

  // A StoreKit 2 signed transaction, verified by the service against the run's test root, and
  // a bare transaction id that the mock Server API knows in its sandbox only.
  const std::string digits = std::to_string(
      std::chrono::system_clock::now().time_since_epoch().count() % 1000000000000000);
  auto signed_tx =
      testing::Process::Start({.program = kSource + "/scripts/test-pki",
                               .args = {"transaction", dir_.File("mock-pki"), "1" + digits}});
  ASSERT_TRUE(signed_tx.ok());
  ASSERT_TRUE((*signed_tx)->Wait(30s).Exited(0)) << (*signed_tx)->Stderr();
  std::string jws = (*signed_tx)->Stdout();
  while (!jws.empty() && jws.back() == '\n') jws.pop_back();
  const std::string fourth = order(5);
  auto by_jws = settle({{"orderid", fourth}, {"receipt", jws}});
  ASSERT_TRUE(by_jws.ok());
  EXPECT_EQ(by_jws->body, R"({"status":0,"msg":"done","data":{"bean":5}})") << run_->Stderr();

  // Apple refunds that purchase: scripts/appstore-notify signs the notification with the run's
  // test PKI; the beans come off, the same notification again changes nothing, and the
  // refund's reversal gives them back.
  auto notify = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--url", "http://127.0.0.1:" + std::to_string(port_), "--pki",
                           dir_.File("mock-pki")});
    auto p =
        testing::Process::Start({.program = kSource + "/scripts/appstore-notify", .args = all});
    if (!p.ok()) return std::string("<not started>");
    if (!(*p)->Wait(30s).Exited(0)) return "<failed: " + (*p)->Stdout() + (*p)->Stderr() + ">";
    return (*p)->Stdout();
  };
  const std::string refund_uuid = "refund-1" + digits;
  const std::string refunded = R"(200 {"status":0,"msg":"done","data":{"outcome":"refunded"}})";
  EXPECT_EQ(notify({"REFUND", "1" + digits, "--uuid", refund_uuid}), refunded + "\n");
  EXPECT_EQ(notify({"REFUND", "1" + digits, "--uuid", refund_uuid}),
            R"(200 {"status":0,"msg":"done","data":{"outcome":"duplicate"}})"
            "\n");
  EXPECT_EQ(Text(Body(HttpPost(port_, Url("/varnholt/v1/auth/bean"), "bean=0", caller)),
                 {"data", "bean"}),
            "190");
  EXPECT_EQ(notify({"REFUND_REVERSED", "1" + digits}),
            R"(200 {"status":0,"msg":"done","data":{"outcome":"refund_reversed"}})"
            "\n");
  const std::string fifth = order(7);
  auto by_id = settle({{"orderid", fifth}, {"receipt", "2" + digits}});
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->body, R"({"status":0,"msg":"done","data":{"bean":7}})") << run_->Stderr();
  EXPECT_EQ(Text(Body(settle({{"orderid", order(9)}, {"receipt", "9" + digits}})), {"status"}),
            "99");
  EXPECT_EQ(Text(Body(HttpPost(port_, Url("/varnholt/v1/auth/bean"), "bean=0", caller)),
                 {"data", "bean"}),
            "202");

  // Real-name verification through verify_base, then its record.
  const std::string user_id = std::to_string(
      100000 + std::chrono::system_clock::now().time_since_epoch().count() % 1000000000);
  const std::string ids = "app_id=2001&channel_id=7&user_id=" + user_id;
  const std::string verify = "/varnholt/v1/verify?platform=ios&" + ids +
                             "&user_name=%E5%BC%A0%E4%B8%89&reg_time=2024-06-01";
  auto ok = HttpGet(port_, verify + "&user_id_num=110101199001011234");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, R"({"msg":"认证成功","status":0,"auth_status":0})");
  EXPECT_EQ(Text(Body(HttpGet(port_, verify + "&user_id_num=110101199001011234")), {"auth_status"}),
            "3");
  auto recorded = HttpGet(port_, "/varnholt/v1/is_verify2?" + ids);
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(recorded->body, R"({"msg":"done","status":0,"auth_status":0})");
  auto mismatch = HttpGet(port_, verify + "&user_id_num=110101199001010000");
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(mismatch->body, R"({"msg":"姓名与身份证号不一致","status":0,"auth_status":1})");

  // Account cancellation through cancel_user.
  auto cancel =
      HttpPost(port_, "/varnholt/v1/wapi/cancel/user",
               R"({"data":"opaque","identityName":"张三","identityNumber":"110101199001011234"})",
               {{"Content-Type", "application/json"}});
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(
      cancel->body,
      R"({"status":0,"code":200,"data":{"id":42,"orderNumber":"C20240601000042"},"msg":"success"})");
}

}  // namespace
}  // namespace varnholt

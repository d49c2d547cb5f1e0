// What a hostile client or outside service can make the built program write: no forged line, no
// terminal escape, no token or identity value in clear, no huge line, in both run modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kVerifyPortA = 18181;  // compiled into varnholt-mock-a
constexpr auto kRequestTimeout = 5s;
constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kJson[] = "application/json";
constexpr char kIdNumber[] = "110101199003071234";
constexpr char kRealName[] = "王小明";

// Values that try to start a line of their own in each log layout, or to drive a terminal.
// Every one carries "FORGED"; the benign one has no control character at all.
struct Payload {
  const char* name;
  std::string value;
};
const std::vector<Payload> kForged = {
    {"bare newline", "v\nFORGED-LINE"},
    {"plain line", "v\n1999/01/01 00:00:00 FORGED plain"},
    {"stdout line", "v\n1999/01/01 00:00:00.5      [ERR] varnholt/internal/data.Verify(1): FORGED"},
    {"json line", "v\r\n{\"level\":\"error\",\"ts\":0,\"caller\":\"x/y.cc:1\",\"msg\":\"FORGED\"}"},
    {"text line", "v\n1999-01-01T00:00:00.000Z\tERROR\tx/y.cc:1\tFORGED"},
    {"ansi", "v\x1b[2J\x1b[1;31mFORGED\x1b[0m\x1b]0;FORGED\x07"},
    {"c1 and del",
     "v\xc2\x9b"
     "2JFORGED\x7f"},
    {"line separators",
     "v\xe2\x80\xa8"
     "FORGED\xe2\x80\xa9"
     "FORGED"},
};
const Payload kBenign = {"benign", "v-plain-FORGED"};

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : Bytes(s)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The text of a JSON string member of a flat answer ("" when absent).
std::string Member(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return body.substr(at, body.find('"', at) - at);
}

size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Lines of a stream that a value forged, or bytes a terminal would obey.
std::vector<std::string> ForgedLines(const std::string& stream) {
  std::vector<std::string> bad;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find('\n', pos);
    if (end == std::string::npos) end = stream.size();
    std::string line = stream.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("FORGED", 0) == 0 || line.rfind("1999", 0) == 0 ||
        line.rfind("{\"level\":\"error\",\"ts\":0,", 0) == 0 ||
        line.find_first_of(std::string("\x1b\r\x07\x7f", 4)) != std::string::npos ||
        line.find("\xc2\x9b") != std::string::npos ||
        line.find("\xe2\x80\xa8") != std::string::npos ||
        line.find("\xe2\x80\xa9") != std::string::npos) {
      bad.push_back(line);
    }
  }
  return bad;
}

class HostileE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VH_REQUIRE_STACK();
    start_ = std::chrono::steady_clock::now();
    ServiceConfig c;
    c.mode = GetParam();  // the program logger's layout follows the run mode here
    c.run_mode = GetParam();
    c.cancel_user = cancel_.Url();
    c.appstore_sandbox_url = appstore_.Url() + "/verifyReceipt";
    svc_ = std::make_unique<RunningService>("varnholt-mock-a", c);
    ASSERT_TRUE(svc_->ok()) << svc_->Tail();
  }
  void TearDown() override {
    if (IsSkipped()) return;  // no stack: start_ was never set
    EXPECT_LT(std::chrono::steady_clock::now() - start_, 150s) << "too slow to be trusted";
  }

  HttpReply Send(std::string_view method, const std::string& target, std::string_view body = {},
                 HeaderList headers = {}) {
    auto r = HttpRequest(svc_->port(), method, target, body, headers, kRequestTimeout);
    EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().text);
    return r.ok() ? *r : HttpReply{};
  }

  // Waits until neither stream has grown for a moment (at most 5 s).
  void Settle() {
    size_t last = 0;
    auto stable_since = std::chrono::steady_clock::now();
    const auto give_up = stable_since + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      size_t now = svc_->proc().Stdout().size() + svc_->proc().Stderr().size();
      if (now != last) {
        last = now;
        stable_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stable_since > 300ms) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Every route with `v` in every field it logs; outside services answer with `v` too.
  void EveryRoute(const std::string& v) {
    const std::string e = FormEscape(v);
    verify_.ServeHtml("<html>" + v + "</html>");
    cancel_.ServeHtml(v);
    appstore_.ServeHtml(v);

    Send("GET", "/test?x=" + e);
    Send("GET", "/nothere?x=" + e);
    auto login = Send("POST", "/varnholt/v1/login", "uuid=" + e + "&nickname=" + e,
                      {{"Content-Type", kForm}});
    const std::string token = Member(login.body, "token");
    const std::string openid = Member(login.body, "openid");
    EXPECT_EQ(token.size(), 32u) << login.body;
    const std::string who = "userid=" + openid + "&token=" + token;
    Send("POST", "/varnholt/v1/auth/bean/1/2/3/4", who + "&bean=1&uuid=" + e + "&url=" + e,
         {{"Content-Type", kForm}});
    auto order = Send("POST", "/varnholt/v1/auth/order/1/2/3/4",
                      "{\"userid\":\"" + openid + "\",\"token\":\"" + token +
                          "\",\"bean\":1,\"uuid\":" + JsonText(v) + ",\"nickname\":" + JsonText(v) +
                          ",\"url\":" + JsonText(v) + ",\"orderid\":" + JsonText(v) + "}",
                      {{"Content-Type", kJson}});
    const std::string orderid = Member(order.body, "orderid");
    EXPECT_FALSE(orderid.empty()) << order.body;
    const std::string payback = "/varnholt/v1/auth/payback/appstore/1/2/3/4";
    Send("POST", payback, who + "&orderid=" + orderid + "&receipt=" + e, {{"Content-Type", kForm}});
    Send("POST", payback, who + "&orderid=" + e + "&receipt=" + e, {{"Content-Type", kForm}});
    Send("GET", "/varnholt/v1/verify?platform=" + e + "&app_id=" + e + "&channel_id=" + e +
                    "&user_id=1&openid=" + e + "&user_name=" + e + "&user_id_num=" + e +
                    "&reg_time=" + e);
    Send("POST", "/varnholt/v1/is_verify", "user_id=" + e, {{"Content-Type", kForm}});
    Send("GET", "/varnholt/v1/is_verify2?app_id=" + e + "&channel_id=" + e + "&user_id=" + e);
    Send("POST", "/varnholt/v1/wapi/cancel/user",
         "{\"data\":" + JsonText(v) + ",\"identityName\":" + JsonText(v) +
             ",\"identityNumber\":" + JsonText(v) + "}",
         {{"Content-Type", kJson}});
    Settle();
  }

  std::chrono::steady_clock::time_point start_;
  MockHttp verify_{kVerifyPortA};
  MockHttp cancel_;
  MockHttp appstore_;
  std::unique_ptr<RunningService> svc_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// A forged value writes exactly as many lines as a plain one, none of them forged.
TEST_P(HostileE2E, ForgedValuesInEveryFieldOfEveryRouteStayInsideTheirLine) {
  struct Delta {
    size_t out, err;
  };
  auto run = [&](const Payload& p) {
    Settle();
    const size_t out0 = Lines(svc_->proc().Stdout()), err0 = Lines(svc_->proc().Stderr());
    EveryRoute(p.value + "-" + std::to_string(rng_()));
    return Delta{Lines(svc_->proc().Stdout()) - out0, Lines(svc_->proc().Stderr()) - err0};
  };
  // Lines written once, at a route's first use (connections opened on a loop, a slow first
  // statement), belong to no payload: a first round warms every route up.
  run(kBenign);
  const Delta benign = run(kBenign);
  EXPECT_GT(benign.out, 0u);
  EXPECT_GT(benign.err, 0u);
  for (const Payload& p : kForged) {
    SCOPED_TRACE(p.name);
    const Delta d = run(p);
    EXPECT_EQ(d.out, benign.out);
    EXPECT_EQ(d.err, benign.err);
  }
  for (const std::string& line : ForgedLines(svc_->proc().Stdout())) {
    ADD_FAILURE() << "stdout: " << line;
  }
  for (const std::string& line : ForgedLines(svc_->proc().Stderr())) {
    ADD_FAILURE() << "stderr: " << line;
  }
  // The values are there, escaped.
  EXPECT_NE(svc_->Output().find("FORGED"), std::string::npos);
  EXPECT_NE(svc_->Output().find("\\x1b[1;31mFORGED"), std::string::npos) << svc_->Tail();
}

// Tokens, identity numbers and real names in every place a client can put them.
TEST_P(HostileE2E, TokensAndIdentityValuesNeverReachAStream) {
  const std::string uuid = "hostile-" + std::to_string(rng_());
  auto login =
      Send("POST", "/varnholt/v1/login", "uuid=" + uuid + "&nickname=n", {{"Content-Type", kForm}});
  const std::string token = Member(login.body, "token");
  const std::string openid = Member(login.body, "openid");
  ASSERT_EQ(token.size(), 32u) << login.body;
  verify_.ServeJson(R"({"msg":"","status":1,"auth_status":1})");
  cancel_.ServeJson(R"({"status":0,"code":200,"data":{"id":1,"orderNumber":"N"},"msg":"ok"})");
  appstore_.ServeJson(R"({"status":21002})");

  const std::string who = "userid=" + openid + "&token=" + token;
  Send("POST", "/varnholt/v1/auth/bean/1/2/3/4?" + who, "bean=1", {{"Content-Type", kForm}});
  Send("POST", "/varnholt/v1/auth/bean/1/2/3/4", who + "&bean=1", {{"Content-Type", kForm}});
  auto order =
      Send("POST", "/varnholt/v1/auth/order/1/2/3/4?token=" + token,
           "{\"userid\":\"" + openid + "\",\"token\":\"" + token + "\",\"bean\":1,\"url\":\"u\"}",
           {{"Content-Type", kJson}});
  Send("POST", "/varnholt/v1/auth/payback/appstore/1/2/3/4?token=" + token, "receipt=r",
       {{"Content-Type", kForm},
        {"userid", openid},
        {"token", token},
        {"orderid", Member(order.body, "orderid")}});
  const std::string identity =
      "user_name=" + FormEscape(kRealName) + "&user_id_num=" + kIdNumber + "&token=" + token;
  Send("GET", "/varnholt/v1/verify?platform=ios&app_id=55&channel_id=7&user_id=9&" + identity);
  Send("POST", "/varnholt/v1/verify", "platform=ios&app_id=55&" + identity,
       {{"Content-Type", kForm}});
  Send("POST", "/varnholt/v1/verify?" + identity,
       std::string("{\"app_id\":\"55\",\"user_name\":\"") + kRealName + "\",\"user_id_num\":\"" +
           kIdNumber + "\"}",
       {{"Content-Type", kJson}});
  const std::string cancel_identity =
      "identityName=" + FormEscape(kRealName) + "&identityNumber=" + kIdNumber + "&token=" + token;
  Send("GET", "/varnholt/v1/wapi/cancel/user?data=d&" + cancel_identity);
  Send("POST", "/varnholt/v1/wapi/cancel/user", "data=d&" + cancel_identity,
       {{"Content-Type", kForm}});
  Send("POST", "/varnholt/v1/wapi/cancel/user?" + cancel_identity,
       std::string("{\"data\":\"d\",\"identityName\":\"") + kRealName + "\",\"identityNumber\":\"" +
           kIdNumber + "\"}",
       {{"Content-Type", kJson}});
  Settle();

  const std::string out = svc_->Output();
  for (const std::string& secret :
       {token, token.substr(4), std::string(kIdNumber), std::string(kIdNumber).substr(0, 14),
        std::string(kRealName), FormEscape(kRealName), std::string("\xE5\xB0\x8F\xE6\x98\x8E")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << svc_->Tail();
  }
  EXPECT_NE(out.find("****1234"), std::string::npos) << svc_->Tail();
  EXPECT_NE(out.find(token.substr(0, 4) + "****"), std::string::npos) << svc_->Tail();
  if (GetParam() == "debug") {
    // The access log keeps the query's shape with the values masked.
    EXPECT_NE(
        out.find("user_name=%E7%8E%8B**&user_id_num=****1234&token=" + token.substr(0, 4) + "****"),
        std::string::npos)
        << svc_->Tail();
  }
}

INSTANTIATE_TEST_SUITE_P(RunModes, HostileE2E, ::testing::Values("debug", "release"),
                         [](const auto& p) { return p.param; });

// Outside answers of 5 MB that are not what was expected: logged as a 512-byte prefix and the
// length, never whole.
TEST(HostileAnswersE2E, HugeOutsideAnswersAreCutInTheLogs) {
  VH_REQUIRE_STACK();
  constexpr size_t kHuge = 5u << 20;
  const std::string huge(kHuge, 'z');
  MockHttp verify(kVerifyPortA), cancel, appstore;
  verify.ServeHtml(huge);
  cancel.ServeHtml(huge);
  appstore.ServeHtml(huge);
  ServiceConfig c;
  c.cancel_user = cancel.Url();
  c.appstore_sandbox_url = appstore.Url() + "/verifyReceipt";
  // Above the default answer size cap (1 MiB), which would end these calls before any log line.
  c.extra_yaml = "outbound:\n  max_body: 8388608\n";
  RunningService svc("varnholt-mock-a", c);
  ASSERT_TRUE(svc.ok()) << svc.Tail();

  auto login = svc.Post("/varnholt/v1/login",
                        "uuid=huge-" + std::to_string(std::random_device{}()) + "&nickname=n");
  const std::string who =
      "userid=" + Member(login.body, "openid") + "&token=" + Member(login.body, "token");
  auto order = svc.Post("/varnholt/v1/auth/order/1/2/3/4", who + "&bean=1&url=u");
  svc.Post("/varnholt/v1/auth/payback/appstore/1/2/3/4",
           who + "&orderid=" + Member(order.body, "orderid") + "&receipt=r");
  svc.Get("/varnholt/v1/verify?app_id=55&user_id=9");
  svc.Get("/varnholt/v1/wapi/cancel/user?data=d");

  const std::string prefix(512, 'z');
  const std::string note = "...(" + std::to_string(kHuge) + " bytes)";
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += (i ? " 122" : "122");
  const std::string wants[] = {
      "receipt:" + prefix + note + "\n",                      // the App Store's answer
      " | " + prefix + note + "\n",                           // line A of real-name verification
      "cancel user &{d  ****} [" + bytes + "]" + note + " ",  // the cancellation answer's bytes
  };
  for (const auto& want : wants) {
    EXPECT_TRUE(svc.proc().WaitForOutput(Stream::kStdout, want, 5s)) << want.substr(0, 80) << "\n"
                                                                     << svc.Tail();
  }
  EXPECT_LT(svc.proc().Stdout().size() + svc.proc().Stderr().size(), 64u << 10);
}

// A burst of large outside answers holds no more than the answer cap while it lasts, and the
// memory comes back once it is over.
TEST(HostileAnswersE2E, BurstOfLargeAnswersIsBoundedAndGivenBack) {
  VH_REQUIRE_STACK();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not measured under AddressSanitizer";
#endif
  constexpr int kCalls = 250;  // under outbound.max_inflight
  MockHttp verify(kVerifyPortA);
  verify.ServeHtml(std::string(1'000'000, 'z'));
  ServiceConfig c;
  c.extra_yaml = "outbound:\n  max_inflight_bytes: 33554432\n";  // 32 MiB
  RunningService svc("varnholt-mock-a", c);
  ASSERT_TRUE(svc.ok()) << svc.Tail();
  const pid_t pid = svc.proc().Pid();
  for (int i = 0; i < 5; ++i) svc.Get("/varnholt/v1/verify?app_id=55&user_id=1");
  std::this_thread::sleep_for(300ms);
  const long baseline = ResidentKiB(pid);
  ASSERT_GT(baseline, 0);

  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      long now = ResidentKiB(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCalls; ++i) {
    clients.emplace_back([&, i] {
      auto r = HttpGet(svc.port(), "/varnholt/v1/verify?app_id=55&user_id=" + std::to_string(i));
      if (r.ok() && r->status == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  watch.join();
  long after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentKiB(pid);
    if (after < baseline + 16 * 1024) break;
  }
  std::printf("RSS KiB: baseline %ld, during %d answers of 1 MB %ld, after %ld\n", baseline, kCalls,
              peak.load(), after);
  EXPECT_EQ(answered, kCalls);
  EXPECT_LT(peak, baseline + 128 * 1024);
  EXPECT_LT(after, baseline + 32 * 1024);
}

}  // namespace
}  // namespace varnholt::testing

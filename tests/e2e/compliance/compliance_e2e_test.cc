// Real-name verification, status queries and cancellation through both built programs, with
// the outside services played by local mocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"
#include "tests/support/test_db.h"

namespace varnholt::testing {
namespace {

using namespace std::chrono_literals;

// The test config has no setting for this address, so the mock must listen on exactly this port;
// only the cancellation address is configurable here.
constexpr int kVerifyPortA = 18181;  // compiled into varnholt-mock-a
constexpr int kVerifyPortB = 18182;  // compiled into varnholt-mock-b
// The last four digits matter: the expected log lines spell the masked form as ****1234, so a
// change here must be made there too.
constexpr char kIdNumber[] = "110101199003071234";
// Logs keep the first character and star the rest, which is why the expected lines below contain
// 王**.
constexpr char kRealName[] = "王小明";

// A user id no earlier run has used.
int64_t FreshUserId() {
  // Seeded once per process. The remainder runs from 0 to 7,999,999,999, so ids run from
  // 1,000,000,000 to 8,999,999,999: ten digits, and often too large for 32 bits. Uniqueness rests
  // on chance; nothing checks the database for the id.
  static std::mt19937_64 rng(std::random_device{}());
  return 1'000'000'000 + static_cast<int64_t>(rng() % 8'000'000'000LL);
}

ServiceConfig Cancelling(const std::string& cancel_user) {
  ServiceConfig c;
  c.cancel_user = cancel_user;
  return c;
}

// The app id and the name are escaped because the name is not ASCII; channel_id goes in as given.
// Its default of 7 is the channel the auth_user queries below look for.
std::string VerifyForm(const std::string& app_id, int64_t user_id,
                       const std::string& channel_id = "7") {
  return "platform=ios&app_id=" + FormEscape(app_id) + "&channel_id=" + channel_id +
         "&user_id=" + std::to_string(user_id) + "&openid=o1&user_name=" + FormEscape(kRealName) +
         "&user_id_num=" + kIdNumber + "&reg_time=2024-01-02";
}

class ComplianceE2E : public ::testing::Test {
 protected:
  // Placed in SetUp so that it runs ahead of each test body, before a mock or program is started.
  void SetUp() override { VH_REQUIRE_STACK(); }
};

// Sends the same kinds of app id to both programs and checks where the result is stored. 33 counts
// as self-hosted in both, 1001 only in program A, so the same request for 1001 marks the user in A
// but adds an auth_user row in B.
TEST_F(ComplianceE2E, SelfHostedIdsDifferBetweenThePrograms) {
  // Declared before the services, so the mocks are already there when the programs start and are
  // destroyed after them.
  MockHttp verify_a(kVerifyPortA), verify_b(kVerifyPortB), cancel;
  // The surplus key must not reach the client: the answer expected from both programs below has
  // only the three known keys.
  verify_a.ServeJson(R"({"msg":"ok","status":0,"auth_status":0,"extra":1})");
  verify_b.ServeJson(R"({"msg":"ok","status":0,"auth_status":0})");
  RunningService a("varnholt-mock-a", Cancelling(cancel.Url()));
  ASSERT_TRUE(a.ok()) << a.Tail();
  RunningService b("varnholt-mock-b", Cancelling(cancel.Url()));
  ASSERT_TRUE(b.ok()) << b.Tail();
  TestDb db;

  struct Case {
    RunningService* svc;
    std::string app_id;
    bool marks_user;            // else an auth_user row
    std::string stored_app_id;  // for the auth_user row
  };
  // The self-hosted check compares text while storage holds a number: 033 is not taken for 33, yet
  // its row stores 33, and abc is stored as 0. Keep the order, since the log checks below pick
  // user ids by position.
  std::vector<Case> cases = {
      {.svc = &a, .app_id = "33", .marks_user = true, .stored_app_id = ""},
      {.svc = &b, .app_id = "33", .marks_user = true, .stored_app_id = ""},
      {.svc = &a, .app_id = "1001", .marks_user = true, .stored_app_id = ""},
      {.svc = &b, .app_id = "1001", .marks_user = false, .stored_app_id = "1001"},
      {.svc = &a, .app_id = "033", .marks_user = false, .stored_app_id = "33"},
      {.svc = &b, .app_id = "abc", .marks_user = false, .stored_app_id = "0"},
  };
  std::vector<int64_t> uids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    int64_t uid = FreshUserId();
    uids.push_back(uid);
    auto r = c.svc->Post("/varnholt/v1/verify", VerifyForm(c.app_id, uid));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"msg":"ok","status":0,"auth_status":0})");
    std::string uid_text = std::to_string(uid);
    // The user row is keyed by the user id written as text, not by the openid=o1 that the form
    // sends.
    std::string is_auth = db.Scalar("SELECT is_auth FROM user WHERE openid='" + uid_text + "'");
    std::string rows =
        db.Scalar("SELECT COUNT(*) FROM auth_user WHERE user_id=" + uid_text + " AND channel_id=7");
    auto iv = c.svc->Get("/varnholt/v1/is_verify?user_id=" + uid_text);
    // The leading zeros are deliberate input: 007 has to find the row stored under channel 7.
    auto iv2 = c.svc->Post("/varnholt/v1/is_verify2",
                           "app_id=" + c.app_id + "&channel_id=007&user_id=" + uid_text);
    // The two queries read different records. A marked user is verified for is_verify but gets
    // auth_status 2 from is_verify2, which finds no auth_user row; in the other branch the results
    // are reversed.
    if (c.marks_user) {
      EXPECT_EQ(is_auth, "1");
      // The id is fresh, so verification itself created this row, and it does not copy the
      // submitted real name into the nickname.
      EXPECT_EQ(db.Scalar("SELECT nickname FROM user WHERE openid='" + uid_text + "'"), "");
      EXPECT_EQ(rows, "0");
      EXPECT_EQ(iv.body, R"({"status":0,"msg":"done","data":{"is_auth":true}})");
      EXPECT_EQ(iv2.body, R"({"msg":"","status":0,"auth_status":2})");
    } else {
      EXPECT_EQ(is_auth, "<none>");
      EXPECT_EQ(rows, "1");
      EXPECT_EQ(db.Scalar("SELECT app_id FROM auth_user WHERE user_id=" + uid_text),
                c.stored_app_id);
      EXPECT_EQ(iv.body, R"({"status":0,"msg":"done","data":{"is_auth":false}})");
      EXPECT_EQ(iv2.body, R"({"msg":"done","status":0,"auth_status":0})");
      // Asked again: the outside service first, then the local record answers.
      auto again = c.svc->Post("/varnholt/v1/verify", VerifyForm(c.app_id, uid));
      // The mock still reports success, so auth_status 3 can only come from the row stored by the
      // first call.
      EXPECT_EQ(again.body, R"({"msg":"已经认证过","status":0,"auth_status":3})");
    }
  }

  // What the outside service received: all eight keys in order, user_id a number.
  auto seen = verify_a.Requests();
  // Stops here if nothing arrived, because the checks below index the first request, which is the
  // one for app id 33 from program A.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/auth/add");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // The match ends before the user_id value, which differs on each run.
  EXPECT_NE(seen[0].body.find(R"({"platform":"ios","app_id":"33","channel_id":"7","user_id":)"),
            std::string::npos)
      << seen[0].body;
  EXPECT_NE(seen[0].body.find(std::string(R"("user_id_num":")") + kIdNumber), std::string::npos);

  // Identity data never reaches the logs in full, though program A writes its diagnostics.
  for (RunningService* s : {&a, &b}) {
    std::string out = s->Output();
    EXPECT_EQ(out.find(kIdNumber), std::string::npos);
    EXPECT_EQ(out.find(kRealName), std::string::npos);
    // The masked number must be present; otherwise the two absence checks would also pass for a
    // program that logged nothing.
    EXPECT_NE(out.find("****1234"), std::string::npos);
  }
  // Program A's diagnostic lines C and D, for a self-hosted and for another app.
  auto line_c = [](const std::string& app_id, int64_t uid) {
    std::string u = std::to_string(uid);
    // For app 33 and user 1234567890 this gives "req &{ios 33 7 1234567890 o1 王** ****1234
    // 2024-01-02} | &{0  1234567890  0 0}". The double spaces are part of the match.
    return "req &{ios " + app_id + " 7 " + u + " o1 王** ****1234 2024-01-02} | &{0  " + u +
           "  0 0}\n";
  };
  // Positions 0, 2 and 4 are the cases sent to program A. The authUser line shows 33 for the app
  // id sent as 033, the converted number rather than the text.
  const std::string want_lines[] = {
      "rsp1 &{ok 0 0}\n",
      line_c("33", uids[0]),
      line_c("1001", uids[2]),
      line_c("033", uids[4]),
      "authUser {0 7 33 " + std::to_string(uids[4]) + "}\n",
  };
  for (const auto& want : want_lines) {
    // Output is read from another process and may lag behind the HTTP answer, hence the wait
    // instead of a plain search.
    EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStdout, want, 5s)) << want << a.proc().Stdout();
  }
  EXPECT_EQ(b.proc().Stdout().find("rsp1"), std::string::npos);
  EXPECT_EQ(b.proc().Stdout().find("authUser"), std::string::npos);
}

TEST_F(ComplianceE2E, VerifyAnswersForEachKindOfOutsideAnswer) {
  MockHttp verify_a(kVerifyPortA), cancel;
  RunningService a("varnholt-mock-a", Cancelling(cancel.Url()));
  ASSERT_TRUE(a.ok()) << a.Tail();
  TestDb db;
  struct Case {
    const char* name;
    Behaviour answer;
    std::string want;
    bool recorded;
  };
  // A row is recorded only when both statuses are 0 and msg is not empty. Missing numbers count as
  // 0, so {"msg":"pass"} alone succeeds. The HTTP code does not matter: the JSON sent with a 500
  // is passed on. When decoding fails, fields already read survive, so "msg as number" keeps
  // status 1 while msg and auth_status are replaced.
  std::vector<Case> cases = {
      {.name = "http 500 with json",
       .answer = Behaviour::Json(R"({"msg":"bad","status":5,"auth_status":1})", 500),
       .want = R"({"msg":"bad","status":5,"auth_status":1})",
       .recorded = false},
      {.name = "html",
       .answer = Behaviour::Html("<html>oops</html>"),
       .want = R"({"msg":"认证失败请重新点击","status":0,"auth_status":2})",
       .recorded = false},
      {.name = "empty body",
       .answer = Behaviour::Reply(200, ""),
       .want = R"({"msg":"认证失败请重新点击","status":0,"auth_status":2})",
       .recorded = false},
      {.name = "msg as number",
       .answer = Behaviour::Json(R"({"msg":12,"status":1,"auth_status":0})"),
       .want = R"({"msg":"认证失败请重新点击","status":1,"auth_status":2})",
       .recorded = false},
      {.name = "success with empty msg",
       .answer = Behaviour::Json(R"({"msg":"","status":0,"auth_status":0})"),
       .want = R"({"msg":"","status":0,"auth_status":0})",
       .recorded = false},
      {.name = "success",
       .answer = Behaviour::Json(R"({"msg":"pass"})"),
       .want = R"({"msg":"pass","status":0,"auth_status":0})",
       .recorded = true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    verify_a.SetDefault(c.answer);
    // A new user for each case, so a row left by another case cannot affect the count.
    int64_t uid = FreshUserId();
    auto r = a.Post("/varnholt/v1/verify", VerifyForm("55", uid));
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM auth_user WHERE user_id=" + std::to_string(uid)),
              c.recorded ? "1" : "0");
  }
  // Line A carries the decoding error and the body; the info line the masked request record.
  EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStdout, " | <html>oops</html>\n", 5s))
      << a.proc().Stdout();
  EXPECT_NE(a.proc().Stdout().find("err "), std::string::npos) << a.proc().Stdout();
  EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStderr, "verify&{ios 55 7 ", 5s))
      << a.proc().Stderr();
  // The outside service drops the connection: a fixed text, auth_status 2; the address and the
  // transfer error only in the log.
  verify_a.SetDefault(Behaviour::Drop());
  auto r = a.Get("/varnholt/v1/verify?app_id=33&user_id=5");
  // status stays 0 even for this failure; a caller can tell it from success only by auth_status
  // and msg.
  EXPECT_EQ(r.body, R"({"msg":"网络错误请重试","status":0,"auth_status":2})");
  EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStderr, "errPost \"", 5s)) << a.proc().Stderr();
}

TEST_F(ComplianceE2E, CancellationForwardsAndReportsNetworkFailures) {
  MockHttp verify_a(kVerifyPortA), cancel;
  // The program appends its path to the configured base unchanged, so this slash appears as the
  // double slash checked below.
  RunningService a("varnholt-mock-a", Cancelling(cancel.Url() + "/"));
  ASSERT_TRUE(a.ok()) << a.Tail();
  const std::string kFail =
      R"({"status":99,"code":0,"data":{"id":0,"orderNumber":""},"msg":"网络错误请重试"})";

  cancel.ServeJson(
      R"({"status":0,"code":200,"data":{"id":9,"orderNumber":"N1","x":1},"msg":"ok"})");
  auto ok = a.Post("/varnholt/v1/wapi/cancel/user",
                   R"({"data":"d","identityName":"张三","identityNumber":"110101199003071234"})",
                   "application/json");
  EXPECT_EQ(ok.body, R"({"status":0,"code":200,"data":{"id":9,"orderNumber":"N1"},"msg":"ok"})");
  auto seen = cancel.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "//landing/v1/cancel/account/add");  // base ends in a slash
  EXPECT_EQ(seen[0].body,
            R"({"data":"d","identityName":"张三","identityNumber":"110101199003071234"})");

  // Exactly the urlencoded type: body fields only; with a charset the query counts too.
  cancel.ClearRequests();
  // Here the query's data and identityName are ignored and forwarded as empty strings; the next
  // request differs only in its content type and forwards q and qn.
  a.Post("/varnholt/v1/wapi/cancel/user?data=q&identityName=qn", "identityNumber=1");
  a.Post("/varnholt/v1/wapi/cancel/user?data=q&identityName=qn", "identityNumber=1",
         "application/x-www-form-urlencoded; charset=utf-8");
  seen = cancel.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"data":"","identityName":"","identityNumber":"1"})");
  EXPECT_EQ(seen[1].body, R"({"data":"q","identityName":"qn","identityNumber":"1"})");

  // As with verification, JSON sent with a 500 is passed on. A msg of the wrong type turns status
  // into 99 but keeps the code already read, 2 in the last case, whereas kFail has code 0.
  struct Case {
    const char* name;
    Behaviour answer;
    std::string want;
  } cases[] = {
      {"500 with json", Behaviour::Json(R"({"status":3,"code":500,"msg":"down"})", 500),
       R"({"status":3,"code":500,"data":{"id":0,"orderNumber":""},"msg":"down"})"},
      {"html", Behaviour::Html("<html></html>"), kFail},
      {"empty", Behaviour::Reply(200, ""), kFail},
      {"dropped", Behaviour::Drop(), kFail},
      {"msg as number", Behaviour::Json(R"({"status":1,"code":2,"msg":3})"),
       R"({"status":99,"code":2,"data":{"id":0,"orderNumber":""},"msg":"网络错误请重试"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel.SetDefault(c.answer);
    // Sent as a GET with only identityNumber, which is why the first two fields are blank in the
    // masked log lines below.
    EXPECT_EQ(a.Get("/varnholt/v1/wapi/cancel/user?identityNumber=110101199003071234").body,
              c.want);
  }
  EXPECT_EQ(a.Output().find(kIdNumber), std::string::npos);
  // The stdout lines: the masked request, then the empty answer record or the body's bytes.
  const std::string want_lines[] = {
      "cancel user &{  ****1234} &{0 0 {0 } } Post \"",
      "cancel user &{  ****1234} [60 104 116 109 108 62 60 47 104 116 109 108 62] ",
      "cancel user &{  ****1234} [] ",
  };
  // The lines match the dropped, html and empty cases in that order. The body is printed as
  // decimal bytes: 60 104 116 109 108 62 is <html>, and an empty body prints as [].
  for (const auto& want : want_lines) {
    EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStdout, want, 5s)) << want << a.proc().Stdout();
  }
  EXPECT_TRUE(a.proc().WaitForOutput(Stream::kStderr, "errPost \"", 5s)) << a.proc().Stderr();
}

TEST_F(ComplianceE2E, EmptyCancelAddressAndStalledPeers) {
  // With no address to call, cancellation must still give the usual failure answer, and the
  // program must still start.
  RunningService a("varnholt-mock-a", Cancelling(""));
  ASSERT_TRUE(a.ok()) << a.Tail();
  // Declared after the service so that it goes first and lets the held requests end.
  MockHttp verify_a(kVerifyPortA);
  EXPECT_EQ(a.Get("/varnholt/v1/wapi/cancel/user").body,
            R"({"status":99,"code":0,"data":{"id":0,"orderNumber":""},"msg":"网络错误请重试"})");

  // Requests held by a real-name service that never answers hold only themselves.
  verify_a.SetDefault(Behaviour::Stall());
  std::vector<std::thread> held;
  for (int i = 0; i < 50; ++i) {
    // Each only holds a request open; its answer is not what is checked.
    held.emplace_back([&] { (void)HttpPost(a.port(), "/varnholt/v1/verify", "app_id=1", {}, 3s); });
  }
  // Waits until all 50 requests have reached the mock, so the probes below run under the full load
  // rather than while it builds up.
  ASSERT_TRUE(verify_a.WaitForRequests(50, 10s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Get("/test").body, R"("kk")");
  // Unlike /test, this route looks up stored data, so it shows that queries still get through as
  // well.
  EXPECT_EQ(a.Get("/varnholt/v1/is_verify?user_id=1").status, 200);
  // The limit covers both probes together and is shorter than the 3 s after which a held client
  // gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (auto& t : held) t.join();
}

}  // namespace
}  // namespace varnholt::testing

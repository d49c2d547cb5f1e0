// The admin listener of the built program: its credential, the audit trail, player look-up and
// token revocation, and that the public port never serves an admin path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/stack.h"
#include "tests/support/test_db.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::FreePort;
using testing::HeaderList;
using testing::HttpReply;
using testing::RunningService;
using testing::ServiceConfig;
using testing::TempDir;
using testing::TestDb;

// The constructor writes this to the token file and Admin() sends it, so the two sides agree only
// through this constant.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kBean[] = "/varnholt/v1/auth/bean/1/2/3/4";

// The process id and the clock keep names apart between runs that share a database; the counter
// keeps them apart within a run, even when two calls read the same clock value.
std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++n);
}

// A transport error is recorded as a failure but does not end the test: the caller gets a default
// reply and goes on to its own checks of status and body.
HttpReply Must(const Result<HttpReply>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : HttpReply{};
}

// A service with its admin listener on a loopback port, guarded by kSecret.
class AdminService {
 public:
  // The port is chosen in the initializer list because the YAML below has to name it, and the
  // token file is written before the service is created from that YAML. An empty extra_redis
  // leaves max_tokens_per_player out of the configuration altogether.
  explicit AdminService(const std::string& extra_redis = "") : admin_port_(FreePort()) {
    (void)secret_dir_.Write("admin.token", std::string(kSecret) + "\n");
    ServiceConfig c;
    if (!extra_redis.empty()) c.redis["max_tokens_per_player"] = extra_redis;
    c.extra_yaml = "admin:\n  addr: 127.0.0.1:" + std::to_string(admin_port_) +
                   "\n  token_file: " + testing::YamlQuote(secret_dir_.File("admin.token")) + "\n";
    svc_ = std::make_unique<RunningService>("varnholt", c);
  }
  RunningService& svc() { return *svc_; }
  int admin_port() const { return admin_port_; }

  // The headers are taken by value so that the credential and the content type can be appended for
  // this call alone. Leaving them out sends the operator alice; passing {} sends no operator at
  // all. With with_secret false, an Authorization header comes only from the caller, which is how
  // a wrong one is sent.
  HttpReply Admin(const std::string& method, const std::string& target,
                  const std::string& body = {}, HeaderList headers = {{"X-Operator", "alice"}},
                  bool with_secret = true) {
    if (with_secret) headers.emplace_back("Authorization", std::string("Bearer ") + kSecret);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Must(testing::HttpRequest(admin_port_, method, target, body, headers));
  }

  // Logs `uuid` in on the public port; the token.
  std::string Login(const std::string& uuid) {
    // The uuid goes into the body unescaped, so it must consist of characters that mean themselves
    // in a form, as the names built by Unique("dev-") do.
    HttpReply r = svc_->Post("/varnholt/v1/login", "uuid=" + uuid + "&nickname=n");
    // A reply that is not JSON, or that lacks the token, throws here, so no empty token reaches
    // the later checks.
    json::value v = json::parse(r.body);
    return std::string(v.at("data").at("token").as_string());
  }
  // The HTTP status and envelope of a zero bean change with `token`.
  std::string Wallet(const std::string& openid, const std::string& token) {
    // Returns the body alone; a refused token is recognised by the envelope in it. A change of 0
    // beans leaves the balance as it was, so this can be called repeatedly just to learn whether a
    // token still works.
    return svc_->Post(kBean, "userid=" + openid + "&token=" + token + "&bean=0").body;
  }

 private:
  // Declared before svc_ and therefore destroyed after it: the token file stays in place for as
  // long as the service object lives.
  TempDir secret_dir_;
  int admin_port_;
  std::unique_ptr<RunningService> svc_;
};

// md5 of the uuid as the login derives it, read back from the look-up by uuid.
std::string LookupOpenid(AdminService& a, const std::string& uuid) {
  // This look-up is itself a call to the admin listener under the operator alice, so the audit
  // checks of the tests select by action, target or another operator rather than counting all
  // rows.
  HttpReply r = a.Admin("GET", "/admin/v1/player?uuid=" + uuid);
  EXPECT_EQ(r.status, 200) << r.body;
  // An error reply has no player member to read; the empty string tells the caller that there is
  // no openid to go on with.
  if (r.status != 200) return "";
  return std::string(json::parse(r.body).at("player").at("openid").as_string());
}

TEST(AdminListener, RefusesWrongCredentialsAndAuditsEveryCall) {
  VH_REQUIRE_STACK();
  AdminService a;
  ASSERT_TRUE(a.svc().ok()) << a.svc().Tail();
  // The audit table outlives a run, so the row counts below hold only for an operator name that no
  // other run has used.
  const std::string op = Unique("op-");
  struct Case {
    const char* what;
    HeaderList headers;
    // Whether Admin() adds the right credential to the headers of the row.
    bool secret;
    int status;
  };
  // The last row ends in 404 because its openid belongs to nobody: the request has passed the
  // credential and operator checks and reached the look-up. The row without an operator carries
  // the right credential, so its 400 can only be about the operator.
  const Case cases[] = {
      {"no credential", {{"X-Operator", op}}, false, 401},
      {"wrong credential", {{"X-Operator", op}, {"Authorization", "Bearer nope"}}, false, 401},
      {"other scheme",
       {{"X-Operator", op}, {"Authorization", std::string("Basic ") + kSecret}},
       false,
       401},
      {"no operator", {}, true, 400},
      {"right credential", {{"X-Operator", op}}, true, 404},
  };
  for (const Case& c : cases) {
    HttpReply r =
        a.Admin("GET", "/admin/v1/player?openid=" + Unique("nobody-"), {}, c.headers, c.secret);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << c.what;
  }
  TestDb db;
  // Every call left a row, refused ones included (the one without an operator under "").
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM admin_audit WHERE operator = '" + op + "'"), "4");
  // Selecting by action picks the call that got as far as the look-up; the refused calls share its
  // operator name.
  EXPECT_EQ(db.Scalar("SELECT outcome FROM admin_audit WHERE operator = '" + op +
                      "' AND action = 'player.lookup'"),
            "no player found");
  // The trail is written to the service's output as well as to the table.
  EXPECT_NE(a.svc().Output().find("admin audit"), std::string::npos);

  // The public port knows no admin path and no console.
  for (const char* path : {"/", "/console.js", "/admin/v1/player?openid=x"}) {
    // The public port must answer as for an unknown path: a 401 here would mean that it knows the
    // route.
    EXPECT_EQ(a.svc().Get(path).status, 404) << path;
  }
  // The console page needs no credential to load (it asks for one).
  EXPECT_EQ(a.Admin("GET", "/", {}, {}, false).status, 200);
}

// Two logins give one player two live tokens. Orders, a transaction and ledger rows are then
// written straight to the database, the player is looked up by each of three keys, and revocation
// must end both tokens while leaving the account usable.
TEST(AdminListener, LooksPlayersUpAndRevokesEveryToken) {
  VH_REQUIRE_STACK();
  AdminService a;
  ASSERT_TRUE(a.svc().ok()) << a.svc().Tail();
  const std::string uuid = Unique("dev-");
  const std::string t1 = a.Login(uuid);
  const std::string t2 = a.Login(uuid);
  const std::string openid = LookupOpenid(a, uuid);
  ASSERT_FALSE(openid.empty());

  // A settled order whose transaction was refunded, and an open one.
  TestDb db;
  const std::string order = Unique("o"), tx = Unique("tx"), open = Unique("o");
  // The second number of award is the beans of the order: '[15,60]' comes back as 60 below. The
  // open order is the second row of the insert, which makes it the newer one and the first in the
  // answer.
  ASSERT_TRUE(db.Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES ('" +
                      order + "', '[15,60]', 1, '', '" + openid + "'), ('" + open +
                      "', '[15,30]', 0, '', '" + openid + "')"));
  // This row ties the transaction to its order; the look-up by transaction and the transaction_id
  // in the answer both need it.
  ASSERT_TRUE(db.Exec("INSERT INTO apple_transaction (transaction_id, order_id) VALUES ('" + tx +
                      "', '" + order + "')"));
  // Its ledger as settlement and refund would write it, so the ledger still adds up.
  const std::string id = db.Scalar("SELECT id FROM user WHERE openid = '" + openid + "'");
  // Joins the two rows of the insert: it closes the first reference, gives instance_id 0, and
  // opens the id of the second row.
  const std::string row = "', 0), (UNHEX(MD5('";
  // The rows run 0 + 60 = 60 and 60 - 60 = 0, which matches the balance of 0 that the player has
  // had since login. Each id is the 16-byte MD5 of its reference, so the two differ as the order
  // and the transaction do.
  ASSERT_TRUE(
      db.Exec("INSERT INTO bean_ledger (id, user_id, openid, delta, balance, reason, reference, "
              "instance_id) VALUES (UNHEX(MD5('" +
              order + "')), " + id + ", '" + openid + "', 60, 60, 'settlement', '" + order + row +
              tx + "')), " + id + ", '" + openid + "', -60, 0, 'refund', '" + tx + "', 0)"));

  // Whichever key is used, the answer must describe the same player, with the same two tokens and
  // both orders.
  for (const std::string& q : {"openid=" + openid, "order=" + order, "transaction=" + tx}) {
    HttpReply r = a.Admin("GET", "/admin/v1/player?" + q);
    ASSERT_EQ(r.status, 200) << q << ": " << r.body;
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("player").at("openid").as_string(), openid) << q;
    EXPECT_EQ(v.at("live_tokens").as_int64(), 2) << q;
    EXPECT_EQ(v.at("player").at("bean").as_int64(), 0) << q;
    const json::array& orders = v.at("orders").as_array();
    ASSERT_EQ(orders.size(), 2u) << q;
    EXPECT_EQ(orders[0].at("order_id").as_string(), open);  // newest first
    EXPECT_FALSE(orders[0].at("settled").as_bool());
    EXPECT_TRUE(orders[0].at("refund").is_null());
    EXPECT_EQ(orders[1].at("beans").as_int64(), 60);
    EXPECT_EQ(orders[1].at("transaction_id").as_string(), tx);
    EXPECT_EQ(orders[1].at("refund").as_string(), "refunded");
  }
  // A device id logs its player in: the trail keeps only its end.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM admin_audit WHERE arguments LIKE '%" + uuid + "%'"),
            "0");

  // Both tokens are shown to work first; otherwise the refusals after the revocation would prove
  // nothing.
  for (const std::string& t : {t1, t2}) {
    EXPECT_EQ(a.Wallet(openid, t), R"({"status":0,"msg":"done","data":{"bean":0}})");
  }
  HttpReply revoked =
      a.Admin("POST", "/admin/v1/player/revoke-tokens", R"({"openid":")" + openid + R"("})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(json::parse(revoked.body).at("revoked").as_int64(), 2);
  for (const std::string& t : {t1, t2}) {
    // A refusal has the text "401" as its status and no data, while an accepted call has the
    // number 0.
    EXPECT_EQ(a.Wallet(openid, t), R"({"msg":"token无效","status":"401"})");
  }
  // The trail names the player as target and keeps the same count of 2 that the reply gave.
  EXPECT_EQ(db.Scalar("SELECT outcome FROM admin_audit WHERE action = 'tokens.revoke' AND "
                      "target = '" +
                      openid + "'"),
            "ok: 2 tokens ended");
  // A fresh login works again.
  const std::string t3 = a.Login(uuid);
  EXPECT_EQ(a.Wallet(openid, t3), R"({"status":0,"msg":"done","data":{"bean":0}})");
}

// With a bound of 2, the third login pushes out the oldest token: t1 is refused, t2 and t3 go on
// working, and the look-up counts 2.
TEST(AdminListener, KeepsOnlyTheNewestTokensWhenBounded) {
  VH_REQUIRE_STACK();
  AdminService a("2");
  ASSERT_TRUE(a.svc().ok()) << a.svc().Tail();
  const std::string uuid = Unique("dev-");
  const std::string t1 = a.Login(uuid);
  const std::string t2 = a.Login(uuid);
  const std::string t3 = a.Login(uuid);
  const std::string openid = LookupOpenid(a, uuid);
  EXPECT_EQ(a.Wallet(openid, t1), R"({"msg":"token无效","status":"401"})");
  EXPECT_EQ(a.Wallet(openid, t2), R"({"status":0,"msg":"done","data":{"bean":0}})");
  EXPECT_EQ(a.Wallet(openid, t3), R"({"status":0,"msg":"done","data":{"bean":0}})");
  EXPECT_EQ(json::parse(a.Admin("GET", "/admin/v1/player?openid=" + openid).body)
                .at("live_tokens")
                .as_int64(),
            2);
}

// An adjustment is one ledger row with its reason and operator, audited; it never takes the
// balance below 0, a repeated confirmation applies nothing again, and the CSV export shows it.
TEST(AdminListener, AdjustsWithAReasonAndExportsTheLedger) {
  VH_REQUIRE_STACK();
  AdminService a;
  ASSERT_TRUE(a.svc().ok()) << a.svc().Tail();
  const std::string uuid = Unique("dev-");
  // Only the player row that the login creates is needed here, so the token is dropped.
  a.Login(uuid);
  const std::string openid = LookupOpenid(a, uuid);
  ASSERT_FALSE(openid.empty());
  // Reason and id are pasted between JSON quotes as they are, so they must not contain a quote or
  // a backslash. The id is what lets the service recognise a repeated confirmation.
  auto adjust = [&](int64_t amount, const std::string& reason, const std::string& id) {
    return a.Admin("POST", "/admin/v1/player/adjust",
                   R"({"openid":")" + openid + R"(","amount":)" + std::to_string(amount) +
                       R"(,"reason":")" + reason + R"(","request_id":")" + id + R"("})");
  };
  HttpReply credit = adjust(60, "give back the failed settlement", "r1");
  ASSERT_EQ(credit.status, 200) << credit.body;
  EXPECT_EQ(json::parse(credit.body).at("balance").as_int64(), 60);
  // Same id and same content as before: the answer is again a success, marked as repeated, and the
  // ledger checks below show that the 60 beans were not added twice.
  HttpReply again = adjust(60, "give back the failed settlement", "r1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(json::parse(again.body).at("repeated").as_bool());
  // 60 - 61 = -1, the smallest step below the limit. The request is well formed, so the answer is
  // a conflict (409) and not a bad request (400).
  HttpReply below = adjust(-61, "take back", "r2");
  EXPECT_EQ(below.status, 409) << below.body;
  EXPECT_NE(below.body.find("may not go below 0"), std::string::npos) << below.body;
  // In turn: no reason, an amount of 0, a fractional amount, and an array where an object is
  // expected. They name the openid x or none, so they add nothing to the rows counted for this
  // player.
  for (const char* bad :
       {R"({"openid":"x","amount":5})", R"({"openid":"x","amount":0,"reason":"r"})",
        R"({"openid":"x","amount":1.5,"reason":"r"})", "[]"}) {
    EXPECT_EQ(a.Admin("POST", "/admin/v1/player/adjust", bad).status, 400) << bad;
  }

  TestDb db;
  const std::string where = " FROM bean_ledger WHERE openid = '" + openid + "'";
  // Credit, repeat and refused debit leave one row between them, that of the credit.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*)" + where), "1");
  // The reference is made of the operator and the reason; alice is the default operator of
  // Admin().
  EXPECT_EQ(db.Scalar("SELECT CONCAT(reason, '|', delta, '|', balance, '|', reference)" + where),
            "adjustment|60|60|alice: give back the failed settlement");
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid = '" + openid + "'"), "60");
  // Unlike the ledger, the trail has a row for each of the three attempts, here joined in the
  // order they were made.
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(outcome ORDER BY id SEPARATOR ' / ') FROM admin_audit "
                      "WHERE action = 'balance.adjust' AND target = '" +
                      openid + "'"),
            "ok: balance 60 / ok (repeated request): balance 60 / refused: the balance is 60 "
            "beans and may not go below 0");

  // The reconciliation finds the balance and its rows in agreement.
  TempDir check_dir;
  // The reconciliation is a second run of the same program, so it gets a directory and
  // configuration of its own. Restricting it to one openid keeps the other rows of the shared
  // database out of the result.
  ASSERT_TRUE(testing::WriteServiceConfig(check_dir.Path(), ServiceConfig{}).ok());
  auto check = testing::Process::Start({.program = testing::BuiltProgram("varnholt"),
                                        .args = {"ledger-check", "--openid", openid},
                                        .cwd = check_dir.Path()});
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE((*check)->Wait(30s).Exited(0)) << (*check)->Stdout() << (*check)->Stderr();
  EXPECT_NE((*check)->Stdout().find("ledger-check: 0 mismatches"), std::string::npos)
      << (*check)->Stdout();

  json::value looked = json::parse(a.Admin("GET", "/admin/v1/player?openid=" + openid).body);
  ASSERT_EQ(looked.at("ledger").as_array().size(), 1u);
  EXPECT_EQ(looked.at("ledger").at(0).at("reason").as_string(), "adjustment");

  HttpReply csv = a.Admin("GET", "/admin/v1/ledger.csv?openid=" + openid);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  // A reverse search limited to position 0 succeeds only if the text starts with this header.
  EXPECT_EQ(csv.body.rfind("id,created_at,user_id,openid,delta,balance,reason,", 0), 0u);
  EXPECT_NE(csv.body.find(",60,60,adjustment,alice: give back"), std::string::npos) << csv.body;
  // From the second of the adjustment's row on (an export is capped, oldest first, and the
  // shared database may hold more than the cap before it).
  const size_t line = csv.body.find("\r\n") + 2;
  // The header line ends in CR LF, so line is the start of the first data row. Its first column is
  // the id, hence created_at begins right after the first comma and is 19 characters long, as in
  // "2024-05-06 07:08:09".
  const size_t comma = csv.body.find(',', line);
  ASSERT_NE(comma, std::string::npos) << csv.body;
  std::string since = csv.body.substr(comma + 1, 19);
  // Index 10 is the blank between date and time; with a T in its place the value can stand in the
  // query without escaping.
  since[10] = 'T';
  HttpReply by_time = a.Admin("GET", "/admin/v1/ledger.csv?from=" + since + "&to=2999-01-01");
  EXPECT_NE(by_time.body.find(openid), std::string::npos) << since;
  EXPECT_EQ(a.Admin("GET", "/admin/v1/ledger.csv?from=yesterday&to=now").status, 400);

  // An openid is any text a client chose: one that a spreadsheet would run as a formula is
  // written with a leading "'".
  const std::string formula = "=1+1" + Unique("-");
  // The row is inserted directly because a login derives the openid as a digest and could not
  // produce this one.
  ASSERT_TRUE(db.Exec("INSERT INTO user (openid, nickname) VALUES ('" + formula + "', 'f')"));
  ASSERT_EQ(a.Admin("POST", "/admin/v1/player/adjust",
                    R"({"openid":")" + formula + R"(","amount":5,"reason":"x"})")
                .status,
            200);
  // The openid contains "+", which would arrive as a blank if it were not escaped in the query. In
  // the export the cell is quoted and the two fives are delta and balance.
  HttpReply quoted = a.Admin("GET", "/admin/v1/ledger.csv?openid=" + testing::FormEscape(formula));
  EXPECT_NE(quoted.body.find(",\"'" + formula + "\",5,5,adjustment,"), std::string::npos)
      << quoted.body;
}

// The console page in a real headless browser: each action lands in the stores.
TEST(AdminConsole, ActionsInTheBrowserLandInTheStores) {
  VH_REQUIRE_STACK();
  const char* from_env = std::getenv("VARNHOLT_CHROMIUM");
  // A non-empty VARNHOLT_CHROMIUM wins over the search of the path. A missing browser, node or
  // playwright-core skips the test instead of failing it.
  const std::string chromium =
      from_env != nullptr && *from_env != '\0' ? from_env : testing::FindOnPath("chromium");
  const std::string node = testing::FindOnPath("node");
  const std::string tools = std::string(VH_SOURCE_DIR) + "/.tools/node_modules";
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not installed";
  if (!std::filesystem::exists(tools + "/playwright-core/package.json")) {
    GTEST_SKIP() << "playwright-core missing: run scripts/npm-tools";
  }
  AdminService a;
  ASSERT_TRUE(a.svc().ok()) << a.svc().Tail();
  const std::string uuid = Unique("dev-");
  const std::string token = a.Login(uuid);

  // The driver gets the console's address, the credential, the uuid to look up and the browser.
  // NODE_PATH lets it find playwright-core, which is not installed beside the script.
  auto p = testing::Process::Start(
      {.program = node,
       .args = {std::string(VH_SOURCE_DIR) + "/tests/e2e/admin/console_driver.js",
                "http://127.0.0.1:" + std::to_string(a.admin_port()) + "/", kSecret, uuid,
                chromium},
       .env = {{"NODE_PATH", tools}}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  const testing::ExitInfo exit = (*p)->Wait(90s);
  ASSERT_TRUE(exit.Exited(0)) << exit.Describe() << "\n" << (*p)->Stderr() << (*p)->Stdout();
  // The driver's whole standard output is parsed as one JSON value, so it may print nothing else
  // there.
  const std::string openid = std::string(json::parse((*p)->Stdout()).at("openid").as_string());

  // This token was issued before the browser ran, so its refusal shows that the revocation on the
  // page took effect.
  EXPECT_EQ(a.Wallet(openid, token), R"({"msg":"token无效","status":"401"})");
  TestDb db;
  EXPECT_EQ(db.Scalar("SELECT bean FROM user WHERE openid = '" + openid + "'"), "25");
  EXPECT_EQ(db.Scalar("SELECT CONCAT(reason, '|', delta, '|', reference) FROM bean_ledger "
                      "WHERE openid = '" +
                      openid + "'"),
            "adjustment|25|carol: goodwill");
  // Two characters of each outcome are enough to tell "ok" from the start of "refused". The last
  // adjustment was therefore turned down, which agrees with the single ledger row of 25 beans
  // above.
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(action, ':', LEFT(outcome, 2) ORDER BY id) FROM "
                      "admin_audit WHERE operator = 'carol' AND target = '" +
                      openid + "'"),
            "player.lookup:ok,tokens.revoke:ok,player.lookup:ok,balance.adjust:ok,"
            "player.lookup:ok,balance.adjust:re");
}

// Start-up refuses an admin listener that anyone could reach without a credential, and one on
// the public port.
TEST(AdminListener, RefusesUnsafeSettingsAtStart) {
  VH_REQUIRE_STACK();
  // Used both as the service's public port and as the admin port of the second case, so that the
  // two are sure to collide.
  const int port = FreePort();
  struct Case {
    const char* what;
    std::string admin;
    // Looked for in the standard error of the process, so each case must fail for its own reason.
    const char* message;
  };
  // The third case has a loopback address and so gets past the address check; what stops it is the
  // token file, which does not exist.
  const Case cases[] = {
      {"all addresses, no credential", "admin:\n  addr: \":" + std::to_string(FreePort()) + "\"\n",
       "not a loopback address"},
      {"public port", "admin:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n",
       "uses the public port"},
      {"missing token file", "admin:\n  addr: 127.0.0.1:1\n  token_file: /nonexistent/admin\n",
       "cannot be read"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ServiceConfig cfg;
    cfg.port = port;
    cfg.extra_yaml = c.admin;
    ASSERT_TRUE(testing::WriteServiceConfig(dir.Path(), cfg).ok());
    auto p = testing::Process::Start({.program = testing::BuiltProgram("varnholt"),
                                      .cwd = dir.Path(),
                                      .env = {{"VARNHOLT_HTTP_MODE", "release"}}});
    ASSERT_TRUE(p.ok());
    // The process has to end by itself with status 2; one that started serving would still be
    // running when the wait is over.
    testing::ExitInfo exit = (*p)->Wait(20s);
    EXPECT_TRUE(exit.Exited(2)) << c.what << ": " << exit.Describe();
    EXPECT_NE((*p)->Stderr().find(c.message), std::string::npos) << c.what << (*p)->Stderr();
  }
}

}  // namespace
}  // namespace varnholt

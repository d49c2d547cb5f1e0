// Login, the identification of the /auth group and the bean wallet against the devstack
// MariaDB and Redis, through the real route table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "internal/services/build_settings.h"
#include "internal/services/store_failure.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xlog/xlog.h"
#include "pkg/xmd5/xmd5.h"
#include "platform/http/router.h"
#include "platform/redis/redis.h"
#include "platform/sql/sql.h"
#include "tests/support/conf_scope.h"
#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/relay.h"
#include "tests/support/restore.h"
#include "tests/support/route_table.h"
#include "tests/support/stack.h"
#include "tests/support/statement_log.h"
#include "tests/support/test_db.h"
#include "tests/support/test_request.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Initialised with the namespace-scope objects, ahead of the test bodies, so the mode is in the
// environment before a router is built here. A failure at this point has no test to report it,
// which is why SetUp asserts set().
const testing::EnvForRun* const kQuiet = testing::SetEnvForRun("VARNHOLT_HTTP_MODE", "test");

// A route table over other stores than the registry's (a closed handle stands for a store
// that is down). Kept for the whole run: the router must outlive its requests.
const http::Router& TableOver(const conf::Stores& stores) {
  // The lock covers the push, the build and the read of kept.back(): without it a second caller
  // could push in between and both would then work on the same router. The returned reference
  // survives later growth of the vector, because growing moves the unique_ptrs and not the routers
  // they own.
  static std::mutex mu;
  static std::vector<std::unique_ptr<http::Router>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::make_unique<http::Router>(false));
  router::Build(*kept.back(), stores);
  return *kept.back();
}

// Opened once; every test installs them again.
const conf::Stores& Real() {
  // The static is filled by the first call and keeps that result for the whole run, a failed open
  // included. SetUp therefore checks the stack before it calls this function.
  static const conf::Stores s = [] {
    conf::Stores out;
    testing::StackSettings st = testing::StackFromEnv();
    auto db = sql::Db::Open(st.mysql_user + ":" + st.mysql_password + "@tcp(" + st.mysql_addr +
                            ")/" + st.mysql_db + "?charset=utf8mb4");
    // When the open fails, the handle stays default-constructed and the error is dropped here; the
    // is_open() assertion in SetUp is what turns that into a test failure.
    if (db.ok()) out.db = *db;
    redis::Options ro;
    ro.addr = st.redis_addr;
    out.rds = redis::Client(ro);
    return out;
  }();
  return s;
}

// A text no other test (or other run) uses.
std::string Unique(std::string_view what) {
  // The three parts cover different clashes: the atomic counter separates calls and threads of one
  // process, the pid separates processes running side by side, and the clock separates a later run
  // that gets the same pid. The third call with "dev" in process 4711 gives "dev-4711-3-" followed
  // by the tick count.
  static std::atomic<int> n{0};
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Reads never throw (threads read answers too): a missing or mistyped value reads as -1 / "".
struct Answer {
  int http = 0;
  std::string body;
  json::value v;

  // Walks one or two keys down from the root; an empty second key ends the walk at the first
  // member. With "data":null, Find("data", "bean") gives nullptr, because null is no object to
  // look into. The pointer refers into v, so it must not outlive this Answer or a change of v.
  const json::value* Find(std::string_view k1, std::string_view k2 = {}) const {
    const json::value* at = &v;
    for (std::string_view k : {k1, k2}) {
      if (k.empty()) break;
      const json::object* o = at->if_object();
      at = o ? o->if_contains(k) : nullptr;
      if (at == nullptr) return nullptr;
    }
    return at;
  }
  int64_t status() const {
    const json::value* s = Find("status");
    // A status sent as text does not count as a number: the refusals of the identification carry
    // "status":"401", which reads as -1 here. AuthRefusals compares their whole bodies for that
    // reason.
    return s && s->is_int64() ? s->get_int64() : -1;
  }
  std::string msg() const { return Text("msg"); }
  std::string Text(std::string_view k1, std::string_view k2 = {}) const {
    const json::value* s = Find(k1, k2);
    return s && s->is_string() ? std::string(s->get_string()) : "";
  }
  // data.bean; -1 (as unsigned) when absent.
  uint64_t bean() const {
    const json::value* b = Find("data", "bean");
    // Boost.JSON parses a non-negative integer as int64 while it fits and as uint64 above that. A
    // balance of 50 takes the int64 branch below, 18446744073709551615 takes this one, so both are
    // needed to cover the unsigned range.
    if (b && b->is_uint64()) return b->get_uint64();
    if (b && b->is_int64() && b->get_int64() >= 0) return static_cast<uint64_t>(b->get_int64());
    // The value for an absent, negative or mistyped balance is 18446744073709539270. It differs
    // from UINT64_MAX, which WalletBoundaries uses as a real balance, so a missing member is not
    // mistaken for the greatest one.
    return UINT64_MAX - 12345;
  }
};

Answer Send(http::TestRequest& req, const http::Router& table = testing::RouteTable()) {
  req.Dispatch(table);
  Answer a;
  a.http = req.status();
  a.body = req.body();
  boost::system::error_code ec;
  // The error_code overload reports bad JSON without throwing and returns a null value, so on a
  // non-JSON body the readers of Answer fall back to their defaults while the raw text stays in
  // body for the failure message.
  a.v = json::parse(a.body, ec);
  return a;
}

Answer Login(const std::string& body, const std::string& content_type = "application/json") {
  http::TestRequest req("POST", "/varnholt/v1/login");
  req.Header("Content-Type", content_type).Body(body);
  return Send(req);
}

struct Session {
  std::string openid;
  std::string token;
};

// A failed login is not reported here: both members come back empty. A test that depends on the
// session should check the token first, as StoreFailuresAnswerBusy does, or the later refusals
// will point at the wrong step.
Session LoginAs(const std::string& uuid, const std::string& nickname = "nick") {
  Answer a = Login(json::serialize(json::value{{"uuid", uuid}, {"nickname", nickname}}));
  return {a.Text("data", "openid"), a.Text("data", "token")};
}

// `key`: the Idempotency-Key header, none when std::nullopt.
Answer Bean(const Session& s, int64_t amount, std::optional<std::string> key = std::nullopt) {
  // The trailing 1/2/3/4 fill the route's :app_id, :channel_id, :version and :region. Identity
  // travels in the two headers and the amount in the body, so a test can vary one without the
  // other.
  http::TestRequest req("POST", "/varnholt/v1/auth/bean/1/2/3/4");
  req.Header("Content-Type", "application/json")
      .Header("userid", s.openid)
      .Header("token", s.token)
      .Body("{\"bean\":" + std::to_string(amount) + "}");
  // The test is for presence, not for text: an engaged but empty key is still sent as a header.
  // WalletRetryKeys needs this to tell an empty key, which is refused, from no key at all.
  if (key) req.Header("Idempotency-Key", *key);
  return Send(req);
}

struct UserRow {
  uint64_t id = 0;
  std::string nickname;
  uint64_t bean = 0;
  int64_t is_auth = 0;
};

// Reads the table directly through the real writer handle, whatever stores the request under test
// used. The result holds all rows of the openid, so a duplicate player shows up as a size above
// one. On a failed query the test is marked failed and the list is empty, so a caller's at(0) then
// throws.
std::vector<UserRow> Rows(const std::string& openid) {
  std::vector<UserRow> out;
  auto rows = Real().db.Query(
      "SELECT id, nickname, bean, is_auth FROM user WHERE openid = ? ORDER BY id", {openid});
  if (!rows.ok()) {
    ADD_FAILURE() << rows.error().text;
    return out;
  }
  for (const auto& r : rows->rows) {
    UserRow u;
    // The indexes follow the column order of the SELECT above; a column added there in the middle
    // shifts the ones after it.
    EXPECT_TRUE(sql::ScanUint(r[0], u.id).ok());
    EXPECT_TRUE(sql::ScanText(r[1], u.nickname).ok());
    EXPECT_TRUE(sql::ScanUint(r[2], u.bean).ok());
    EXPECT_TRUE(sql::ScanInt(r[3], u.is_auth).ok());
    out.push_back(u);
  }
  return out;
}

void SetBalance(const std::string& openid, uint64_t bean) {
  auto r = Real().db.Exec("UPDATE user SET bean = ? WHERE openid = ?", {bean, openid});
  // A fatal assertion leaves just this helper, not the calling test: the test is marked failed but
  // goes on with the old balance.
  ASSERT_TRUE(r.ok()) << r.error().text;
}

// The two members are constructed before SetUp runs and destroyed after the test body, even when
// an assertion left it early. Stores or a clock replaced by a test thus do not leak into the next
// one.
class Accounts : public ::testing::Test {
 protected:
  // The order matters: the stack check comes before the first use of Real(), which would otherwise
  // keep a dead handle for the run. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(kQuiet->set());
    VH_REQUIRE_STACK();
    ASSERT_TRUE(Real().db.is_open()) << "MariaDB reachable but the handle did not open";
    conf::SetStoresForTest(Real().db, Real().rds);
  }

  // The stores, and the failure lines' clock a test may replace, are put back after each test.
  testing::KeepStores stores_back_;
  testing::PutBack clock_back_{[] { services::SetStoreFailureClockForTest({}); }};
};

// The first login creates the player; a second keeps the first nickname and mints a new token.
TEST_F(Accounts, LoginFindsOrCreates) {
  const std::string uuid = Unique("dev");
  // The openid is computed here from the uuid and not taken from the answer, so the body
  // comparison below also pins how the server derives it.
  const std::string openid = xmd5::GetMD5Encode(uuid);

  Answer first = Login(json::serialize(json::value{{"uuid", uuid}, {"nickname", "first"}}));
  ASSERT_EQ(first.http, 200);
  ASSERT_EQ(first.status(), 0) << first.body;
  EXPECT_EQ(first.msg(), "done");
  const std::string token1 = first.Text("data", "token");
  // Compared as text, so the order of the members and the empty "userid" are part of what clients
  // are promised. Just the token is taken from the answer, since it cannot be known in advance;
  // its form is checked separately: 32 characters, digits and A to F.
  EXPECT_EQ(first.body, R"({"status":0,"msg":"done","data":{"token":")" + token1 +
                            R"(","openid":")" + openid + R"(","userid":"","bean":0}})");
  EXPECT_EQ(token1.size(), 32u);
  EXPECT_EQ(token1.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The token record: the openid, for 24 hours.
  auto value = Real().rds.Get("varnholt_" + token1);
  ASSERT_TRUE(value.ok()) << value.error().text;
  EXPECT_EQ(value->value_or(""), openid);
  auto ttl = Real().rds.Ttl("varnholt_" + token1);
  ASSERT_TRUE(ttl.ok());
  // The remaining time is allowed to be up to a minute short of 86400 seconds, for the time
  // between the login and this read on a slow machine; the upper limit catches a longer lifetime.
  EXPECT_GT(*ttl, 86400s - 60s);
  EXPECT_LE(*ttl, 86400s);

  // A new player starts at 0, so the 7 in the second answer can come from nothing but the stored
  // row.
  SetBalance(openid, 7);
  // Form body, a nickname of one blank.
  Answer second = Login("uuid=" + testing::FormEscape(uuid) + "&nickname=+",
                        "application/x-www-form-urlencoded");
  // In a form body the "+" decodes to a blank. That nickname is not empty, so the login is
  // accepted, and the row check below shows that it still does not replace "first".
  ASSERT_EQ(second.status(), 0) << second.body;
  EXPECT_EQ(second.Text("data", "openid"), openid);
  EXPECT_NE(second.Text("data", "token"), token1);
  EXPECT_EQ(second.bean(), 7u);

  auto rows = Rows(openid);
  // One row shows that the second login found the player; an insert would have given two rows or
  // failed.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].nickname, "first");
  EXPECT_EQ(rows[0].bean, 7u);
  EXPECT_EQ(rows[0].is_auth, 0);
}

TEST_F(Accounts, LoginRefusesMissingFields) {
  const std::string uuid = Unique("dev");
  // The bodies cover an absent nickname, an absent uuid, an empty nickname and text that does not
  // parse. They share one answer, so a parse error is not distinguished from missing fields.
  for (const std::string& body :
       std::vector<std::string>{json::serialize(json::value{{"uuid", uuid}}),
                                json::serialize(json::value{{"nickname", "n"}}),
                                json::serialize(json::value{{"uuid", uuid}, {"nickname", ""}}),
                                std::string("{not json")}) {
    Answer a = Login(body);
    EXPECT_EQ(a.http, 200);
    EXPECT_EQ(a.body, R"({"status":99,"msg":"参数uuid和nickname为空","data":null})") << body;
  }
  // The first and third body carry the same uuid, so one query shows that neither left a player
  // behind.
  EXPECT_TRUE(Rows(xmd5::GetMD5Encode(uuid)).empty());
}

// The handle is opened with working settings and then closed, so its calls fail while the server
// stays up and Real() keeps working beside it. If even the open fails, a default-constructed
// handle takes its place.
sql::Db ClosedDb() {
  testing::StackSettings st = testing::StackFromEnv();
  auto db = sql::Db::Open(st.mysql_user + ":" + st.mysql_password + "@tcp(" + st.mysql_addr + ")/" +
                          st.mysql_db + "?charset=utf8mb4");
  if (!db.ok()) return sql::Db();
  (void)db->Close();
  return *db;
}

// The counterpart of ClosedDb: a client on the real address that is closed before use, so the
// failure lies in this client and the shared one is untouched.
redis::Client ClosedRedis() {
  redis::Options ro;
  ro.addr = testing::StackFromEnv().redis_addr;
  redis::Client c(ro);
  (void)c.Close();
  return c;
}

// These are compared byte for byte. The verification routes put "msg" first and add "auth_status",
// so their busy answer needs a constant of its own.
constexpr std::string_view kBusy = R"({"status":99,"msg":"服务繁忙，请重试","data":null})";
constexpr std::string_view kBusyVerify =
    R"({"msg":"服务繁忙，请重试","status":99,"auth_status":2})";

// Writes of the program logger, for the store failure lines.
class ProgramLog {
 public:
  // Redirects the process-wide logger into this object. The callback holds this, so the object
  // must stay where it is until the destructor removes the callback. Two of these must not
  // overlap: the later one takes the lines, and the end of either one removes the output for both.
  ProgramLog() {
    xlog::logger.Raw().SetOutputForTest(
        [this](std::string_view e) {
          // Lines can come from another thread than the one reading them, hence the lock here and
          // in StoreLines. The entry is a view and is copied before the callback returns.
          std::lock_guard lk(mu_);
          lines_.emplace_back(e);
        },
        {});
  }
  ~ProgramLog() { xlog::logger.Raw().SetOutputForTest({}, {}); }
  // Filters by the text "store failure", so other program lines do not disturb the counts in the
  // tests. The list is cumulative: a second call returns the earlier lines again.
  std::vector<std::string> StoreLines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("store failure") != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Where a store failure would have answered success or a made-up value, every route answers
// its failure form instead and names the store in one error line.
TEST_F(Accounts, StoreFailuresAnswerBusy) {
  testing::MockHttp realname;
  // The mock would answer a verification with auth_status 0, while the busy form carries 2. A
  // route that ignored the store failure and went on to the mock could not pass by accident.
  realname.ServeJson(R"({"msg":"ok","status":0,"auth_status":0})");
  // The lambda copies the settings before the next statement replaces them. Declared after the
  // mock, this object is destroyed first, so the settings no longer name the mock's address by the
  // time the mock goes away.
  testing::PutBack settings_back(
      [saved = services::Build()] { services::InstallBuildSettings(saved); });
  services::InstallBuildSettings({{"33"}, realname.Url(), false});
  // The session is made while both stores work, since the wallet, order and payback cases below
  // have to carry a genuine identity to get as far as the store that is down.
  Session s = LoginAs(Unique("dev"));
  ASSERT_FALSE(s.token.empty());
  SetBalance(s.openid, 5);

  // One store is closed and the other is real in each set, so the error line can be checked for
  // naming the right one.
  const conf::Stores no_mysql{ClosedDb(), Real().rds};
  const conf::Stores no_redis{Real().db, ClosedRedis()};
  const std::string auth_form = "userid=" + s.openid + "&token=" + s.token;
  // This uuid belongs to no player yet, so the case with Redis down goes through the creation of
  // one before it fails on the token.
  const std::string new_uuid = Unique("dev");
  struct Case {
    std::string name;
    const conf::Stores* stores;
    std::string method, target, body;
    std::string_view want;
    std::string_view store;  // named in the error line
  };
  const std::vector<Case> cases = {
      {.name = "login, mysql",
       .stores = &no_mysql,
       .method = "POST",
       .target = "/varnholt/v1/login",
       .body = "uuid=dev-x&nickname=n",
       .want = kBusy,
       .store = "mysql"},
      {.name = "login of a new player, redis",
       .stores = &no_redis,
       .method = "POST",
       .target = "/varnholt/v1/login",
       .body = "uuid=" + new_uuid + "&nickname=n",
       .want = kBusy,
       .store = "redis"},
      {.name = "bean, mysql",
       .stores = &no_mysql,
       .method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3/4",
       .body = auth_form + "&bean=1",
       .want = kBusy,
       .store = "mysql"},
      {.name = "bean, redis",
       .stores = &no_redis,
       .method = "POST",
       .target = "/varnholt/v1/auth/bean/1/2/3/4",
       .body = auth_form + "&bean=1",
       .want = kBusy,
       .store = "redis"},
      {.name = "order, mysql",
       .stores = &no_mysql,
       .method = "POST",
       .target = "/varnholt/v1/auth/order/1/2/3/4",
       .body = auth_form + "&bean=1",
       .want = kBusy,
       .store = "mysql"},
      {.name = "payback, mysql",
       .stores = &no_mysql,
       .method = "POST",
       .target = "/varnholt/v1/auth/payback/appstore/1/2/3/4",
       .body = auth_form + "&orderid=1",
       .want = kBusy,
       .store = "mysql"},
      {.name = "is_verify, mysql",
       .stores = &no_mysql,
       .method = "GET",
       .target = "/varnholt/v1/is_verify?user_id=1",
       .body = "",
       .want = kBusy,
       .store = "mysql"},
      {.name = "is_verify2, mysql",
       .stores = &no_mysql,
       .method = "GET",
       .target = "/varnholt/v1/is_verify2?app_id=5&channel_id=6&user_id=7",
       .body = "",
       .want = kBusyVerify,
       .store = "mysql"},
      {.name = "verify of a self-hosted app, mysql",
       .stores = &no_mysql,
       .method = "GET",
       .target = "/varnholt/v1/verify?app_id=33&channel_id=1&user_id=9",
       .body = "",
       .want = kBusyVerify,
       .store = "mysql"},
      {.name = "verify of another app, mysql",
       .stores = &no_mysql,
       .method = "GET",
       .target = "/varnholt/v1/verify?app_id=55&channel_id=1&user_id=9",
       .body = "",
       .want = kBusyVerify,
       .store = "mysql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two verify cases share a route and a store and can run within one second, where the rate
    // limit allows one line. Installing the clock anew before each case is what lets both expect
    // exactly one.
    services::SetStoreFailureClockForTest({});
    // A new log per case, so that the count of one below excludes the lines of earlier cases.
    ProgramLog log;
    http::TestRequest req(c.method, c.target);
    if (!c.body.empty()) req.Header("Content-Type", "application/x-www-form-urlencoded");
    req.Body(c.body);
    Answer a = Send(req, TableOver(*c.stores));
    EXPECT_EQ(a.http, 200);
    EXPECT_EQ(a.body, c.want);
    std::vector<std::string> lines = log.StoreLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(c.store)), std::string::npos) << lines[0];
    // Cuts off the query; without a '?' find returns npos and the whole target stays.
    const std::string route(c.target.substr(0, c.target.find('?')));
    // The error line names the route's pattern, not the requested path.
    // "/varnholt/v1/auth/bean/1/2/3/4" becomes
    // "/varnholt/v1/auth/bean/:app_id/:channel_id/:version/:region", while a path without
    // "/auth/", such as "/varnholt/v1/login", is its own pattern.
    const std::string templ =
        route.find("/auth/") == std::string::npos
            ? route
            : route.substr(0, route.rfind("/1/2/3/4")) + "/:app_id/:channel_id/:version/:region";
    EXPECT_NE(lines[0].find(templ), std::string::npos) << lines[0];
  }
  // The failed wallet requests changed nothing.
  EXPECT_EQ(Rows(s.openid).at(0).bean, 5u);
}

// A login whose token too few replicas confirmed answers the store failure, and the token it
// wrote on the primary is gone again (the stack's Redis has no replicas). Its own database
// number, so that no other test's keys are counted.
TEST_F(Accounts, LoginTokenTooFewReplicasConfirmed) {
  redis::Options ro;
  ro.addr = testing::StackFromEnv().redis_addr;
  ro.db = 11;
  // One confirmation is demanded where no replica exists, so the write gives up after the 100 ms
  // of ack_timeout with 0 of 1 confirmed, the text looked for below.
  ro.min_replicas_ack = 1;
  ro.ack_timeout = 100ms;
  redis::Client acked(ro);
  // FLUSHDB empties the selected database alone, here number 11. Keys left by an earlier run would
  // otherwise spoil the count at the end.
  ASSERT_TRUE(acked.Command({"FLUSHDB"}).ok());
  const conf::Stores stores{Real().db, acked};
  services::SetStoreFailureClockForTest({});
  ProgramLog log;
  http::TestRequest req("POST", "/varnholt/v1/login");
  req.Header("Content-Type", "application/x-www-form-urlencoded")
      .Body("uuid=" + Unique("dev") + "&nickname=n");
  Answer a = Send(req, TableOver(stores));
  EXPECT_EQ(a.http, 200);
  EXPECT_EQ(a.body, kBusy);
  std::vector<std::string> lines = log.StoreLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("confirmed by 0 of 1 replicas"), std::string::npos) << lines[0];
  // DBSIZE counts whatever keys there are, so 0 covers the token record and also the player's
  // token set, without the test having to know the token, which the answer does not give.
  auto keys = acked.Command({"DBSIZE"});
  ASSERT_TRUE(keys.ok()) << keys.error().text;
  EXPECT_EQ(keys->integer, 0);
  (void)acked.Close();
}

// A value the column cannot hold is no store failure: the login keeps its answer and no line
// is written.
TEST_F(Accounts, RefusedValueIsNoStoreFailure) {
  services::SetStoreFailureClockForTest({});
  ProgramLog log;
  const std::string uuid = Unique("dev");
  Answer a =
      Login(json::serialize(json::value{{"uuid", uuid}, {"nickname", std::string(70000, 'n')}}));
  EXPECT_EQ(a.status(), 0) << a.body.substr(0, 200);
  // The answer reports success and yet no row was stored; both halves are checked, because the
  // point is that a refused value does not turn into the busy answer.
  EXPECT_TRUE(Rows(xmd5::GetMD5Encode(uuid)).empty());
  EXPECT_TRUE(log.StoreLines().empty());
}

// An outage writes one line per store and route per second, then one with the count of those
// left out.
TEST_F(Accounts, StoreFailureLineIsRateLimited) {
  // The time is shared with the installed clock, not referenced: if an assertion ends the test
  // early, this local is gone before the fixture removes the clock, and the lambda's copy keeps
  // the value alive.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  services::SetStoreFailureClockForTest([now] { return *now; });
  ProgramLog log;
  const http::Router& table = TableOver({ClosedDb(), Real().rds});
  auto login = [&] {
    http::TestRequest req("POST", "/varnholt/v1/login");
    req.Header("Content-Type", "application/x-www-form-urlencoded").Body("uuid=u&nickname=n");
    return Send(req, table);
  };
  auto is_verify = [&] {
    http::TestRequest req("GET", "/varnholt/v1/is_verify?user_id=1");
    return Send(req, table);
  };
  // Of these five failures at the same instant the first writes a line and four are suppressed.
  // The login at 999 ms makes it five, with no new line, so the log holds two: this one and the
  // one for is_verify. At 1000 ms the next login writes the third line and reports "suppressed":5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login().body, kBusy);
  EXPECT_EQ(is_verify().body, kBusy);  // another route has a line of its own
  *now += std::chrono::milliseconds(999);
  EXPECT_EQ(login().body, kBusy);
  ASSERT_EQ(log.StoreLines().size(), 2u);
  *now += std::chrono::milliseconds(1);
  EXPECT_EQ(login().body, kBusy);
  std::vector<std::string> lines = log.StoreLines();
  services::SetStoreFailureClockForTest({});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("/varnholt/v1/login"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mysql"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("suppressed":0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/varnholt/v1/is_verify"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("suppressed":5)"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("stacktrace"), std::string::npos) << lines[2];
}

// The reads that may see any synced node go through the read handle: login's player read, the
// identification, a zero change; a change of the balance writes through the writer.
TEST_F(Accounts, ReadsThatMaySeeAnySyncedNodeUseTheReadHandle) {
  // The relay sits between the read handle and MariaDB and counts the bytes sent by the client.
  // The writer connects directly, so a growing count means that the read handle was used.
  testing::Relay node;
  const auto st = testing::StackFromEnv();
  auto reads = sql::Db::Open(st.mysql_user + ":" + st.mysql_password + "@tcp(" + node.Addr() +
                             ")/" + st.mysql_db + "?charset=utf8mb4");
  ASSERT_TRUE(reads.ok()) << reads.error().text;
  // The third member is the read handle; the other tables in these tests leave it out.
  const http::Router& table = TableOver({Real().db, Real().rds, *reads});
  const std::string uuid = Unique("dev");
  // Compares the relay's counter before and after one request. It proves that something was read
  // through the relay, not that nothing else went to the writer.
  auto through_reads = [&](http::TestRequest& req) {
    const uint64_t before = node.client_bytes();
    Answer a = Send(req, table);
    EXPECT_EQ(a.status(), 0) << a.body;
    return node.client_bytes() > before;
  };
  http::TestRequest login("POST", "/varnholt/v1/login");
  login.Header("Content-Type", "application/json")
      .Body(json::serialize(json::value{{"uuid", uuid}, {"nickname", "n"}}));
  EXPECT_TRUE(through_reads(login));
  // This login goes through the shared table and not the relay; it finds the player created just
  // above and supplies the token for the wallet requests.
  Session s = LoginAs(uuid);
  // With 0 the request is a pure read. With 5 the identification still reads through the relay
  // before the balance is written, so both amounts must move the counter.
  for (int amount : {0, 5}) {
    http::TestRequest req("POST", "/varnholt/v1/auth/bean/1/2/3/4");
    req.Header("Content-Type", "application/json")
        .Header("userid", s.openid)
        .Header("token", s.token)
        .Body("{\"bean\":" + std::to_string(amount) + "}");
    EXPECT_TRUE(through_reads(req)) << amount;
  }
  EXPECT_EQ(testing::TestDb().Scalar("SELECT bean FROM user WHERE openid = '" + s.openid + "'"),
            "5");
  (void)reads->Close();
}

// The player row the identification found is the handler's: a change of the balance takes
// the lookup and one script holding its whole transaction (update, ledger row, commit), a zero
// amount one statement, a returning login one.
TEST_F(Accounts, WalletReadsThePlayerOnce) {
  Session s = LoginAs(Unique("dev"));
  testing::StatementLog log;
  // The Debug() handle is what feeds the statement log. Rows() and LoginAs use other handles, so
  // their statements are not counted.
  const http::Router& table = TableOver({Real().db.Debug(), Real().rds});
  auto count = [&](http::TestRequest& req) {
    // Cleared before the request, so the size returned is the number of statements of this one
    // request.
    log.Clear();
    Answer a = Send(req, table);
    EXPECT_EQ(a.status(), 0) << a.body;
    return log.entries().size();
  };
  auto bean = [&](int amount) {
    http::TestRequest req("POST", "/varnholt/v1/auth/bean/1/2/3/4");
    req.Header("Content-Type", "application/json")
        .Header("userid", s.openid)
        .Header("token", s.token)
        .Body("{\"bean\":" + std::to_string(amount) + "}");
    return count(req);
  };
  EXPECT_EQ(bean(3), 2u);
  EXPECT_EQ(bean(0), 1u);
  EXPECT_EQ(bean(-1), 2u);
  // A new uuid, so the first login has to insert the player and the second finds it: two
  // statements, then one.
  const std::string uuid = Unique("dev");
  auto login = [&] {
    http::TestRequest req("POST", "/varnholt/v1/login");
    req.Header("Content-Type", "application/json")
        .Body(json::serialize(json::value{{"uuid", uuid}, {"nickname", "n"}}));
    return count(req);
  };
  EXPECT_EQ(login(), 2u);  // lookup, insert
  EXPECT_EQ(login(), 1u);
  // The balance confirms that the counted requests did their work: 0 + 3 + 0 - 1 = 2.
  EXPECT_EQ(Rows(s.openid).at(0).bean, 2u);
}

// The two refusals of the identification, and what they leave behind: nothing.
TEST_F(Accounts, AuthRefusals) {
  Session alice = LoginAs(Unique("alice"));
  Session bob = LoginAs(Unique("bob"));
  ASSERT_FALSE(alice.token.empty());
  const std::string stranger = Unique("stranger");
  // The status is the text "401" here, unlike the numeric one in the envelope of the handlers.
  const std::string kNoToken = R"({"msg":"token无效","status":"401"})";
  struct Case {
    std::string name;
    Session who;
    std::string body;
  };
  // The stranger has neither a record nor a row. Bob's token is valid but its record names Bob, so
  // it must not open Alice's account. The last case appends an "x" to Alice's openid: the userid
  // has to equal the recorded one in full, a common beginning is not enough.
  std::vector<Case> cases = {
      {"no userid", {"", alice.token}, R"({"msg":"传userid","status":"401"})"},
      {"no token", {stranger, ""}, kNoToken},
      {"token of no record", {stranger, Unique("tok")}, kNoToken},
      {"token of another player", {alice.openid, bob.token}, kNoToken},
      {"token for a differently cased userid", {alice.openid + "x", alice.token}, kNoToken},
  };
  for (const auto& c : cases) {
    // The amount is not zero, so a request that got past the refusal would show in the balance
    // checked at the end.
    Answer a = Bean(c.who, 5);
    EXPECT_EQ(a.http, 401) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  // A userid with a valid token gets its row on first use, as HostileUseridIsPlainData shows; a
  // refused one must not create any.
  EXPECT_TRUE(Rows(stranger).empty());
  EXPECT_EQ(Rows(alice.openid).at(0).bean, 0u);
}

// Using a token restarts its 24 hours.
TEST_F(Accounts, ValidTokenRestartsExpiry) {
  Session s = LoginAs(Unique("dev"));
  const std::string key = "varnholt_" + s.token;
  // Shortened to 100 seconds first. A fresh token is close to 24 hours anyway, so without this
  // step the check below would pass even if nothing restarted the time.
  ASSERT_TRUE(Real().rds.Expire(key, 100s).ok());
  Answer a = Bean(s, 0);
  ASSERT_EQ(a.http, 200) << a.body;
  auto ttl = Real().rds.Ttl(key);
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 86400s - 60s);
}

// LoadRds reads a record back and restarts its 24 hours; a missing record reads as nothing.
TEST_F(Accounts, TokenRecordRoundTrip) {
  xctx::Info w{Unique("tok"), "OPENID-1", ""};
  ASSERT_TRUE(w.StoreRds(Real().rds).ok());
  ASSERT_TRUE(Real().rds.Expire(xctx::TokenKey(w.Token), 100s).ok());
  // The old openid is filled in on purpose, to show that LoadRds overwrites it. In the missing
  // case below it must end up empty, so that a caller who ignores the result is not left with an
  // identity from before.
  xctx::Info r{w.Token, "stale", ""};
  EXPECT_TRUE(r.LoadRds(Real().rds));
  EXPECT_EQ(r.Openid, "OPENID-1");
  auto ttl = Real().rds.Ttl(xctx::TokenKey(w.Token));
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 86400s - 60s);

  xctx::Info missing{Unique("tok"), "stale", ""};
  EXPECT_FALSE(missing.LoadRds(Real().rds));
  EXPECT_EQ(missing.Openid, "");
}

// A login writes the record and its place in the player's set; tokens whose records are gone
// leave the set at later logins, and with a bound the oldest end, even within one millisecond.
TEST_F(Accounts, TokenSetDropsExpiredAndEndsTheOldest) {
  const redis::Client& rds = Real().rds;
  const std::string openid = Unique("OPENID");
  // Returns the new token with the number of older tokens that the login ended; -1 stands for a
  // store error and matches none of the expected counts. A bound of 0 means no limit.
  auto login = [&](int64_t bound) {
    xctx::Info i{Unique("tok"), openid, ""};
    auto ended = xctx::StoreAndRecordToken(rds, i, bound);
    EXPECT_TRUE(ended.ok()) << ended.error().text;
    return std::pair{i.Token, ended.ok() ? *ended : -1};
  };
  auto [first, none] = login(0);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(rds.Get(xctx::TokenKey(first))->value_or(""), openid);
  // Removes the record but leaves the token's place in the set, the state that a natural expiry
  // produces.
  ASSERT_TRUE(rds.Del(xctx::TokenKey(first)).ok());  // as if it had expired
  auto [second, none2] = login(0);
  EXPECT_EQ(none2, 0);
  EXPECT_EQ(*xctx::LiveTokens(rds, openid), 1);
  // Looks at the raw set, since the count of live tokens alone would not show whether the dead one
  // is still listed.
  auto members = rds.Command({"ZRANGE", xctx::PlayerTokensKey(openid), "0", "-1"});
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->elements.size(), 1u) << "the expired token was dropped";
  EXPECT_EQ(members->elements[0].str, second);

  // The bound is 2: the second and third token fill it, so none ends. The fourth makes three, so
  // the second, now the oldest, ends and its record goes with it. That leaves two tokens for
  // RevokeTokens to count.
  auto [third, kept] = login(2);
  EXPECT_EQ(kept, 0);
  auto [fourth, ended] = login(2);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(rds.Get(xctx::TokenKey(second))->has_value()) << "the oldest token ended";
  for (const std::string& t : {third, fourth}) EXPECT_TRUE(rds.Get(xctx::TokenKey(t))->has_value());
  EXPECT_EQ(*xctx::RevokeTokens(rds, openid), 2);
}

// Each userid/token source reaches the handler, which still binds the whole body.
TEST_F(Accounts, SourcesThroughTheChain) {
  Session s = LoginAs(Unique("dev"));
  const std::string path = "/varnholt/v1/auth/bean/1/2/3/4";
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The cases also fix the precedence: the userid in the query wins over the "someone-else"
  // header, "userid" in a JSON body wins over "openid", and a numeric userid of 42 is passed over
  // in favour of the header, whose name may be in any case.
  std::vector<Case> cases = {
      {.name = "query, bean in form",
       .target = path + "?userid=" + s.openid + "&token=" + s.token,
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"userid", "someone-else"}},
       .body = "bean=1"},
      {.name = "form body",
       .target = path,
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = "userid=" + s.openid + "&token=" + s.token + "&bean=1"},
      {.name = "json body, userid beats openid",
       .target = path,
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"openid":"x","userid":")" + s.openid + R"(","token":")" + s.token +
               R"(","bean":1})"},
      {.name = "json userid as number, case-insensitive headers",
       .target = path,
       .headers = {{"Content-Type", "application/json"}, {"USERID", s.openid}, {"Token", s.token}},
       .body = R"({"userid":42,"bean":1})"},
  };
  uint64_t want = 0;
  for (const auto& c : cases) {
    http::TestRequest req("POST", c.target);
    for (const auto& [k, v] : c.headers) req.Header(k, v);
    req.Body(c.body);
    Answer a = Send(req);
    ASSERT_EQ(a.http, 200) << c.name << ": " << a.body;
    ASSERT_EQ(a.status(), 0) << c.name << ": " << a.body;
    // Every case credits 1 to the same player, so the balances must run 1, 2, 3, 4. A handler that
    // found the body already consumed would see no amount and leave the balance behind.
    EXPECT_EQ(a.bean(), ++want) << c.name;
  }
  EXPECT_EQ(Rows(s.openid).at(0).bean, want);
}

TEST_F(Accounts, WalletBoundaries) {
  struct Case {
    uint64_t balance;
    std::optional<int64_t> amount;  // nullopt: no "bean" key
    std::string body;               // the whole answer
    uint64_t stored;
  };
  const uint64_t kMax = UINT64_MAX;
  // The edges are the exact zero and the two ends of the unsigned range. INT64_MIN has the
  // magnitude 2^63, which no int64 can hold, so a plain negation would overflow; on a balance of
  // 2^63 it must give exactly 0. UINT64_MAX - 1 plus 2 would wrap round to 0 and has to be refused
  // with the row unchanged, and with another message than a short balance gets.
  std::vector<Case> cases = {
      {.balance = 100,
       .amount = -100,
       .body = R"({"status":0,"msg":"done","data":{"bean":0}})",
       .stored = 0},
      {.balance = 100,
       .amount = -101,
       .body = R"({"status":99,"msg":"豆豆数不够","data":null})",
       .stored = 100},
      {.balance = 100,
       .amount = 0,
       .body = R"({"status":0,"msg":"done","data":{"bean":100}})",
       .stored = 100},
      {.balance = 100,
       .amount = std::nullopt,
       .body = R"({"status":0,"msg":"done","data":{"bean":100}})",
       .stored = 100},
      {.balance = 0,
       .amount = 50,
       .body = R"({"status":0,"msg":"done","data":{"bean":50}})",
       .stored = 50},
      {.balance = 0,
       .amount = -1,
       .body = R"({"status":99,"msg":"豆豆数不够","data":null})",
       .stored = 0},
      {.balance = 100,
       .amount = INT64_MIN,
       .body = R"({"status":99,"msg":"豆豆数不够","data":null})",
       .stored = 100},
      {.balance = uint64_t{1} << 63,
       .amount = INT64_MIN,
       .body = R"({"status":0,"msg":"done","data":{"bean":0}})",
       .stored = 0},
      {.balance = kMax - 1,
       .amount = 1,
       .body = R"({"status":0,"msg":"done","data":{"bean":18446744073709551615}})",
       .stored = kMax},
      {.balance = kMax - 1,
       .amount = 2,
       .body = R"({"status":99,"msg":"更新失败","data":null})",
       .stored = kMax - 1},
  };
  for (const auto& c : cases) {
    // A player of its own per case, so that a wrong balance in one does not carry over into the
    // next.
    Session s = LoginAs(Unique("dev"));
    SetBalance(s.openid, c.balance);
    http::TestRequest req("POST", "/varnholt/v1/auth/bean/1/2/3/4");
    // The body is assembled as text, so INT64_MIN reaches the server digit for digit; without an
    // amount it is an empty object and must act like a zero change.
    req.Header("Content-Type", "application/json")
        .Header("userid", s.openid)
        .Header("token", s.token)
        .Body(c.amount ? "{\"bean\":" + std::to_string(*c.amount) + "}" : "{}");
    Answer a = Send(req);
    std::string name = std::to_string(c.balance) + " " +
                       (c.amount ? std::to_string(*c.amount) : std::string("none"));
    EXPECT_EQ(a.http, 200) << name;
    EXPECT_EQ(a.body, c.body) << name;
    EXPECT_EQ(Rows(s.openid).at(0).bean, c.stored) << name;
  }
}

// Concurrent credits all land, and each answer is the balance that operation produced.
TEST_F(Accounts, ConcurrentCreditsAllLand) {
  Session s = LoginAs(Unique("dev"));
  constexpr int kN = 50;
  // Sized in advance, so each thread writes an element of its own and no lock is needed. A failed
  // request leaves its 0 behind, which the checks below would notice.
  std::vector<uint64_t> seen(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      Answer a = Bean(s, 1);
      if (a.http == 200 && a.status() == 0) seen[static_cast<size_t>(i)] = a.bean();
    });
  }
  // The joins must come before the reads of seen, which has no other synchronisation.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Rows(s.openid).at(0).bean, uint64_t{kN});
  std::set<uint64_t> distinct(seen.begin(), seen.end());
  // Fifty different values with 1 as the smallest and 50 as the largest can only be 1 to 50. Two
  // answers showing the same balance, as a separate read after the update could give, would make
  // the set smaller.
  EXPECT_EQ(distinct.size(), size_t{kN});
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), uint64_t{kN});
}

// A client that retries with its key gets the first answer again and is charged once; a key
// used for another amount is refused; a malformed key is a 400 in the envelope's shape.
TEST_F(Accounts, WalletRetryKeys) {
  Session s = LoginAs(Unique("dev"));
  SetBalance(s.openid, 10);
  const std::string key = Unique("key-");
  Answer first = Bean(s, -10, key);
  EXPECT_EQ(first.body, R"({"status":0,"msg":"done","data":{"bean":0}})");
  // Judged afresh, this debit of 10 on a balance of 0 would be refused as too short, so the equal
  // body shows that the stored answer was replayed.
  EXPECT_EQ(Bean(s, -10, key).body, first.body);  // the balance is gone, the answer stays
  EXPECT_EQ(Bean(s, 5, key).body,
            R"({"status":99,"msg":"Idempotency-Key 已用于其他请求","data":null})");
  EXPECT_EQ(Rows(s.openid).at(0).bean, 0u);
  // The same amount that was just refused succeeds under a new key (0 + 5), and once more without
  // a key (5 + 5), so the refusal was tied to the key and left no trace.
  EXPECT_EQ(Bean(s, 5, Unique("key-")).bean(), 5u);
  EXPECT_EQ(Bean(s, 5).bean(), 10u);

  // Empty, one character too long, a control character and bytes outside ASCII. None may credit
  // its 1, which the 11 in the next request confirms.
  for (const std::string& bad :
       {std::string(""), std::string(65, 'k'), std::string("a\tb"), std::string("caf\xc3\xa9")}) {
    Answer a = Bean(s, 1, bad);
    EXPECT_EQ(a.http, 400) << bad;
    EXPECT_EQ(a.body, R"({"status":99,"msg":"Idempotency-Key 无效","data":null})") << bad;
  }
  // The longest accepted key, 64 characters, made of the last printable ASCII character: 10 + 1 =
  // 11.
  EXPECT_EQ(Bean(s, 1, std::string(64, '~')).bean(), 11u);
  EXPECT_EQ(Rows(s.openid).at(0).bean, 11u);
}

// An order created again with its key is the same order; another body under the key is refused.
TEST_F(Accounts, OrderRetryKeys) {
  Session s = LoginAs(Unique("dev"));
  auto order = [&](std::string_view body, const std::string& key) {
    http::TestRequest req("POST", "/varnholt/v1/auth/order/1/2/3/4");
    req.Header("Content-Type", "application/json")
        .Header("userid", s.openid)
        .Header("token", s.token)
        .Header("Idempotency-Key", key)
        .Body(std::string(body));
    return Send(req);
  };
  const std::string key = Unique("key-");
  Answer first = order(R"({"bean":60,"url":"u"})", key);
  ASSERT_EQ(first.status(), 0) << first.body;
  EXPECT_EQ(order(R"({"bean":60,"url":"u"})", key).body, first.body);
  const std::string reused = R"({"status":99,"msg":"Idempotency-Key 已用于其他请求","data":null})";
  // One field differs at a time, first the amount and then the url, so a comparison that left out
  // either would be caught.
  EXPECT_EQ(order(R"({"bean":61,"url":"u"})", key).body, reused);
  EXPECT_EQ(order(R"({"bean":60,"url":"v"})", key).body, reused);
  EXPECT_EQ(testing::TestDb().Scalar("SELECT COUNT(*) FROM apple_order WHERE openid = '" +
                                     s.openid + "'"),
            "1");
  // The same body under a new key is a new order: the key decides what counts as a retry, not the
  // content.
  Answer other = order(R"({"bean":60,"url":"u"})", Unique("key-"));
  ASSERT_EQ(other.status(), 0);
  EXPECT_NE(other.Text("data", "orderid"), first.Text("data", "orderid"));
  EXPECT_EQ(order("{}", "").http, 400);
}

// Concurrent debits never take the balance below zero.
TEST_F(Accounts, ConcurrentDebitsCannotOverdraw) {
  Session s = LoginAs(Unique("dev"));
  SetBalance(s.openid, 10);
  constexpr int kN = 20;
  // Counted in atomics by the threads and asserted after the joins. An answer of any other kind
  // raises neither counter, so the two tens also show that none of the 20 requests failed in
  // another way.
  std::atomic<int> ok{0}, short_of{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&] {
      Answer a = Bean(s, -1);
      if (a.http == 200 && a.status() == 0) ++ok;
      if (a.http == 200 && a.status() == 99 && a.msg() == "豆豆数不够") ++short_of;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(short_of.load(), 10);
  EXPECT_EQ(Rows(s.openid).at(0).bean, 0u);
}

// A userid is data: quotes, SQL text and 10 KB are stored exactly as given.
TEST_F(Accounts, HostileUseridIsPlainData) {
  for (const std::string& hostile :
       {std::string("a'b\"c\\d"), std::string("x' OR '1'='1"),
        std::string("'; DROP TABLE user; --"), std::string(10 * 1024, 'z')}) {
    // The unique beginning keeps the players of different runs apart, while the hostile text stays
    // whole behind it.
    const std::string userid = Unique("u") + hostile;
    const std::string tok = Unique("tok");
    // The record is written directly, because a login would hash the uuid into a harmless openid
    // and the text would never reach the queries. The key prefix must match the one the server
    // reads.
    ASSERT_TRUE(Real().rds.Set("varnholt_" + tok, userid, 60s).ok());
    http::TestRequest req("POST", "/varnholt/v1/auth/bean/1/2/3/4");
    req.Header("Content-Type", "application/json")
        .Body(json::serialize(json::value{{"userid", userid}, {"token", tok}, {"bean", 3}}));
    Answer a = Send(req);
    ASSERT_EQ(a.http, 200) << a.body.substr(0, 200);
    auto rows = Rows(userid);
    // The lookup binds the original text, so finding one row shows that it was stored without
    // truncation or alteration, the one of more than 10 KB included.
    ASSERT_EQ(rows.size(), 1u) << userid.substr(0, 40);
    EXPECT_EQ(rows[0].bean, 3u);
    EXPECT_EQ(a.bean(), 3u);
  }
  // Succeeds only while the table exists, which is the check on the DROP TABLE text.
  auto count = Real().db.Query("SELECT COUNT(*) FROM user");
  EXPECT_TRUE(count.ok()) << count.error().text;
}

}  // namespace
}  // namespace varnholt

// The purchase road against the real MariaDB and local mock App Store peers: order creation,
// the gathering of order number and receipt, the exchange with the App Store, and settlement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/conf/conf.h"
#include "internal/data/appstore.h"
#include "internal/services/order.h"
#include "internal/services/payback.h"
#include "lib/metrics/registry.h"
#include "lib/utils/utils.h"
#include "pkg/appstore/receipt.h"
#include "pkg/appstore/settings.h"
#include "pkg/xctx/xctx.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/der.h"
#include "platform/crypto/ocsp.h"
#include "platform/http/json_writer.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/output.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/conf_scope.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"
#include "tests/support/mock_http.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"
#include "tests/support/statement_log.h"
#include "tests/support/test_pki.h"

namespace varnholt {
namespace {

using testing::Behaviour;
using testing::HeaderList;
using testing::HttpPost;
using testing::HttpReply;
using testing::MockHttp;

namespace json = boost::json;
using namespace std::chrono_literals;

// The two keys must differ, because tests seal an envelope with the key of the brand that is not
// configured and expect it to be refused. SetEndpoints installs both, and the brand setting
// decides which of them opens an envelope.
constexpr std::string_view kKeyBrand1 = "A1b2C3d4E5f6A7b8C9d0E1f2A3b4C5d6";
constexpr std::string_view kKeyOther = "F6e5D4c3B2a1F6e5D4c3B2a1F6e5D4c3";
// A valid answer whose chosen transaction is "tx-new" + `suffix` (own receipt: "own-1"), of the
// app `bundle` when one is given.
std::string GoodAnswer(std::string_view suffix = "", std::string_view bundle = "") {
  // Without a bundle the member is left out altogether instead of being written empty.
  // ReceiptAnswersAreBoundToTheAppAndToTheOrder relies on that: an answer naming no app is refused
  // once bundle ids are configured.
  const std::string bundle_key =
      bundle.empty() ? std::string() : R"("bundle_id":")" + std::string(bundle) + R"(",)";
  // The newest purchase wins: of the dates 100 and 200 the second is chosen, so the tests expect
  // "tx-new" plus the suffix. The receipt's own "own-1" is expected only when the request also
  // carries a curReceipt header.
  return R"({"status":0,"receipt":{"receipt_type":"ProductionSandbox",)" + bundle_key +
         R"("transaction_id":"own-1",)"
         R"("in_app":[{"transaction_id":"tx-old","product_id":"p","purchase_date_ms":"100"},)"
         R"({"transaction_id":"tx-new)" +
         std::string(suffix) + R"(","product_id":"p","purchase_date_ms":"200"}]}})";
}
// ProbeHandler is mounted on this path and on the one below. The Data header is read here and
// ignored there, which the gathering table checks with an envelope naming a missing order.
constexpr std::string_view kProbeOnPayback = "/probe/payback/appstore/x";
constexpr std::string_view kProbeElsewhere = "/probe/other";
// The four trailing segments fill :app_id, :channel_id, :version and :region of the routes
// registered in SetUpTestSuite.
constexpr std::string_view kOrderPath = "/varnholt/v1/auth/order/1/2/3/4";
constexpr std::string_view kPayPath = "/varnholt/v1/auth/payback/appstore/1/2/3/4";
constexpr std::string_view kCallerHeader = "X-Test-Openid";

// A text no other test run uses, for order numbers and openids.
std::string Unique(std::string_view prefix) {
  // The process id separates test programs running at the same time, the clock separates runs that
  // get the same id again, and the counter separates calls within one run, even from several
  // threads. A result looks like "T4242_123456789_7".
  static std::atomic<int> n{0};
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(ns) + "_" +
         std::to_string(++n);
}

// The "Data" header a client sends: sealed payload with "/" as "-" and "+" as ",".
std::string Envelope(std::string_view payload, std::string_view appkey = kKeyBrand1) {
  // The key proper is the appkey between two "1001" marks. The routes have to arrive at the same
  // text, otherwise opening the envelope fails at its check value, as the case with the other
  // brand's key shows.
  std::string key = "1001" + std::string(appkey) + "1001";
  std::string s = utils::Authcode(payload, true, key);
  // One pass is enough, since neither replacement produces a character that the other one looks
  // for.
  for (char& c : s) {
    if (c == '/') c = '-';
    if (c == '+') c = ',';
  }
  return s;
}

// Answers a marker text for a body that is not an object with "receipt-data", so a caller's
// comparison fails with a readable difference instead of an exception from the lookup.
std::string ReceiptSent(const testing::RecordedRequest& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("receipt-data")) return "<bad body>";
  return std::string(v.at("receipt-data").as_string());
}

// What the probe route reports of one Verify.
struct Probe {
  // Empty when Verify succeeded. RunProbe also puts its own message here when the probe's answer
  // is not JSON, so comparing this field catches a broken probe too.
  std::string error;
  std::string step;  // the envelope's step, then the verification's
  // True when Verify left a status text. A failure can come without one: see
  // ValidAnswerWithoutTransactionIdGivesNoMap.
  bool has_map = false;
  std::map<std::string, std::string> map;
};

// The stores the routes under test use; a test may swap them before its requests.
conf::Stores g_stores;

// Answers the outcome of gathering and Verify as JSON, so the tests can see it.
void ProbeHandler(http::Context& c) {
  // The settings are read from g_stores for each request, so a SetEndpoints call between two
  // requests takes effect on the second although the server was started long before.
  const data::VerifySettings settings = data::VerifySettings::From(g_stores);
  std::string envelope_step;
  // GatherPayment runs as an argument, so it has filled envelope_step before Verify starts and
  // before the step text is put together below.
  data::VerifyResult r = data::AppStore{}.Verify(
      g_stores.db, services::GatherPayment(c, settings, &envelope_step), settings);
  http::JsonWriter w;
  w.BeginObject().Key("error").String(r.error.ok() ? "" : r.error.error().text);
  // With "envelope expiry" from gathering and "order lookup (no such order)" from verification
  // this gives "envelope expiry, then order lookup (no such order)". Without an envelope problem
  // the verification's step stands alone.
  w.Key("step").String(envelope_step + (envelope_step.empty() ? "" : ", then ") +
                       std::string(r.step));
  // The "map" object is written even when it has no members, because RunProbe reads it
  // unconditionally. On a refusal with a status text it holds that text and nothing else, since
  // r.purchase is then unset.
  w.Key("has_map").Bool(!r.response_text.empty()).Key("map").BeginObject();
  if (!r.response_text.empty()) w.Key("response_text").String(r.response_text);
  if (r.purchase) {
    w.Key("order_id").String(r.purchase->OrderId);
    w.Key("transaction_id").String(r.purchase->TransactionId);
    w.Key("openid").String(r.purchase->Openid);
    // Sent as text because RunProbe reads each member of the map as a string.
    w.Key("award").String(std::to_string(r.purchase->Award));
  }
  w.EndObject().EndObject();
  c.JSON(200, w.Take());
}

// Stands in for the identification middleware: the caller is whoever the header names.
void TestIdentity(http::Context& c) {
  // A request without the header gets an empty openid. The info is stored before Next, so the
  // Order and PayBack handlers further down the chain find the caller; the probe routes hang off
  // the root and do not pass through here.
  xctx::Info info;
  info.Openid = std::string(c.Header(kCallerHeader));
  info.StoreCtx(c);
  c.Next();
}

// The server, the routes and the database handle are made once for the suite, while the mocks, the
// settings and the transaction id are new for each test. The two meet in g_stores: the handlers
// read it when a request arrives, so a test steers the running server by changing it.
class PurchasesTest : public ::testing::Test {
 protected:
  // A failure cannot be reported against a test from here, so the open error is kept in
  // open_error_ for SetUp to raise. With the stack down nothing is created, and SetUp's stack
  // check comes before its first use of db_.
  static void SetUpTestSuite() {
    if (!testing::StackDownReason().empty()) return;
    const testing::StackSettings s = testing::StackFromEnv();
    Result<sql::Db> db = sql::Db::Open(s.mysql_user + ":" + s.mysql_password + "@tcp(" +
                                       s.mysql_addr + ")/" + s.mysql_db + "?charset=utf8mb4");
    if (!db) {
      open_error_ = db.error().text;
      return;
    }
    db_ = *db;

    router_ = std::make_unique<http::Router>();
    // The caller's identity is needed by order creation and settlement, so those two sit in a
    // group with TestIdentity. The probes answer without knowing who asks.
    auto& auth = router_->Group("/varnholt/v1").Group("/auth");
    auth.Use({"TestIdentity", TestIdentity});
    auth.POST("/order/:app_id/:channel_id/:version/:region",
              {"Order", [](http::Context& c) { services::Order(c, g_stores); }});
    auth.POST("/payback/appstore/:app_id/:channel_id/:version/:region",
              {"PayBack", [](http::Context& c) { services::PayBack(c, g_stores); }});
    router_->Root().POST(kProbeOnPayback, {"ProbePay", ProbeHandler});
    router_->Root().POST(kProbeElsewhere, {"ProbeOther", ProbeHandler});

    server_ = std::make_unique<testing::InProcessServer>(*router_);
    port_ = server_->port();
  }

  static void TearDownTestSuite() {
    // The server goes first, because it was started on *router_ and its handlers use the database.
    // Closing the handle or destroying the routes earlier would pull them from under a running
    // server.
    server_.reset();
    router_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    // SignedPurchasesTest runs this set-up and tear-down again in the same process. An error left
    // over from the first suite would fail all its tests even if its own connection opened.
    open_error_.reset();
  }

  void SetUp() override {
    VH_REQUIRE_STACK();
    ASSERT_FALSE(open_error_) << *open_error_;
    ASSERT_GT(port_, 0) << "the in-process server did not start";
    // This has to come before SetEndpoints: it replaces the whole struct, and would drop the
    // settings pointer if it ran afterwards.
    g_stores = {*db_, redis::Client()};
    // The sandbox is the default address, and both mocks are on the list of addresses an order may
    // name in its url. EndpointChoice and the 21007 test depend on production being on that list.
    SetEndpoints(sandbox_.Url() + "/verifyReceipt",
                 {sandbox_.Url() + "/verifyReceipt", production_.Url() + "/verifyReceipt"});
    // Each test settles under a transaction of its own: one transaction settles one order.
    tx_ = Unique("-");
    // Both mocks give the same answer, so a test can tell which of them was asked from the request
    // counts alone.
    sandbox_.ServeJson(GoodAnswer(tx_));
    production_.ServeJson(GoodAnswer(tx_));
  }

  // The settings of the routes under test: brand 1, both keys, the given App Store addresses.
  void SetEndpoints(std::string sandbox, std::vector<std::string> endpoints, int64_t brand = 1) {
    // A new settings object is built each time and its pointer swapped in; the object that earlier
    // requests were given is not altered. Brand 1 opens envelopes with kKeyBrand1, and brand 2
    // with kKeyOther.
    auto s = std::make_shared<xconf::Settings>();
    s->brand = brand;
    s->appkey_brand1 = kKeyBrand1;
    s->appkey_other = kKeyOther;
    s->appstore_sandbox_url = std::move(sandbox);
    s->appstore_endpoints = std::move(endpoints);
    g_stores.settings = s;
  }

  // The assertion returns from this helper only. After a failed insert AddOrder or AddUser still
  // hands back its id and the test goes on, with the failure already recorded.
  static void Exec(std::string_view stmt, const sql::Params& args) {
    Result<sql::ExecResult> r = db_->Exec(stmt, args);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  // A stored order as order creation leaves it, unless told otherwise.
  static std::string AddOrder(std::string_view openid, std::string award = "[15,60]",
                              int64_t status = 0, std::string url = "") {
    // The award is a JSON array whose second number is the beans to credit: "[15,60]" credits 60
    // and "[15,-5]" takes 5 away. Status 0 is an open order and 1 a settled one.
    std::string id = Unique("T");
    Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES (?,?,?,?,?)",
         {id, award, status, url, std::string(openid)});
    return id;
  }
  // Only the user row is written, with no ledger entry for the balance. That is why the first
  // settlement of such a user adds an "opening" row as well as its own. The parameter is unsigned
  // so a test can start close to the column's upper end.
  static std::string AddUser(uint64_t bean) {
    std::string openid = Unique("U");
    Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES (?, '', ?, 0)", {openid, bean});
    return openid;
  }
  // Returns the first column of the first row. A failed query, no row and a NULL all give nullopt,
  // so a caller cannot tell them apart.
  static std::optional<std::string> Cell(std::string_view stmt, const std::string& key) {
    Result<sql::Rows> r = db_->Query(stmt, {key});
    if (!r || r->empty() || !r->rows[0][0]) return std::nullopt;
    return *r->rows[0][0];
  }
  static std::string OrderStatus(const std::string& id) {
    return Cell("SELECT status FROM apple_order WHERE order_id=?", id).value_or("<none>");
  }
  static std::string Balance(const std::string& openid) {
    return Cell("SELECT bean FROM user WHERE openid=?", openid).value_or("<none>");
  }

  // When no answer comes, the failure is recorded and an empty reply returned, so the callers can
  // go on to compare bodies without a check of their own.
  static HttpReply Post(std::string_view path, std::string_view body, HeaderList headers) {
    Result<HttpReply> r = HttpPost(port_, path, body, headers);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : HttpReply{};
  }

  // The form's content type is added only when there is a form. The header-only cases therefore
  // reach the route with an empty body and no type.
  static Probe RunProbe(std::string_view path, HeaderList headers, std::string_view form = {}) {
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    HttpReply reply = Post(path, form, headers);
    Probe p;
    boost::system::error_code ec;
    json::value v = json::parse(reply.body, ec);
    if (ec) {
      // The raw body is kept in the message, because callers compare p.error first and so show
      // what the server really sent.
      p.error = "<probe answer not JSON: " + reply.body + ">";
      return p;
    }
    p.error = std::string(v.at("error").as_string());
    p.step = std::string(v.at("step").as_string());
    p.has_map = v.at("has_map").as_bool();
    for (const auto& kv : v.at("map").as_object()) {
      p.map[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    return p;
  }

  // The caller and the order are separate arguments, so a test can let one player pay for
  // another's order. The order number goes into both the form and a header, while the receipt
  // travels as a header only.
  static HttpReply Pay(const std::string& caller, const std::string& order_id,
                       std::string_view receipt = "R") {
    return Post(kPayPath, "orderid=" + order_id,
                {{std::string(kCallerHeader), caller},
                 {"orderid", order_id},
                 {"receipt", std::string(receipt)},
                 {"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // Empty when the stack is down or the open failed. SetUp has to stop such a test before anything
  // dereferences it.
  static inline std::optional<sql::Db> db_;
  static inline std::optional<std::string> open_error_;
  static inline std::unique_ptr<http::Router> router_;
  static inline std::unique_ptr<testing::InProcessServer> server_;
  static inline int port_ = 0;

  // What SetUp and the tests change in the process, put back after each test.
  testing::ScopedValue<conf::Stores> stores_back_{g_stores};

  // As members of the fixture the mocks are new for each test, so request counts start at zero and
  // no scripted answer carries over from the test before.
  MockHttp sandbox_;
  MockHttp production_;
  std::string tx_;
  // The App Store settings a test installs, back to none after it.
  struct KeepAppStore {
    // Doing this in a destructor makes it happen even when an ASSERT leaves the test early. Roots
    // or product prices left installed would change how the next test's receipts are judged.
    ~KeepAppStore() { appstore::Install({}); }
  } appstore_back_;
};

// PayBack gives this same answer for the refusals tested here, so it does not say what went wrong.
// Tests look at the order and the balance for the effect, and ask the probe route for the reason.
constexpr std::string_view kFailed = R"({"status":99,"msg":"校验失败","data":null})";

// Where the order number and receipt come from, and which status-text shape follows.
TEST_F(PurchasesTest, GatheringOrderAndStatusShapes) {
  const std::string creator = AddUser(0);
  const std::string order = AddOrder(creator);
  const std::string settled = AddOrder(creator, "[15,60]", 1);
  const std::string missing = Unique("missing");
  // The shape tells where gathering ended. It is "code"/"info" when the order number came from the
  // first header pass or from an opened envelope, and "status"/"msg" when gathering had to go on
  // after a broken envelope, consult the form, or found nothing.
  const std::string ok_new = R"({"code":0,"info":"success"})";
  const std::string ok_old = R"({"status":0,"msg":"success"})";
  const std::string none_new = R"({"code":-600,"info":"order not find"})";
  const std::string none_old = R"({"status":-600,"msg":"order not find"})";

  struct Case {
    std::string name;
    std::string_view path;
    HeaderList headers;
    std::string form;
    std::string error;  // "" for success
    std::string response_text;
    std::string receipt_sent;  // "" when the App Store must not be asked
    std::string transaction;   // on success
  };
  // Two rows are easy to misread. With curReceipt beside the envelope, that header's text is what
  // the App Store is sent, and the receipt's own transaction "own-1" is chosen over the newest
  // purchase. With a broken envelope the plain headers still supply the order, but the answer
  // takes the old shape.
  const std::vector<Case> cases = {
      {.name = "plain headers",
       .path = kProbeOnPayback,
       .headers = {{"orderid", order}, {"receipt", "R1"}},
       .form = "",
       .error = "",
       .response_text = ok_new,
       .receipt_sent = "R1",
       .transaction = "tx-new" + tx_},
      {.name = "header names in any case",
       .path = kProbeOnPayback,
       .headers = {{"ORDERID", order}, {"ReCeIpT", "R1"}},
       .form = "",
       .error = "",
       .response_text = ok_new,
       .receipt_sent = "R1",
       .transaction = "tx-new" + tx_},
      {.name = "unknown order",
       .path = kProbeOnPayback,
       .headers = {{"orderid", missing}, {"receipt", "R1"}},
       .form = "",
       .error = "order not find",
       .response_text = none_new,
       .receipt_sent = "",
       .transaction = ""},
      {.name = "settled order",
       .path = kProbeOnPayback,
       .headers = {{"orderid", settled}, {"receipt", "R1"}},
       .form = "",
       .error = "order not find",
       .response_text = none_new,
       .receipt_sent = "",
       .transaction = ""},
      {.name = "form fields only",
       .path = kProbeOnPayback,
       .headers = {},
       .form = "orderid=" + order + "&receipt=R2",
       .error = "",
       .response_text = ok_old,
       .receipt_sent = "R2",
       .transaction = "tx-new" + tx_},
      {.name = "nothing given",
       .path = kProbeOnPayback,
       .headers = {},
       .form = "",
       .error = "order not find",
       .response_text = none_old,
       .receipt_sent = "",
       .transaction = ""},
      {.name = "envelope replaces headers",
       .path = kProbeOnPayback,
       .headers = {{"orderid", missing},
                   {"receipt", "hdr"},
                   {"Data", Envelope("orderid=" + order + "&receipt=R3")}},
       .form = "",
       .error = "",
       .response_text = ok_new,
       .receipt_sent = "R3",
       .transaction = "tx-new" + tx_},
      {.name = "curReceipt header beside the envelope",
       .path = kProbeOnPayback,
       .headers = {{"Data", Envelope("orderid=" + order + "&receipt=R3")}, {"curReceipt", "C1"}},
       .form = "",
       .error = "",
       .response_text = ok_new,
       .receipt_sent = "C1",
       .transaction = "own-1"},
      {.name = "broken envelope: second header pass restores the header",
       .path = kProbeOnPayback,
       .headers = {{"orderid", order}, {"receipt", "R1"}, {"Data", "not-an-envelope-at-all"}},
       .form = "",
       .error = "",
       .response_text = ok_old,
       .receipt_sent = "R1",
       .transaction = "tx-new" + tx_},
      {.name = "envelope without order number: form consulted",
       .path = kProbeOnPayback,
       .headers = {{"Data", Envelope("receipt=zz&x=1")}},
       .form = "orderid=" + order + "&receipt=R2",
       .error = "",
       .response_text = ok_old,
       .receipt_sent = "R2",
       .transaction = "tx-new" + tx_},
      {.name = "envelope sealed with the other brand's key",
       .path = kProbeOnPayback,
       .headers = {{"Data", Envelope("orderid=" + order + "&receipt=R3", kKeyOther)}},
       .form = "",
       .error = "order not find",
       .response_text = none_old,
       .receipt_sent = "",
       .transaction = ""},
      {.name = "envelope ignored off the settlement path",
       .path = kProbeElsewhere,
       .headers = {{"orderid", order},
                   {"receipt", "R1"},
                   {"Data", Envelope("orderid=" + missing + "&receipt=x")}},
       .form = "",
       .error = "",
       .response_text = ok_new,
       .receipt_sent = "R1",
       .transaction = "tx-new" + tx_},
  };
  // The probe verifies without settling, so one open order and one transaction id can serve every
  // successful row. If Verify changed the order, the second such row would already fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mock lives for the whole test. Without this the count and the body checked below could
    // belong to an earlier row.
    sandbox_.ClearRequests();
    Probe p = RunProbe(c.path, c.headers, c.form);
    EXPECT_EQ(p.error, c.error);
    ASSERT_TRUE(p.has_map);
    EXPECT_EQ(p.map["response_text"], c.response_text);
    std::vector<testing::RecordedRequest> seen = sandbox_.Requests();
    // These rows fail at the order lookup, which comes before the App Store is asked: no request
    // may be seen, and the map holds the status text alone.
    if (c.receipt_sent.empty()) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(p.map.size(), 1u);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(ReceiptSent(seen[0]), c.receipt_sent);
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(p.map["order_id"], order);
    EXPECT_EQ(p.map["transaction_id"], c.transaction);
    EXPECT_EQ(p.map["openid"], creator);
    // The second number of the stored "[15,60]".
    EXPECT_EQ(p.map["award"], "60");
  }
}

// Every refusal answers and logs alike ("order not find" for most): the step names the check.
TEST_F(PurchasesTest, EachRefusalNamesItsStep) {
  const std::string creator = AddUser(0);
  const std::string order = AddOrder(creator);
  const std::string settled = AddOrder(creator, "[15,60]", 1);
  const std::string key = "1001" + std::string(kKeyBrand1) + "1001";
  // Sealed as of time 1000 with a life of 60, so it has long lapsed when the route opens it. The
  // key is the right one for brand 1, which leaves the expiry as the only thing wrong. Envelope
  // cannot set the time, hence the direct call.
  std::string expired = utils::AuthcodeAt(1000, "orderid=" + order + "&receipt=R", true, key, 60);
  // The same two replacements as in Envelope. Without them the text might be damaged in transit
  // and fail at the check value instead of at the expiry.
  for (char& ch : expired) ch = ch == '/' ? '-' : ch == '+' ? ',' : ch;
  struct Case {
    const char* name;
    HeaderList headers;
    std::string step;
  } cases[] = {
      {"unknown order",
       {{"orderid", Unique("missing")}, {"receipt", "R"}},
       "order lookup (no such order)"},
      {"settled order", {{"orderid", settled}, {"receipt", "R"}}, "replay (order settled)"},
      {"other brand's key",
       {{"Data", Envelope("orderid=" + order + "&receipt=R", kKeyOther)}},
       "envelope check value (wrong key or damaged text), then order lookup (no such order)"},
      {"expired envelope",
       {{"Data", expired}},
       "envelope expiry, then order lookup (no such order)"},
      {"payload without \"&\"",
       {{"Data", Envelope("orderid=" + order)}},
       "envelope payload (no \"&\"), then order lookup (no such order)"},
  };
  // A failed envelope does not end the request. Gathering goes on without an order number, which
  // then fails the lookup, so those rows show two steps joined by ", then".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = RunProbe(kProbeOnPayback, c.headers);
    EXPECT_EQ(p.error, "order not find");
    EXPECT_EQ(p.step, c.step);
  }
  // The order is good here, so verification gets as far as the App Store. Its non-zero status
  // gives another error text and another step than the lookups above.
  sandbox_.ServeJson(R"({"status":21002})");
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "sign err");
  EXPECT_EQ(p.step, "App Store status");
}

// The other brand value selects the other key.
TEST_F(PurchasesTest, BrandSelectsTheEnvelopeKey) {
  const std::string order = AddOrder(AddUser(0));
  // The addresses are the same as in SetUp and only the brand becomes 2. An envelope sealed with
  // kKeyOther, refused under brand 1 in the tests above, now has to open.
  SetEndpoints(sandbox_.Url() + "/verifyReceipt",
               {sandbox_.Url() + "/verifyReceipt", production_.Url() + "/verifyReceipt"}, 2);
  Probe p =
      RunProbe(kProbeOnPayback, {{"Data", Envelope("orderid=" + order + "&receipt=R", kKeyOther)}});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.map["response_text"], R"({"code":0,"info":"success"})");
}

// App Store calls are counted like those to the other outside services: one per try.
TEST_F(PurchasesTest, AppStoreCallsAreCountedInTheOutboundMetrics) {
  // Reads one series out of the exposition text. A series that does not exist yet counts as 0, so
  // the first call in a process needs no special case.
  auto count = [](std::string_view outcome) {
    auto families = metrics::Default().Gather();
    EXPECT_TRUE(families.ok());
    const std::string text = families.ok() ? metrics::ExpositionText(*families) : "";
    const std::regex line("varnholt_outbound_requests_total\\{outcome=\"" + std::string(outcome) +
                          "\",service=\"appstore\"\\} (\\d+)");
    std::smatch m;
    return std::regex_search(text, m, line) ? std::stoi(m[1]) : 0;
  };
  // The registry belongs to the whole process and earlier tests have moved these counters, so only
  // the differences mean something.
  const int ok_before = count("ok"), transport_before = count("transport");
  // One Verify makes two tries here: the dropped connection adds 1 to "transport" and the answer
  // that follows adds 1 to "ok".
  sandbox_.Script({Behaviour::Drop(), Behaviour::Json(GoodAnswer(tx_))});
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", AddOrder(AddUser(0))}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(count("ok"), ok_before + 1);
  EXPECT_EQ(count("transport"), transport_before + 1);
}

TEST_F(PurchasesTest, RetriesTransportFailuresOnly) {
  const std::string order = AddOrder(AddUser(0));
  const HeaderList headers{{"orderid", order}, {"receipt", "R"}};
  struct Case {
    std::string name;
    std::vector<Behaviour> script;
    std::string error;
    std::string response_text;
    // The number of requests the mock has to see, first try included.
    size_t attempts;
  };
  // Where a row should stop early, its script ends with a good answer that must stay unserved: one
  // try too many would reach it and turn the error into a success. Three tries is the limit for
  // lost connections. Anything that came back, even an HTML page or a cut body, is final after
  // one.
  const std::vector<Case> cases = {
      {.name = "two drops then an answer",
       .script = {Behaviour::Drop(), Behaviour::Reset(), Behaviour::Json(GoodAnswer(tx_))},
       .error = "",
       .response_text = R"({"code":0,"info":"success"})",
       .attempts = 3},
      {.name = "three drops",
       .script = {Behaviour::Drop(), Behaviour::Drop(), Behaviour::Drop(),
                  Behaviour::Json(GoodAnswer(tx_))},
       .error = "send to apple err！",
       .response_text = R"({"code":601,"info":"send to apple err！"})",
       .attempts = 3},
      {.name = "an HTML page",
       .script = {Behaviour::Html("<html><body>busy</body></html>", 503),
                  Behaviour::Json(GoodAnswer(tx_))},
       .error = "request is nil",
       .response_text = R"({"code":601,"info":"request is err"})",
       .attempts = 1},
      {.name = "a body cut short",
       .script = {Behaviour::CutBody(200, R"({"status":)", 100), Behaviour::Json(GoodAnswer(tx_))},
       .error = "request is nil",
       .response_text = R"({"code":601,"info":"request is err"})",
       .attempts = 1},
      {.name = "a refused receipt",
       .script = {Behaviour::Json(R"({"status":21002})"), Behaviour::Json(GoodAnswer(tx_))},
       .error = "sign err",
       .response_text =
           R"({"code":-600,"info":"支付凭证验证不通过！)" + sandbox_.Url() + R"(/verifyReceipt"})",
       .attempts = 1},
      {.name = "an answer without status counts as valid",
       .script = {Behaviour::Json(
           R"({"receipt":{"in_app":[{"transaction_id":"t","purchase_date_ms":"5"}]}})")},
       .error = "",
       .response_text = R"({"code":0,"info":"success"})",
       .attempts = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.ClearRequests();
    // Some rows leave part of their script unserved. The new script has to take the place of that
    // rest, or the next row would begin with a leftover good answer.
    sandbox_.Script(c.script);
    Probe p = RunProbe(kProbeOnPayback, headers);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.map["response_text"], c.response_text);
    EXPECT_EQ(sandbox_.RequestCount(), c.attempts);
  }
}

TEST_F(PurchasesTest, ValidAnswerWithoutTransactionIdGivesNoMap) {
  const std::string order = AddOrder(AddUser(0));
  // A purchase dated 0 is not chosen, whereas one dated 5 is in the retry table above. The receipt
  // has no transaction id of its own either, so the answer is valid but names nothing to settle.
  sandbox_.ServeJson(
      R"({"status":0,"receipt":{"in_app":[{"transaction_id":"t","purchase_date_ms":"0"}]}})");
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "transactionid is nil");
  EXPECT_FALSE(p.has_map);
}

TEST_F(PurchasesTest, MalformedEndpointIsNotTried) {
  const std::string order = AddOrder(AddUser(0));
  // The order has no url, so the default address is the one used. It cannot be parsed, and the
  // outcome reads the same as after three lost connections.
  SetEndpoints("not a url", {});
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "send to apple err！");
  EXPECT_EQ(p.map["response_text"], R"({"code":601,"info":"send to apple err！"})");
}

// An order's url is used only when it is one of the configured endpoints.
TEST_F(PurchasesTest, EndpointChoice) {
  const std::string user = AddUser(0);
  struct Case {
    std::string url;
    bool production;
  };
  // The comparison is exact: a trailing slash is enough to fall back to the sandbox. For the
  // address on port 1, success itself is the proof that it was not used, since no mock listens
  // there.
  for (const Case& c : std::vector<Case>{{production_.Url() + "/verifyReceipt", true},
                                         {production_.Url() + "/verifyReceipt/", false},
                                         {"http://127.0.0.1:1/verifyReceipt", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    sandbox_.ClearRequests();
    production_.ClearRequests();
    const std::string order = AddOrder(user, "[15,60]", 0, c.url);
    Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", "R"}});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(production_.RequestCount(), c.production ? 1u : 0u);
    EXPECT_EQ(sandbox_.RequestCount(), c.production ? 0u : 1u);
    // Requests() is empty when production was asked, so indexing it needs this guard.
    if (!sandbox_.Requests().empty()) {
      EXPECT_EQ(sandbox_.Requests()[0].path, "/verifyReceipt");
    }
  }
}

// Order creation, verification and settlement, then a second settlement of the same order.
TEST_F(PurchasesTest, WholeRoadCreditsOnce) {
  const std::string user = AddUser(100);
  ::testing::internal::CaptureStdout();
  HttpReply created =
      Post(kOrderPath, R"({"bean":60,"url":"","nickname":"n"})",
           {{std::string(kCallerHeader), user}, {"Content-Type", "application/json"}});
  // Log lines reach the stream through the log writer thread.
  EXPECT_TRUE(log::FlushOutput());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("&{ n  60  }\n"), std::string::npos) << out;

  std::smatch m;
  const std::regex answer(
      R"re(\{"status":0,"msg":"done","data":\{"orderid":"(\d{24})","is_test":0\}\})re");
  // The whole body has to match, so an extra or missing member fails as well. The order number is
  // 24 digits and comes back as a string.
  ASSERT_TRUE(std::regex_match(created.body, m, answer)) << created.body;
  const std::string order = m[1];
  // The request's bean count of 60 is stored as the second number of the award, the same form that
  // AddOrder writes directly.
  EXPECT_EQ(Cell("SELECT award FROM apple_order WHERE order_id=?", order), "[15,60]");
  EXPECT_EQ(Cell("SELECT url FROM apple_order WHERE order_id=?", order), "");
  EXPECT_EQ(Cell("SELECT openid FROM apple_order WHERE order_id=?", order), user);
  EXPECT_EQ(OrderStatus(order), "0");

  // "+", "/" and "=" are the characters that form decoding or JSON escaping could alter. The body
  // seen by the mock below must carry the receipt byte for byte.
  HttpReply paid = Pay(user, order, "MIIT+/ab==");
  EXPECT_EQ(paid.body, R"({"status":0,"msg":"done","data":{"bean":60}})");
  EXPECT_EQ(OrderStatus(order), "1");
  EXPECT_EQ(Balance(user), "160");
  ASSERT_EQ(sandbox_.RequestCount(), 1u);
  EXPECT_EQ(sandbox_.Requests()[0].body, R"({"receipt-data":"MIIT+/ab=="})");

  // The order now has status 1, so the second payment is refused and the balance stays at 100 + 60
  // = 160.
  EXPECT_EQ(Pay(user, order).body, kFailed);
  EXPECT_EQ(Balance(user), "160");
  // The balance from before the ledger opens it; the settlement's row names its order.
  EXPECT_EQ(Cell("SELECT GROUP_CONCAT(CONCAT(reason, ' ', delta, ' ', balance, ' ', "
                 "COALESCE(reference, '-')) ORDER BY created_at, reason <> 'opening') FROM "
                 "bean_ledger WHERE openid = ?",
                 user),
            "opening 100 100 -,settlement 60 160 " + order);
}

TEST_F(PurchasesTest, ConcurrentSettlementsCreditOnce) {
  const std::string user = AddUser(0);
  const std::string order = AddOrder(user);
  constexpr int kRequests = 20;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // std::launch::async gives each request a thread of its own. With the default policy the calls
    // could be deferred and run one after another in get(), and nothing would race. The references
    // stay valid because the futures are declared after user and order and are destroyed before
    // them.
    answers.push_back(std::async(std::launch::async, [&] { return Pay(user, order).body; }));
  }
  int settled = 0;
  for (auto& a : answers) {
    std::string body = a.get();
    // Exactly one request may see the award. A loser gets the same refusal whether it found the
    // order already settled at the lookup or lost the race inside the transaction.
    if (body == R"({"status":0,"msg":"done","data":{"bean":60}})") {
      ++settled;
    } else {
      EXPECT_EQ(body, kFailed);
    }
  }
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(Balance(user), "60");
  EXPECT_EQ(OrderStatus(order), "1");
}

// One receipt (one App Store transaction) offered for 50 orders of two players at once: one
// order is settled and credited, the other 49 are refused and stay unsettled.
TEST_F(PurchasesTest, OneTransactionSettlesOneOrder) {
  const std::string alice = AddUser(0);
  const std::string bob = AddUser(0);
  constexpr int kOrders = 50;
  std::vector<std::pair<std::string, std::string>> orders;  // creator, order
  for (int i = 0; i < kOrders; ++i) {
    // Even positions go to alice and odd ones to bob, 25 orders each, so the race runs across two
    // balances and not only within one.
    const std::string& who = i % 2 == 0 ? alice : bob;
    orders.emplace_back(who, AddOrder(who));
  }
  std::vector<std::future<std::string>> answers;
  for (const auto& [who, order] : orders) {
    // The lambda takes its own copies of the pair, so it does not depend on the loop's bindings
    // once the iteration is over.
    answers.push_back(std::async(std::launch::async,
                                 [&, who = who, order = order] { return Pay(who, order).body; }));
  }
  int settled = 0;
  for (auto& a : answers) {
    std::string body = a.get();
    if (body == R"({"status":0,"msg":"done","data":{"bean":60}})") {
      ++settled;
    } else {
      EXPECT_EQ(body, kFailed);
    }
  }
  EXPECT_EQ(settled, 1);
  int marked = 0;
  std::string winner;
  for (const auto& [who, order] : orders) {
    if (OrderStatus(order) == "1") {
      ++marked;
      winner = order;
    }
  }
  EXPECT_EQ(marked, 1);
  // Which player wins is left to chance, so the sum is checked: one award of 60 between the two of
  // them.
  EXPECT_EQ(std::stoll(Balance(alice)) + std::stoll(Balance(bob)), 60);
  // The transaction's record has to name the very order that was marked. A record pointing
  // elsewhere would mean that the mark and the record came from different settlements.
  EXPECT_EQ(Cell("SELECT order_id FROM apple_transaction WHERE transaction_id=?", "tx-new" + tx_),
            winner);

  // Later, alone: still refused, still unsettled.
  EXPECT_EQ(
      Pay(orders[0].first, orders[0].second == winner ? orders[1].second : orders[0].second).body,
      kFailed);
  EXPECT_EQ(std::stoll(Balance(alice)) + std::stoll(Balance(bob)), 60);
}

// What a settlement costs in statements: the order lookup, then one script holding the whole
// transaction (the mark, the transaction's record, the credit, its ledger rows, the commit). A bad
// award stops before the transaction.
TEST_F(PurchasesTest, SettlementStatements) {
  testing::StatementLog log;
  g_stores.db = db_->Debug();
  auto statements = [&](const std::string& user, const std::string& order) {
    // The order passed in was inserted while the arguments were evaluated, before this line, so
    // its INSERT does not show up in the list.
    log.Clear();
    (void)Pay(user, order);
    std::vector<std::string> verbs;
    for (const auto& e : log.entries()) {
      // Picks the word after the "[rows:...] " part. In "[rows:1] SELECT x" the bracket is at 7,
      // the word starts at 9 and the next blank is at 15, so 15 - 7 - 2 = 6 characters are taken:
      // "SELECT". An entry without that part is kept whole and shows up in the comparison.
      const size_t at = e.find("] ", e.find("[rows:"));
      verbs.push_back(at == std::string::npos ? e : e.substr(at + 2, e.find(' ', at + 2) - at - 2));
    }
    return verbs;
  };
  const std::string user = AddUser(0);
  EXPECT_EQ(statements(user, AddOrder(user)), (std::vector<std::string>{"SELECT", "START"}));
  // The payment above used up the first transaction. With a fresh one, the award "[15]" is the
  // only thing wrong with the second order.
  tx_ = Unique("-");
  sandbox_.ServeJson(GoodAnswer(tx_));
  EXPECT_EQ(statements(user, AddOrder(user, "[15]")), (std::vector<std::string>{"SELECT"}));
  g_stores.db = *db_;
}

// A credit the column cannot hold fails the statement; the order's mark is rolled back.
TEST_F(PurchasesTest, FailedCreditRollsBackTheOrder) {
  // This is 15 below the largest unsigned 64-bit number, so an award of 60 overshoots it by 45.
  // The credit comes after the order's mark in the same transaction, which is why the status has
  // to read 0 again afterwards.
  const std::string user = AddUser(18446744073709551600u);
  const std::string order = AddOrder(user);
  EXPECT_EQ(Pay(user, order).body, kFailed);
  EXPECT_EQ(OrderStatus(order), "0");
  EXPECT_EQ(Balance(user), "18446744073709551600");
}

TEST_F(PurchasesTest, OnlyTheCreatorMaySettle) {
  const std::string creator = AddUser(5);
  const std::string other = AddUser(7);
  const std::string order = AddOrder(creator);
  // The refusal must not record the transaction either. The creator pays next with the same
  // receipt answer, and a transaction already on record would be refused.
  EXPECT_EQ(Pay(other, order).body, kFailed);
  EXPECT_EQ(OrderStatus(order), "0");
  EXPECT_EQ(Balance(creator), "5");
  EXPECT_EQ(Balance(other), "7");
  // The creator can still settle it.
  EXPECT_EQ(Pay(creator, order).body, R"({"status":0,"msg":"done","data":{"bean":60}})");
  EXPECT_EQ(Balance(creator), "65");
}

TEST_F(PurchasesTest, BadAwardsChangeNothing) {
  const std::string user = AddUser(5);
  // In order: too short, empty, not an array, a number given as text, a fraction, and no text at
  // all. The rows share one transaction id, which works because none of them gets as far as
  // recording it.
  for (const std::string award : {"[15]", "[]", "15", "[15,\"60\"]", "[15,1.5]", ""}) {
    SCOPED_TRACE(award);
    const std::string order = AddOrder(user, award);
    EXPECT_EQ(Pay(user, order).body, kFailed);
    EXPECT_EQ(OrderStatus(order), "0");
  }
  EXPECT_EQ(Balance(user), "5");

  // With the store gone, the failure is the store's.
  const data::VerifiedPurchase verified{"x", "tx", user, 60};
  // Settle is called directly, with a handle that was never opened. store_failure lets a caller
  // tell a database that cannot be used from a purchase that was refused.
  services::Settlement settled = services::Settle(sql::Db(), verified, user);
  ASSERT_FALSE(settled.error.ok());
  EXPECT_TRUE(settled.store_failure);
}

// The connection goes while the settlement's COMMIT is under way: applied or not, the order is
// settled once, the award credited once, and the answer is the award.
TEST_F(PurchasesTest, SettlementLandsOnceWhenTheCommitAnswerIsLost) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "commit applied, answer lost" : "commit never arrived");
    const std::string user = AddUser(5);
    const std::string order = AddOrder(user);
    // Only the settlement goes through the cutter's address. AddUser, OrderStatus and Balance use
    // the suite's own connection, so the checks see what the database really holds.
    testing::CommitCutter cutter(applied);
    auto db = sql::Db::Open(cutter.Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text;
    // The transaction id is derived from the order, so the second turn of the loop does not
    // collide with the record left by the first.
    const data::VerifiedPurchase verified{order, "cut-" + order, user, 60};
    services::Settlement settled = services::Settle(*db, verified, user);
    // Shows that the connection really was cut. Without this check an undisturbed settlement would
    // pass everything below and prove nothing.
    EXPECT_TRUE(cutter.cut());
    EXPECT_TRUE(settled.error.ok()) << settled.error.error().text;
    EXPECT_EQ(settled.beans, 60);
    EXPECT_EQ(OrderStatus(order), "1");
    EXPECT_EQ(Balance(user), "65");
    // The opening row of 5 and the settlement of 60 make 65. A settlement applied twice would give
    // 125.
    EXPECT_EQ(Cell("SELECT SUM(delta) FROM bean_ledger WHERE openid = ?", user), "65");
    (void)db->Close();
  }
}

// A negative award debits only a balance that covers it, and is answered as a signed number.
TEST_F(PurchasesTest, NegativeAwardDebitsWithinTheBalance) {
  const std::string poor = AddUser(3);
  const std::string poor_order = AddOrder(poor, "[15,-5]");
  // 3 beans do not cover a debit of 5, so the order stays open and no transaction is recorded. The
  // second player can therefore settle with the same id, going from 10 to 5.
  EXPECT_EQ(Pay(poor, poor_order).body, kFailed);
  EXPECT_EQ(OrderStatus(poor_order), "0");
  EXPECT_EQ(Balance(poor), "3");

  const std::string rich = AddUser(10);
  const std::string rich_order = AddOrder(rich, "[15,-5]");
  EXPECT_EQ(Pay(rich, rich_order).body, R"({"status":0,"msg":"done","data":{"bean":-5}})");
  EXPECT_EQ(OrderStatus(rich_order), "1");
  EXPECT_EQ(Balance(rich), "5");
}

TEST_F(PurchasesTest, OrderKeepsBeanAndUrlAsGiven) {
  const std::string user = AddUser(0);
  // The url is escaped for the form, since its own "&" would otherwise end the field and "b=2"
  // would be read as a field of its own.
  HttpReply created = Post(
      kOrderPath, "bean=-5&url=" + testing::FormEscape("http://x/y?a=1&b=2"),
      {{std::string(kCallerHeader), user}, {"Content-Type", "application/x-www-form-urlencoded"}});
  boost::system::error_code ec;
  json::value v = json::parse(created.body, ec);
  ASSERT_FALSE(ec) << created.body;
  const std::string order(v.at("data").at("orderid").as_string());
  EXPECT_EQ(Cell("SELECT award FROM apple_order WHERE order_id=?", order), "[15,-5]");
  EXPECT_EQ(Cell("SELECT url FROM apple_order WHERE order_id=?", order), "http://x/y?a=1&b=2");
}

TEST_F(PurchasesTest, OrderInsertFailureIsReported) {
  // A handle that was never opened makes the INSERT fail. The route has to answer with its own
  // error and null data, not with an order number that no row backs.
  g_stores.db = sql::Db();
  HttpReply created =
      Post(kOrderPath, R"({"bean":60})",
           {{std::string(kCallerHeader), "nobody"}, {"Content-Type", "application/json"}});
  g_stores.db = *db_;
  EXPECT_EQ(created.body, R"({"status":99,"msg":"生成订单失败","data":null})");
}

// Signed transactions (StoreKit 2), the App Store Server API and receipts bound to the app,
// against a PKI made for this run.
class SignedPurchasesTest : public PurchasesTest {
 protected:
  // Tx puts this name into the transactions and Signed puts it into the accepted list. Both have
  // to use the same constant, or every signed purchase would be refused as another app's.
  static constexpr std::string_view kBundle = "com.example.game";
  static constexpr std::string_view kDone = R"({"status":0,"msg":"done","data":{"bean":60}})";

  static void SetUpTestSuite() {
    // This static method hides the base's, so the base has to be called by name; without it there
    // would be no server and no database handle.
    PurchasesTest::SetUpTestSuite();
    pki_ = std::make_unique<testing::TestPki>(testing::TestPki::Make());
  }
  static void TearDownTestSuite() {
    pki_.reset();
    PurchasesTest::TearDownTestSuite();
  }

  // With no argument the root made for this run is the one trusted. An empty root list in the
  // installed settings means something else: signed transactions are then not verified here at
  // all.
  static appstore::Settings Signed(std::vector<crypto::Certificate> roots = {}) {
    appstore::Settings s;
    s.roots = roots.empty() ? std::vector<crypto::Certificate>{pki_->root} : std::move(roots);
    s.rules.bundle_ids = {std::string(kBundle)};
    return s;
  }
  // A consumable of this app bought and signed just now.
  static json::object Tx(const std::string& id) {
    // One moment serves as both purchase and signing date. The certificates have to be valid at
    // signedDate, as the expired-chain case shows by moving that date.
    const long long now = testing::EpochMs();
    return {{"transactionId", id},    {"originalTransactionId", id}, {"bundleId", kBundle},
            {"productId", "beans60"}, {"purchaseDate", now},         {"signedDate", now},
            {"quantity", 1},          {"type", "Consumable"},        {"environment", "Sandbox"}};
  }
  static std::string Sign(const json::object& payload) {
    return pki_->Sign(json::serialize(payload));
  }
  // Digits only, as the App Store numbers transactions; new in every run.
  static std::string Digits() {
    // Milliseconds, part of the process id and a counter run together without separators, because
    // a receipt made of digits is what the lookup test passes as a bare transaction id.
    static std::atomic<int> n{0};
    return std::to_string(testing::EpochMs()) + std::to_string(getpid() % 1000) +
           std::to_string(++n);
  }
  // The text ends with whoever decided: "local:" and the failed check, the name of a setting such
  // as "appstore.products", or the address that was asked. Comparing it whole pins a refusal to
  // one check.
  static std::string Refusal(std::string_view decider) {
    return R"({"code":-600,"info":"支付凭证验证不通过！)" + std::string(decider) + R"("})";
  }
  // The signing key is generated on each call, as the mocks do not verify the token made with it.
  // The two environments get mocks of their own, so the order of lookups can be read from their
  // counts.
  std::shared_ptr<appstore::ServerApi> Api() {
    appstore::ApiSettings a;
    a.key_id = "KEY1";
    a.issuer_id = "issuer";
    a.bundle_id = std::string(kBundle);
    a.production_url = api_production_.Url();
    a.sandbox_url = api_sandbox_.Url();
    return std::make_shared<appstore::ServerApi>(a, *crypto::PrivateKey::Generate());
  }
  static std::string InfoPath(const std::string& id) { return "/inApps/v1/transactions/" + id; }
  static Behaviour Info(const std::string& jws) {
    return Behaviour::Json(R"({"signedTransactionInfo":")" + jws + R"("})");
  }
  // The answer for an id that an environment does not know. From production it sends the lookup on
  // to the sandbox; from both it ends in a refusal.
  static Behaviour NotFound() {
    return Behaviour::Json(R"({"errorCode":4040010,"errorMessage":"Transaction id not found."})",
                           404);
  }

  static inline std::unique_ptr<testing::TestPki> pki_;
  MockHttp api_production_;
  MockHttp api_sandbox_;
};

TEST_F(SignedPurchasesTest, SignedTransactionSettlesOnceAndTheSamePurchaseAsAReceiptIsRefused) {
  const std::string user = AddUser(0);
  const std::string id = "tx-new" + tx_;  // also the newest purchase of the receipt answers
  const std::string jws = Sign(Tx(id));

  // Without roots, a signed transaction is a receipt like any other.
  EXPECT_EQ(RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", jws}}).error, "");
  ASSERT_EQ(sandbox_.RequestCount(), 1u);
  EXPECT_EQ(ReceiptSent(sandbox_.Requests()[0]), jws);
  sandbox_.ClearRequests();

  appstore::Install(Signed());
  const std::string order = AddOrder(user);
  EXPECT_EQ(Pay(user, order, jws).body, kDone);
  EXPECT_EQ(OrderStatus(order), "1");
  EXPECT_EQ(Balance(user), "60");
  // The signature was checked against the installed roots, so the receipt address was not asked.
  EXPECT_EQ(sandbox_.RequestCount(), 0u);
  EXPECT_EQ(Cell("SELECT order_id FROM apple_transaction WHERE transaction_id=?", id), order);

  const std::string again = AddOrder(user);
  EXPECT_EQ(Pay(user, again, jws).body, kFailed);
  // The settings now accept one app only, so the answer has to name it. Otherwise the refusal
  // below would come from the missing bundle id and say nothing about the reused transaction.
  sandbox_.ServeJson(GoodAnswer(tx_, kBundle));
  EXPECT_EQ(Pay(user, again, "MIIT-the-same-purchase").body, kFailed);
  // The receipt did go to the App Store and came back valid, so what refused it was the record of
  // the transaction settled above.
  EXPECT_EQ(sandbox_.RequestCount(), 1u);
  EXPECT_EQ(OrderStatus(again), "0");
  EXPECT_EQ(Balance(user), "60");
}

TEST_F(SignedPurchasesTest, EachFailedCheckLeavesTheOrderUnsettled) {
  testing::TestPki no_leaf_oid = testing::TestPki::Make({.leaf_oid = false});
  // The second root is trusted as well, so a chain without the leaf OID passes the root check and
  // fails at the OID alone.
  appstore::Settings settings = Signed({pki_->root, no_leaf_oid.root});
  settings.rules.environments = {"Sandbox"};
  settings.products = {{"beans60", 60}, {"beans120", 120}};
  appstore::Install(settings);
  const std::string user = AddUser(0);

  // The transaction is taken by value, so each row changes one member of a fresh copy and the rest
  // stays acceptable.
  auto with = [](json::object tx, std::string_view key, json::value v) {
    tx[key] = std::move(v);
    return tx;
  };
  const std::vector<std::string> x5c = pki_->X5c();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> receipt;
    std::string decider;
  };
  const std::vector<Case> cases = {
      {"another app", [&](auto& id) { return Sign(with(Tx(id), "bundleId", "com.other")); },
       "local:bundle_id"},
      {"production not accepted",
       [&](auto& id) { return Sign(with(Tx(id), "environment", "Production")); },
       "local:environment"},
      {"chain one short",
       [&](auto& id) {
         // Signs normally but sends the first two certificates of the chain and leaves out the
         // last.
         return pki_->Sign(json::serialize(Tx(id)), {x5c[0], x5c[1]});
       },
       "local:x5c"},
      {"leaf without the OID", [&](auto& id) { return no_leaf_oid.Sign(json::serialize(Tx(id))); },
       "local:leaf_oid"},
      {"signed when the chain had expired",
       [&](auto& id) {
         // 24 hours times 60 puts the signing date 60 days ahead, when this run's certificates are
         // no longer valid. The chain is thus judged at signedDate and not at the time of the
         // request.
         return Sign(with(Tx(id), "signedDate",
                          testing::EpochMs(std::chrono::system_clock::now() + 24h * 60)));
       },
       "local:chain"},
      {"bad signature",
       [&](auto& id) {
         const std::string good = Sign(Tx(id));
         const std::string other = crypto::Base64UrlEncode(json::serialize(Tx(id + "0")));
         // Keeps the header and the signature and swaps the part between them: "h.p.s" becomes
         // "h.q.s". The new payload is well formed, so the signature check is what has to notice.
         return good.substr(0, good.find('.') + 1) + other + good.substr(good.rfind('.'));
       },
       "local:signature"},
      {"revoked",
       [&](auto& id) { return Sign(with(Tx(id), "revocationDate", testing::EpochMs())); },
       "local:revoked"},
      {"a product of another price",
       [&](auto& id) { return Sign(with(Tx(id), "productId", "beans120")); }, "appstore.products"},
      {"a product not sold", [&](auto& id) { return Sign(with(Tx(id), "productId", "gems")); },
       "appstore.products"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Digits();
    const std::string receipt = c.receipt(id);
    const std::string order = AddOrder(user);
    Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", receipt}});
    EXPECT_EQ(p.error, "sign err");
    EXPECT_EQ(p.map["response_text"], Refusal(c.decider));
    // The probe above gives the reason and this call the effect. Both are needed, because
    // PayBack's answer does not name the check that failed.
    EXPECT_EQ(Pay(user, order, receipt).body, kFailed);
    EXPECT_EQ(OrderStatus(order), "0");
    EXPECT_FALSE(Cell("SELECT order_id FROM apple_transaction WHERE transaction_id=?", id));
  }
  EXPECT_EQ(Balance(user), "0");
  // A signed transaction that fails a local check must not be handed to the receipt address for a
  // second opinion.
  EXPECT_EQ(sandbox_.RequestCount(), 0u);
}

TEST_F(SignedPurchasesTest, SandboxReceiptAtProductionIsVerifiedOnceMoreAtTheSandbox) {
  const std::string user = AddUser(0);
  const std::string at_production = production_.Url() + "/verifyReceipt";
  // 21007 is the App Store's status for a sandbox receipt sent to production. It is the one status
  // in this test that leads to a second request, and that goes to the configured sandbox address.
  production_.ServeJson(R"({"status":21007})");
  const std::string order = AddOrder(user, "[15,60]", 0, at_production);
  EXPECT_EQ(Pay(user, order).body, kDone);
  EXPECT_EQ(production_.RequestCount(), 1u);
  EXPECT_EQ(sandbox_.RequestCount(), 1u);
  EXPECT_EQ(Balance(user), "60");

  // The sandbox refusing as well: its answer decided, and the text names it.
  sandbox_.ServeJson(R"({"status":21003})");
  Probe p = RunProbe(kProbeOnPayback,
                     {{"orderid", AddOrder(user, "[15,60]", 0, at_production)}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "sign err");
  EXPECT_EQ(p.map["response_text"], Refusal(sandbox_.Url() + "/verifyReceipt"));
  // 21007 from the sandbox itself, or another status from production: no second try.
  sandbox_.ClearRequests();
  sandbox_.ServeJson(R"({"status":21007})");
  EXPECT_EQ(RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", "R"}}).error,
            "sign err");
  EXPECT_EQ(sandbox_.RequestCount(), 1u);
  production_.ServeJson(R"({"status":21003})");
  EXPECT_EQ(RunProbe(kProbeOnPayback,
                     {{"orderid", AddOrder(user, "[15,60]", 0, at_production)}, {"receipt", "R"}})
                .map["response_text"],
            Refusal(at_production));
  // Still the one request counted above: production's 21003 was final and did not reach the
  // sandbox.
  EXPECT_EQ(sandbox_.RequestCount(), 1u);
}

TEST_F(SignedPurchasesTest, BareTransactionIdIsLookedUpInProductionThenTheSandbox) {
  appstore::Settings settings = Signed();
  settings.api = Api();
  appstore::Install(settings);
  const std::string user = AddUser(0);
  const std::string id = Digits();
  api_production_.Route(InfoPath(id), NotFound());
  api_sandbox_.Route(InfoPath(id), Info(Sign(Tx(id))));
  const std::string order = AddOrder(user);
  EXPECT_EQ(Pay(user, order, id).body, kDone);
  EXPECT_EQ(api_production_.RequestCount(), 1u);
  ASSERT_EQ(api_sandbox_.RequestCount(), 1u);
  // The lookup has to carry a bearer token; the mock answers regardless, so this line is what
  // checks it.
  EXPECT_TRUE(api_sandbox_.Requests()[0].Header("Authorization").starts_with("Bearer "));
  EXPECT_EQ(sandbox_.RequestCount(), 0u);
  EXPECT_EQ(Cell("SELECT order_id FROM apple_transaction WHERE transaction_id=?", id), order);

  // What the API answers is verified like any signed transaction.
  const std::string forged = Digits();
  // Properly signed but for another app. The API as the source does not spare a transaction the
  // local rules.
  json::object forged_tx = Tx(forged);
  forged_tx["bundleId"] = "com.other.game";
  api_production_.Route(InfoPath(forged), Info(Sign(forged_tx)));
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", forged}});
  EXPECT_EQ(p.map["response_text"], Refusal("local:bundle_id"));

  // Known nowhere: the sandbox decided. Unreachable: a network failure, never a refusal.
  const std::string unknown = Digits();
  api_production_.Route(InfoPath(unknown), NotFound());
  api_sandbox_.Route(InfoPath(unknown), NotFound());
  p = RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", unknown}});
  EXPECT_EQ(p.error, "sign err");
  EXPECT_EQ(p.map["response_text"], Refusal(api_sandbox_.Url()));
  // Production now drops the connection while the sandbox would still answer "not found". The
  // result must be the network error: a lookup that was not completed says nothing about the
  // purchase.
  api_production_.Route(InfoPath(unknown), Behaviour::Drop());
  p = RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", unknown}});
  EXPECT_EQ(p.error, "send to apple err！");
  EXPECT_EQ(Balance(user), "60");
}

TEST_F(SignedPurchasesTest, LegacyReceiptIsAskedOfTheServerApiWhenConfigured) {
  appstore::Settings settings = Signed();
  settings.api = Api();
  settings.legacy_via_server_api = true;
  appstore::Install(settings);
  const std::string older = Digits();
  const std::string newest = Digits();
  // Both purchases share an original id and lie 300000 ms, or five minutes, apart. The later one
  // is the one to be looked up, and only that one has a route on the mock.
  Result<std::string> p7 =
      crypto::Pkcs7Sign(appstore::ReceiptContent({{older, older, "beans60", 1700000000000},
                                                  {newest, older, "beans60", 1700000300000}}),
                        pki_->leaf, pki_->leaf_key);
  ASSERT_TRUE(p7.ok());
  api_production_.Route(InfoPath(newest), Info(Sign(Tx(newest))));
  const std::string user = AddUser(0);
  const std::string order = AddOrder(user);
  EXPECT_EQ(Pay(user, order, crypto::Base64Encode(*p7)).body, kDone);
  EXPECT_EQ(sandbox_.RequestCount(), 0u);
  ASSERT_EQ(api_production_.RequestCount(), 1u);
  EXPECT_EQ(api_production_.Requests()[0].path, InfoPath(newest));
  EXPECT_EQ(Cell("SELECT order_id FROM apple_transaction WHERE transaction_id=?", newest), order);

  Probe p =
      RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", "bm90IGEgcmVjZWlwdA=="}});
  EXPECT_EQ(p.map["response_text"], Refusal("local:receipt"));
}

TEST_F(SignedPurchasesTest, ReceiptAnswersAreBoundToTheAppAndToTheOrder) {
  // No roots are given, so signed transactions stay off, yet the bundle and product rules still
  // apply to what the receipt address answers.
  appstore::Settings settings;
  settings.rules.bundle_ids = {std::string(kBundle)};
  settings.products = {{"p", 60}};
  appstore::Install(settings);
  const std::string user = AddUser(0);

  // GoodAnswer's newest purchase is of product "p".
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "sign err");
  EXPECT_EQ(p.map["response_text"], Refusal("appstore.bundle_ids"));
  sandbox_.ServeJson(GoodAnswer(tx_, "com.other.game"));
  EXPECT_EQ(RunProbe(kProbeOnPayback, {{"orderid", AddOrder(user)}, {"receipt", "R"}})
                .map["response_text"],
            Refusal("appstore.bundle_ids"));

  sandbox_.ServeJson(GoodAnswer(tx_, kBundle));
  // Product "p" is worth 60 and this order awards 120. Without the comparison a cheap purchase
  // could settle a dearer order.
  const std::string dearer = AddOrder(user, "[15,120]");
  EXPECT_EQ(RunProbe(kProbeOnPayback, {{"orderid", dearer}, {"receipt", "R"}}).map["response_text"],
            Refusal("appstore.products"));
  // A single-transaction receipt's answer names the app under "bid".
  sandbox_.ServeJson(R"({"status":0,"receipt":{"bid":"com.example.game","product_id":"p",)"
                     R"("transaction_id":"own)" +
                     tx_ + R"("}})");
  // The curReceipt header makes the receipt's own transaction the chosen one; this answer has no
  // in_app list to choose from.
  Probe own = RunProbe(kProbeOnPayback,
                       {{"orderid", AddOrder(user)}, {"receipt", "R"}, {"curReceipt", "C"}});
  EXPECT_EQ(own.error, "");
  EXPECT_EQ(own.map["transaction_id"], "own" + tx_);
  sandbox_.ServeJson(GoodAnswer(tx_, kBundle));
  const std::string order = AddOrder(user);
  EXPECT_EQ(Pay(user, order).body, kDone);
  EXPECT_EQ(OrderStatus(dearer), "0");
  EXPECT_EQ(Balance(user), "60");
}

TEST_F(SignedPurchasesTest, RevocationChecksWhenTurnedOn) {
  // Three authorities, each naming its own responder paths on one mock: good, revoked, silent.
  struct Authority {
    testing::TestPki pki;
    crypto::OcspStatus leaf;
    bool answers;
  };
  std::map<std::string, Authority> by_base;  // outlives the responder, whose threads read it
  MockHttp responder;
  for (auto [name, leaf, answers] : {std::tuple{"/good", crypto::OcspStatus::kGood, true},
                                     {"/revoked", crypto::OcspStatus::kRevoked, true},
                                     {"/silent", crypto::OcspStatus::kGood, false}}) {
    by_base.emplace(name, Authority{testing::TestPki::Make({.ocsp_url = responder.Url() + name}),
                                    leaf, answers});
  }
  responder.SetHandler([&](const testing::RecordedRequest& r) {
    // "/good/leaf" gives the base "/good", the key of the authority. The map is complete before
    // the handler is installed and is not changed afterwards, so the responder's threads can read
    // it without a lock.
    const std::string base = r.path.substr(0, r.path.rfind('/'));
    const Authority& a = by_base.at(base);
    if (!a.answers) return Behaviour::Drop();
    const bool leaf = r.path.ends_with("/leaf");
    Result<std::string> answer =
        leaf ? crypto::OcspRespond(r.body, a.pki.intermediate, a.pki.intermediate_key, a.leaf)
             : crypto::OcspRespond(r.body, a.pki.root, a.pki.root_key, crypto::OcspStatus::kGood);
    return Behaviour::Reply(200, answer.ok() ? *answer : "",
                            {{"Content-Type", "application/ocsp-response"}});
  });
  std::vector<crypto::Certificate> roots;
  for (const auto& [base, a] : by_base) roots.push_back(a.pki.root);
  appstore::Settings settings = Signed(roots);
  // One checker is shared by all requests of this test, which is what lets the second purchase
  // below use the answers fetched for the first.
  settings.ocsp = std::make_shared<appstore::OcspChecker>();
  appstore::Install(settings);
  const std::string user = AddUser(0);
  auto signed_by = [&](const std::string& base, const std::string& id) {
    return by_base.at(base).pki.Sign(json::serialize(Tx(id)));
  };

  EXPECT_EQ(Pay(user, AddOrder(user), signed_by("/good", Digits())).body, kDone);
  EXPECT_EQ(responder.RequestCount(), 2u);  // the leaf and the intermediate
  // A new transaction under the same certificates, so the statuses are the same while the purchase
  // is not a repeat.
  EXPECT_EQ(Pay(user, AddOrder(user), signed_by("/good", Digits())).body, kDone);
  EXPECT_EQ(responder.RequestCount(), 2u);  // answered from the cache

  const std::string revoked = AddOrder(user);
  Probe p = RunProbe(kProbeOnPayback,
                     {{"orderid", revoked}, {"receipt", signed_by("/revoked", Digits())}});
  EXPECT_EQ(p.error, "sign err");
  EXPECT_EQ(p.map["response_text"], Refusal("local:ocsp"));
  // No answer: a network failure, never a success and never a refusal.
  const std::string unchecked = AddOrder(user);
  const std::string receipt = signed_by("/silent", Digits());
  p = RunProbe(kProbeOnPayback, {{"orderid", unchecked}, {"receipt", receipt}});
  EXPECT_EQ(p.error, "send to apple err！");
  EXPECT_EQ(p.map["response_text"], R"({"code":601,"info":"send to apple err！"})");
  EXPECT_EQ(Pay(user, unchecked, receipt).body, kFailed);
  EXPECT_EQ(OrderStatus(revoked), "0");
  EXPECT_EQ(OrderStatus(unchecked), "0");
  // Two settled purchases of 60 each; the revoked and the unanswered one added nothing.
  EXPECT_EQ(Balance(user), "120");
}

}  // namespace
}  // namespace varnholt

// The purchase road against the real MariaDB and local mock App Store peers: order creation,
// the gathering of order number and receipt, the exchange with the App Store, and settlement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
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
#include "lib/utils/utils.h"
#include "pkg/xctx/xctx.h"
#include "platform/http/json_writer.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/conf_scope.h"
#include "tests/support/http_client.h"
#include "tests/support/mock_http.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"
#include "tests/support/statement_log.h"

namespace varnholt {
namespace {

using testing::Behaviour;
using testing::HeaderList;
using testing::HttpPost;
using testing::HttpReply;
using testing::MockHttp;

namespace json = boost::json;

constexpr std::string_view kKeyBrand1 = "A1b2C3d4E5f6A7b8C9d0E1f2A3b4C5d6";
constexpr std::string_view kKeyOther = "F6e5D4c3B2a1F6e5D4c3B2a1F6e5D4c3";
// A valid answer whose chosen transaction is "tx-new" + `suffix` (own receipt: "own-1").
std::string GoodAnswer(std::string_view suffix = "") {
  return R"({"status":0,"receipt":{"receipt_type":"ProductionSandbox","transaction_id":"own-1",)"
         R"("in_app":[{"transaction_id":"tx-old","product_id":"p","purchase_date_ms":"100"},)"
         R"({"transaction_id":"tx-new)" +
         std::string(suffix) + R"(","product_id":"p","purchase_date_ms":"200"}]}})";
}
constexpr std::string_view kProbeOnPayback = "/probe/payback/appstore/x";
constexpr std::string_view kProbeElsewhere = "/probe/other";
constexpr std::string_view kOrderPath = "/varnholt/v1/auth/order/1/2/3/4";
constexpr std::string_view kPayPath = "/varnholt/v1/auth/payback/appstore/1/2/3/4";
constexpr std::string_view kCallerHeader = "X-Test-Openid";

// A text no other test run uses, for order numbers and openids.
std::string Unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(ns) + "_" +
         std::to_string(++n);
}

// The "Data" header a client sends: sealed payload with "/" as "-" and "+" as ",".
std::string Envelope(std::string_view payload, std::string_view appkey = kKeyBrand1) {
  std::string key = "1001" + std::string(appkey) + "1001";
  std::string s = utils::Authcode(payload, true, key);
  for (char& c : s) {
    if (c == '/') c = '-';
    if (c == '+') c = ',';
  }
  return s;
}

std::string ReceiptSent(const testing::RecordedRequest& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("receipt-data")) return "<bad body>";
  return std::string(v.at("receipt-data").as_string());
}

// What the probe route reports of one Verify.
struct Probe {
  std::string error;
  bool has_map = false;
  std::map<std::string, std::string> map;
};

// The stores the routes under test use; a test may swap them before its requests.
conf::Stores g_stores;

// Answers the outcome of gathering and Verify as JSON, so the tests can see it.
void ProbeHandler(http::Context& c) {
  const data::VerifySettings settings = data::VerifySettings::FromConf();
  data::VerifyResult r =
      data::AppStore{}.Verify(g_stores.db, services::GatherPayment(c, settings), settings);
  http::JsonWriter w;
  w.BeginObject().Key("error").String(r.error.ok() ? "" : r.error.error().text);
  w.Key("has_map").Bool(!r.response_text.empty()).Key("map").BeginObject();
  if (!r.response_text.empty()) w.Key("response_text").String(r.response_text);
  if (r.purchase) {
    w.Key("order_id").String(r.purchase->OrderId);
    w.Key("transaction_id").String(r.purchase->TransactionId);
    w.Key("openid").String(r.purchase->Openid);
    w.Key("award").String(std::to_string(r.purchase->Award));
  }
  w.EndObject().EndObject();
  c.JSON(200, w.Take());
}

// Stands in for the identification middleware: the caller is whoever the header names.
void TestIdentity(http::Context& c) {
  xctx::Info info;
  info.Openid = std::string(c.Header(kCallerHeader));
  info.StoreCtx(c);
  c.Next();
}

class PurchasesTest : public ::testing::Test {
 protected:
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
    auto& auth = router_->Group("/varnholt/v1").Group("/auth");
    auth.Use({"TestIdentity", TestIdentity});
    auth.POST("/order/:app_id/:channel_id/:version/:region",
              {"Order", [](http::Context& c) { services::Order(c, g_stores); }});
    auth.POST("/payback/appstore/:app_id/:channel_id/:version/:region",
              {"PayBack", [](http::Context& c) { services::PayBack(c, g_stores); }});
    router_->Root().POST(kProbeOnPayback, {"ProbePay", ProbeHandler});
    router_->Root().POST(kProbeElsewhere, {"ProbeOther", ProbeHandler});

    auto listening = std::make_shared<std::promise<int>>();
    http::ServerOptions options;
    options.io_threads = 2;
    options.on_listening = [listening](int port) { listening->set_value(port); };
    server_ = std::make_unique<http::Server>(*router_, options);
    serving_ = std::thread([] { (void)server_->Serve(); });
    auto ready = listening->get_future();
    if (ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port_ = ready.get();
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      server_->Shutdown(std::chrono::milliseconds(2000));
      serving_.join();
    }
    server_.reset();
    router_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    open_error_.reset();
  }

  void SetUp() override {
    VH_REQUIRE_STACK();
    ASSERT_FALSE(open_error_) << *open_error_;
    ASSERT_GT(port_, 0) << "the in-process server did not start";
    g_stores = {*db_, redis::Client()};
    conf::conf.brand = 1;
    SetEndpoints(sandbox_.Url() + "/verifyReceipt",
                 {sandbox_.Url() + "/verifyReceipt", production_.Url() + "/verifyReceipt"});
    // Each test settles under a transaction of its own: one transaction settles one order.
    tx_ = Unique("-");
    sandbox_.ServeJson(GoodAnswer(tx_));
    production_.ServeJson(GoodAnswer(tx_));
  }

  void SetEndpoints(std::string sandbox, std::vector<std::string> endpoints) {
    conf::extras e;
    e.appkey_brand1 = kKeyBrand1;
    e.appkey_other = kKeyOther;
    e.appstore_sandbox_url = std::move(sandbox);
    e.appstore_endpoints = std::move(endpoints);
    conf::SetExtrasForTest(e);
  }

  static void Exec(std::string_view stmt, const sql::Params& args) {
    Result<sql::ExecResult> r = db_->Exec(stmt, args);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  // A stored order as order creation leaves it, unless told otherwise.
  static std::string AddOrder(std::string_view openid, std::string award = "[15,60]",
                              int64_t status = 0, std::string url = "") {
    std::string id = Unique("T");
    Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES (?,?,?,?,?)",
         {id, award, status, url, std::string(openid)});
    return id;
  }
  static std::string AddUser(uint64_t bean) {
    std::string openid = Unique("U");
    Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES (?, '', ?, 0)", {openid, bean});
    return openid;
  }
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

  static HttpReply Post(std::string_view path, std::string_view body, HeaderList headers) {
    Result<HttpReply> r = HttpPost(port_, path, body, headers);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : HttpReply{};
  }

  static Probe RunProbe(std::string_view path, HeaderList headers, std::string_view form = {}) {
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    HttpReply reply = Post(path, form, headers);
    Probe p;
    boost::system::error_code ec;
    json::value v = json::parse(reply.body, ec);
    if (ec) {
      p.error = "<probe answer not JSON: " + reply.body + ">";
      return p;
    }
    p.error = std::string(v.at("error").as_string());
    p.has_map = v.at("has_map").as_bool();
    for (const auto& kv : v.at("map").as_object()) {
      p.map[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    return p;
  }

  static HttpReply Pay(const std::string& caller, const std::string& order_id,
                       std::string_view receipt = "R") {
    return Post(kPayPath, "orderid=" + order_id,
                {{std::string(kCallerHeader), caller},
                 {"orderid", order_id},
                 {"receipt", std::string(receipt)},
                 {"Content-Type", "application/x-www-form-urlencoded"}});
  }

  static inline std::optional<sql::Db> db_;
  static inline std::optional<std::string> open_error_;
  static inline std::unique_ptr<http::Router> router_;
  static inline std::unique_ptr<http::Server> server_;
  static inline std::thread serving_;
  static inline int port_ = 0;

  // What SetUp and the tests change in the process, put back after each test.
  testing::ScopedValue<conf::Stores> stores_back_{g_stores};
  testing::ScopedValue<int64_t> brand_back_{conf::conf.brand};
  testing::KeepExtras extras_back_;

  MockHttp sandbox_;
  MockHttp production_;
  std::string tx_;
};

constexpr std::string_view kFailed = R"({"status":99,"msg":"校验失败","data":null})";

// Where the order number and receipt come from, and which status-text shape follows.
TEST_F(PurchasesTest, GatheringOrderAndStatusShapes) {
  const std::string creator = AddUser(0);
  const std::string order = AddOrder(creator);
  const std::string settled = AddOrder(creator, "[15,60]", 1);
  const std::string missing = Unique("missing");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_.ClearRequests();
    Probe p = RunProbe(c.path, c.headers, c.form);
    EXPECT_EQ(p.error, c.error);
    ASSERT_TRUE(p.has_map);
    EXPECT_EQ(p.map["response_text"], c.response_text);
    std::vector<testing::RecordedRequest> seen = sandbox_.Requests();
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
    EXPECT_EQ(p.map["award"], "60");
  }
}

// The other brand value selects the other key.
TEST_F(PurchasesTest, BrandSelectsTheEnvelopeKey) {
  const std::string order = AddOrder(AddUser(0));
  conf::conf.brand = 2;
  Probe p =
      RunProbe(kProbeOnPayback, {{"Data", Envelope("orderid=" + order + "&receipt=R", kKeyOther)}});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.map["response_text"], R"({"code":0,"info":"success"})");
}

TEST_F(PurchasesTest, RetriesTransportFailuresOnly) {
  const std::string order = AddOrder(AddUser(0));
  const HeaderList headers{{"orderid", order}, {"receipt", "R"}};
  struct Case {
    std::string name;
    std::vector<Behaviour> script;
    std::string error;
    std::string response_text;
    size_t attempts;
  };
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
    sandbox_.Script(c.script);
    Probe p = RunProbe(kProbeOnPayback, headers);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.map["response_text"], c.response_text);
    EXPECT_EQ(sandbox_.RequestCount(), c.attempts);
  }
}

TEST_F(PurchasesTest, ValidAnswerWithoutTransactionIdGivesNoMap) {
  const std::string order = AddOrder(AddUser(0));
  sandbox_.ServeJson(
      R"({"status":0,"receipt":{"in_app":[{"transaction_id":"t","purchase_date_ms":"0"}]}})");
  Probe p = RunProbe(kProbeOnPayback, {{"orderid", order}, {"receipt", "R"}});
  EXPECT_EQ(p.error, "transactionid is nil");
  EXPECT_FALSE(p.has_map);
}

TEST_F(PurchasesTest, MalformedEndpointIsNotTried) {
  const std::string order = AddOrder(AddUser(0));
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
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("&{ n  60  }\n"), std::string::npos) << out;

  std::smatch m;
  const std::regex answer(
      R"re(\{"status":0,"msg":"done","data":\{"orderid":"(\d{24})","is_test":0\}\})re");
  ASSERT_TRUE(std::regex_match(created.body, m, answer)) << created.body;
  const std::string order = m[1];
  EXPECT_EQ(Cell("SELECT award FROM apple_order WHERE order_id=?", order), "[15,60]");
  EXPECT_EQ(Cell("SELECT url FROM apple_order WHERE order_id=?", order), "");
  EXPECT_EQ(Cell("SELECT openid FROM apple_order WHERE order_id=?", order), user);
  EXPECT_EQ(OrderStatus(order), "0");

  HttpReply paid = Pay(user, order, "MIIT+/ab==");
  EXPECT_EQ(paid.body, R"({"status":0,"msg":"done","data":{"bean":60}})");
  EXPECT_EQ(OrderStatus(order), "1");
  EXPECT_EQ(Balance(user), "160");
  ASSERT_EQ(sandbox_.RequestCount(), 1u);
  EXPECT_EQ(sandbox_.Requests()[0].body, R"({"receipt-data":"MIIT+/ab=="})");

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
    answers.push_back(std::async(std::launch::async, [&] { return Pay(user, order).body; }));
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
    const std::string& who = i % 2 == 0 ? alice : bob;
    orders.emplace_back(who, AddOrder(who));
  }
  std::vector<std::future<std::string>> answers;
  for (const auto& [who, order] : orders) {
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
  EXPECT_EQ(std::stoll(Balance(alice)) + std::stoll(Balance(bob)), 60);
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
  g_stores = {db_->Debug(), redis::Client()};
  auto statements = [&](const std::string& user, const std::string& order) {
    log.Clear();
    (void)Pay(user, order);
    std::vector<std::string> verbs;
    for (const auto& e : log.entries()) {
      const size_t at = e.find("] ", e.find("[rows:"));
      verbs.push_back(at == std::string::npos ? e : e.substr(at + 2, e.find(' ', at + 2) - at - 2));
    }
    return verbs;
  };
  const std::string user = AddUser(0);
  EXPECT_EQ(statements(user, AddOrder(user)), (std::vector<std::string>{"SELECT", "START"}));
  tx_ = Unique("-");
  sandbox_.ServeJson(GoodAnswer(tx_));
  EXPECT_EQ(statements(user, AddOrder(user, "[15]")), (std::vector<std::string>{"SELECT"}));
  g_stores = {*db_, redis::Client()};
}

// A credit the column cannot hold fails the statement; the order's mark is rolled back.
TEST_F(PurchasesTest, FailedCreditRollsBackTheOrder) {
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
  for (const std::string award : {"[15]", "[]", "15", "[15,\"60\"]", "[15,1.5]", ""}) {
    SCOPED_TRACE(award);
    const std::string order = AddOrder(user, award);
    EXPECT_EQ(Pay(user, order).body, kFailed);
    EXPECT_EQ(OrderStatus(order), "0");
  }
  EXPECT_EQ(Balance(user), "5");

  // With the store gone, the failure is the store's.
  const data::VerifiedPurchase verified{"x", "tx", user, 60};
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
    testing::CommitCutter cutter(applied);
    auto db = sql::Db::Open(cutter.Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text;
    const data::VerifiedPurchase verified{order, "cut-" + order, user, 60};
    services::Settlement settled = services::Settle(*db, verified, user);
    EXPECT_TRUE(cutter.cut());
    EXPECT_TRUE(settled.error.ok()) << settled.error.error().text;
    EXPECT_EQ(settled.beans, 60);
    EXPECT_EQ(OrderStatus(order), "1");
    EXPECT_EQ(Balance(user), "65");
    EXPECT_EQ(Cell("SELECT SUM(delta) FROM bean_ledger WHERE openid = ?", user), "65");
    (void)db->Close();
  }
}

// A negative award debits only a balance that covers it, and is answered as a signed number.
TEST_F(PurchasesTest, NegativeAwardDebitsWithinTheBalance) {
  const std::string poor = AddUser(3);
  const std::string poor_order = AddOrder(poor, "[15,-5]");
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
  g_stores = {sql::Db(), redis::Client()};
  HttpReply created =
      Post(kOrderPath, R"({"bean":60})",
           {{std::string(kCallerHeader), "nobody"}, {"Content-Type", "application/json"}});
  g_stores = {*db_, redis::Client()};
  EXPECT_EQ(created.body, R"({"status":99,"msg":"生成订单失败","data":null})");
}

}  // namespace
}  // namespace varnholt

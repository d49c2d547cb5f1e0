// The App Store's server notifications against the real MariaDB: notifications signed with a
// throwaway PKI, posted to the route in an in-process server, and the balance, the ledger and
// the recorded notifications checked afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/data/ledger_check.h"
#include "internal/data/user.h"
#include "internal/services/notifications.h"
#include "internal/services/payback.h"
#include "pkg/appstore/settings.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"
#include "tests/support/stack.h"
#include "tests/support/test_pki.h"

namespace varnholt {
namespace {

namespace json = boost::json;
using testing::HttpPost;
using testing::HttpReply;

// Posts signed App Store notifications to the real handler over HTTP and checks what they do to a
// player's beans. Settled builds a purchase in the database, Body wraps a Note in two layers of
// signatures, Send posts it, and the other helpers read back the outcome, the balance, the ledger
// and the recorded notification. Keys, database handle and server are made once for the suite,
// while SetUp resets the stores and the refund policy before each test. The handler reads g_stores
// at each request, so a test can put a broken database under it between two posts and still check
// through the suite's own handle.
constexpr std::string_view kPath = "/varnholt/v1/appstore/notifications";
constexpr std::string_view kBundle = "com.example.beans";

std::string Unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  // The remainder keeps this part to nine digits at most. The process id and clock separate runs
  // against the same database, the counter separates names made within one run.
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(ns) + "_" +
         std::to_string(++n);
}

// What a notification says; the defaults make a valid sandbox REFUND.
struct Note {
  std::string type = "REFUND";
  // Evaluated for each Note that does not set it, so every new Note is a new notification, and
  // sending the same Note object again is a retry of the old one.
  std::string uuid = Unique("n-");
  // Left empty, the notification goes out without any signed transaction.
  std::string transaction_id = {};
  std::string bundle{kBundle};
  std::string environment = "Sandbox";
  // The app named inside the signed transaction, apart from the one in the notification around it,
  // so that a test can make just one of the two wrong.
  std::string tx_bundle{kBundle};
};

// The stores the route uses; a test may swap them before its requests.
conf::Stores g_stores;

class RefundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the stack nothing is made: db_ stays empty and port_ stays 0. SetUp must therefore
    // check the stack before it touches either.
    if (!testing::StackDownReason().empty()) return;
    pki_ = std::make_unique<testing::TestPki>(testing::TestPki::Make());
    // A second authority, complete in itself, whose root is not installed by Policy. What it signs
    // is well formed but has no accepted root.
    stranger_ = std::make_unique<testing::TestPki>(testing::TestPki::Make());
    Result<sql::Db> db = sql::Db::Open(Dsn(testing::StackFromEnv().mysql_addr));
    if (!db) {
      // Kept for SetUp, which fails each test with this text before it dereferences the empty db_.
      open_error_ = db.error().text;
      return;
    }
    db_ = *db;
    router_ = std::make_unique<http::Router>();
    router_->Group("/varnholt/v1")
        .POST("/appstore/notifications", {"Notifications", [](http::Context& c) {
                                            services::AppStoreNotifications(c, g_stores);
                                          }});
    server_ = std::make_unique<testing::InProcessServer>(*router_);
    port_ = server_->port();
  }

  static void TearDownTestSuite() {
    // The server was built on a reference to the router, so it has to go first, and the database
    // is closed only after both.
    server_.reset();
    router_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    // Settings are installed for the whole process; this takes the throwaway root and the test
    // bundle out again.
    appstore::Install({});
  }

  static std::string Dsn(const std::string& addr) {
    const testing::StackSettings s = testing::StackFromEnv();
    return s.mysql_user + ":" + s.mysql_password + "@tcp(" + addr + ")/" + s.mysql_db +
           "?charset=utf8mb4";
  }

  void SetUp() override {
    VH_REQUIRE_STACK();
    ASSERT_FALSE(open_error_) << *open_error_;
    ASSERT_GT(port_, 0) << "the in-process server did not start";
    // Set anew for each test, because a failed assertion can leave a test before it has put its
    // swapped database back.
    g_stores = {*db_, redis::Client()};
    Policy(appstore::RefundPolicy::kClamp);
  }

  static void Policy(appstore::RefundPolicy p) {
    // Install takes a whole Settings, so the root and the bundle have to be given again even when
    // only the policy changes.
    appstore::Settings s;
    s.roots = {pki_->root};
    s.rules.bundle_ids = {std::string(kBundle)};
    s.refund_policy = p;
    appstore::Install(std::move(s));
  }

  static void Exec(std::string_view stmt, const sql::Params& args) {
    Result<sql::ExecResult> r = db_->Exec(stmt, args);
    // A fatal failure in a helper returns from the helper only. The test is marked failed, but the
    // caller carries on.
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  static std::string Cell(std::string_view stmt, const sql::Params& args) {
    Result<sql::Rows> r = db_->Query(stmt, args);
    if (!r) return "<error " + r.error().text + ">";
    if (r->empty() || !r->rows[0][0]) return "<none>";
    return *r->rows[0][0];
  }

  // A player holding `bean` after a settled purchase of `award` beans; returns the transaction.
  struct Purchase {
    std::string openid, order_id, transaction_id;
    uint64_t user_id = 0;
  };
  static Purchase Settled(uint64_t bean, int64_t award = 60) {
    Purchase p{Unique("U"), Unique("T"), Unique("tx-")};
    // The player starts at zero and gets the beans by settlement, so the ledger accounts for the
    // whole balance from the start.
    Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES (?, '', 0, 0)", {p.openid});
    p.user_id = std::stoull(Cell("SELECT id FROM user WHERE openid=?", {p.openid}));
    // The second number of the award text is the beans: the default gives [15,60].
    Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES (?,?,0,'',?)",
         {p.order_id, "[15," + std::to_string(award) + "]", p.openid});
    // Settled as the route settles, then spent or topped up to `bean` by the wallet.
    services::Settlement s = services::Settle(
        *db_, data::VerifiedPurchase{p.order_id, p.transaction_id, p.openid, award}, p.openid);
    EXPECT_TRUE(s.error.ok()) << s.error.error().text;
    // Signed, as the wallet may have to take beans away: with an award of 60, a bean of 25 gives
    // -35 and 100 gives 40. For 60 nothing is left to move and the call is skipped.
    const int64_t rest = static_cast<int64_t>(bean) - award;
    if (rest != 0) {
      Result<data::BeanChange> r =
          data::ChangeBeans(*db_, p.user_id, p.openid, rest, "", std::chrono::hours(1));
      EXPECT_TRUE(r.ok() && r->outcome == data::BeanChange::Outcome::kApplied);
    }
    return p;
  }

  static std::string Body(const Note& n, const testing::TestPki& by) {
    // One instant for all the dates, with the purchase a minute before it, so the purchase comes
    // before its revocation.
    const long long now = testing::EpochMs();
    json::object tx{{"transactionId", n.transaction_id},
                    {"originalTransactionId", n.transaction_id},
                    {"bundleId", n.tx_bundle},
                    {"productId", "beans.60"},
                    {"type", "Consumable"},
                    {"environment", n.environment},
                    {"purchaseDate", now - 60000},
                    {"signedDate", now},
                    {"quantity", 1},
                    {"revocationDate", now}};
    json::object data{{"bundleId", n.bundle}, {"environment", n.environment}};
    // The transaction is signed by itself and then placed in the payload, which is signed again by
    // the same authority. Both layers have to be right for the notification to count.
    if (!n.transaction_id.empty()) data["signedTransactionInfo"] = by.Sign(json::serialize(tx));
    json::object payload{{"notificationType", n.type},
                         {"notificationUUID", n.uuid},
                         {"version", "2.0"},
                         {"signedDate", now},
                         {"data", data}};
    return json::serialize(json::object{{"signedPayload", by.Sign(json::serialize(payload))}});
  }

  static HttpReply Post(const std::string& body) {
    Result<HttpReply> r = HttpPost(port_, kPath, body, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : HttpReply{};
  }
  // Signs on every call, so a repeated Send has the same notification UUID but newly built dates
  // and signatures.
  static HttpReply Send(const Note& n) { return Post(Body(n, *pki_)); }

  static std::string Outcome(const HttpReply& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    // A reply that is not the expected JSON is returned in angle brackets, so the failed
    // comparison prints it. The error replies carry "data":null and end in <no outcome> below.
    if (ec || !v.is_object() || !v.as_object().contains("data")) return "<" + r.body + ">";
    const json::value& d = v.at("data");
    if (!d.is_object()) return "<no outcome>";
    return std::string(d.at("outcome").as_string());
  }

  static std::string Balance(const Purchase& p) {
    return Cell("SELECT bean FROM user WHERE openid=?", {p.openid});
  }
  // The deltas of the player's ledger rows, summed.
  static std::string LedgerSum(const Purchase& p) {
    // Gives "0" for a player without rows, and text in the same form as Balance, so both can be
    // compared with one expected string.
    return Cell("SELECT CAST(COALESCE(SUM(delta),0) AS CHAR) FROM bean_ledger WHERE user_id=?",
                {p.user_id});
  }
  // The reconciliation of the operator's ledger-check, for this player alone.
  static std::vector<std::string> Mismatches(const Purchase& p) {
    // Limited to one openid, as other tests leave their own players in the database, some of them
    // out of balance on purpose.
    Result<data::LedgerCheck> c = data::CheckLedger(*db_, false, {p.openid});
    if (!c) return {"<error " + c.error().text + ">"};
    return c->mismatches;
  }
  static std::string Recorded(const Note& n) {
    return Cell("SELECT outcome FROM appstore_notification WHERE notification_uuid=?", {n.uuid});
  }

  // Static because SetUpTestSuite and TearDownTestSuite are, and because all tests share one
  // server; gtest makes a new fixture object for each test.
  static inline std::unique_ptr<testing::TestPki> pki_, stranger_;
  static inline std::optional<sql::Db> db_;
  static inline std::optional<std::string> open_error_;
  static inline std::unique_ptr<http::Router> router_;
  static inline std::unique_ptr<testing::InProcessServer> server_;
  static inline int port_ = 0;
};

TEST_F(RefundsTest, TheSameRefundTwiceTakesTheBeansOnce) {
  const Purchase p = Settled(100);
  Note n{.transaction_id = p.transaction_id};
  HttpReply first = Send(n);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Outcome(first), "refunded");
  EXPECT_EQ(Send(n).status, 200);  // Apple's retry of the very notification
  // The third post of the same UUID. The repeat is recognised by the recorded notification, while
  // the REVOKE below has a UUID of its own and is stopped by the refund already applied to the
  // transaction.
  EXPECT_EQ(Outcome(Send(n)), "duplicate");
  // Another notification of the same refund (a REVOKE, say) finds it applied.
  Note again{.type = "REVOKE", .transaction_id = p.transaction_id};
  EXPECT_EQ(Outcome(Send(again)), "already_refunded");
  // 100 - 60, taken once. A second refund would have emptied the balance under the clamp policy.
  EXPECT_EQ(Balance(p), "40");
  EXPECT_EQ(LedgerSum(p), "40");
  EXPECT_EQ(
      Cell("SELECT COUNT(*) FROM bean_ledger WHERE user_id=? AND reason='refund'", {p.user_id}),
      "1");
  EXPECT_EQ(Recorded(n), "refunded");
  EXPECT_EQ(Recorded(again), "already_refunded");
  EXPECT_EQ(Cell("SELECT status FROM apple_order WHERE order_id=?", {p.order_id}), "1");
  for (const std::string& m : Mismatches(p)) ADD_FAILURE() << m;
}

TEST_F(RefundsTest, AReversedRefundGivesBackWhatItTookOnce) {
  const Purchase p = Settled(100);
  EXPECT_EQ(Outcome(Send({.transaction_id = p.transaction_id})), "refunded");
  EXPECT_EQ(Outcome(Send({.type = "REFUND_REVERSED", .transaction_id = p.transaction_id})),
            "refund_reversed");
  // Each of these Notes has its own UUID, so this is not caught as a repeat: it is refused because
  // no refund is left to reverse.
  EXPECT_EQ(Outcome(Send({.type = "REFUND_REVERSED", .transaction_id = p.transaction_id})),
            "not_refunded");
  EXPECT_EQ(Balance(p), "100");
  EXPECT_EQ(LedgerSum(p), "100");
  EXPECT_TRUE(Mismatches(p).empty());
  // A refund after the reversal applies again.
  EXPECT_EQ(Outcome(Send({.transaction_id = p.transaction_id})), "refunded");
  EXPECT_EQ(Balance(p), "40");
  EXPECT_TRUE(Mismatches(p).empty());
  // A refund row that took less than it says does not reconcile.
  Exec(
      "UPDATE bean_ledger SET delta = delta + 1 WHERE user_id = ? AND reason = 'refund' "
      "ORDER BY created_at DESC LIMIT 1",
      {p.user_id});
  // The later of the two refund rows now says -59 instead of -60. The ledger sums to 41 against a
  // balance of 40, and the row no longer agrees with the refund it belongs to.
  EXPECT_EQ(Mismatches(p).size(), 2u);  // the balance and the refund
  // Undoing the edit must make the check pass again, which shows that both reports came from that
  // one row.
  Exec(
      "UPDATE bean_ledger SET delta = delta - 1 WHERE user_id = ? AND reason = 'refund' "
      "ORDER BY created_at DESC LIMIT 1",
      {p.user_id});
  EXPECT_TRUE(Mismatches(p).empty());
}

TEST_F(RefundsTest, ARefundOfASpentBalanceFollowsThePolicyAndNeverWraps) {
  struct Case {
    appstore::RefundPolicy policy;
    uint64_t bean;
    std::string balance_after, taken, shortfall;
  };
  // Award 60 throughout, and taken plus shortfall is always 60. With 25 beans left, kClamp takes
  // the 25 and notes 35 as missing, while kRecord takes nothing and notes all 60. With exactly 60
  // left, the refund is covered and no shortfall remains.
  const Case cases[] = {
      {appstore::RefundPolicy::kClamp, 25, "0", "25", "35"},
      {appstore::RefundPolicy::kRecord, 25, "25", "0", "60"},
      {appstore::RefundPolicy::kClamp, 60, "0", "60", "0"},
      {appstore::RefundPolicy::kRecord, 0, "0", "0", "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bean " + std::to_string(c.bean));
    Policy(c.policy);
    const Purchase p = Settled(c.bean);
    EXPECT_EQ(Outcome(Send({.transaction_id = p.transaction_id})), "refunded");
    EXPECT_EQ(Balance(p), c.balance_after);
    // The ledger records the beans really taken, not the 60 refunded, or its sum would fall below
    // the balance.
    EXPECT_EQ(LedgerSum(p), c.balance_after);
    EXPECT_EQ(Cell("SELECT CONCAT(taken, ' ', shortfall) FROM appstore_refund WHERE "
                   "transaction_id=?",
                   {p.transaction_id}),
              c.taken + " " + c.shortfall);
    // COALESCE reads a ledger row without a shortfall as 0, so the covered refund can be compared
    // like the others.
    EXPECT_EQ(Cell("SELECT COALESCE(shortfall, 0) FROM bean_ledger WHERE user_id=? AND "
                   "reason='refund'",
                   {p.user_id}),
              c.shortfall);
    EXPECT_TRUE(Mismatches(p).empty());
  }
}

TEST_F(RefundsTest, ARefundRacingWalletChangesLosesNothing) {
  const Purchase p = Settled(100);
  // Only adds beans, so the balance is at least 100 when the refund arrives. The refund is covered
  // at any point in the loop and the result does not depend on the order.
  std::thread wallet([&] {
    for (int i = 0; i < 20; ++i) {
      Result<data::BeanChange> r =
          data::ChangeBeans(*db_, p.user_id, p.openid, 5, "", std::chrono::hours(24));
      EXPECT_TRUE(r.ok()) << r.error().text;
    }
  });
  EXPECT_EQ(Outcome(Send({.transaction_id = p.transaction_id})), "refunded");
  // The balance is settled only once the wallet thread has ended, so the checks have to wait for
  // it.
  wallet.join();
  EXPECT_EQ(Balance(p), "140");  // 100 - 60 + 20 * 5
  EXPECT_EQ(LedgerSum(p), "140");
  EXPECT_TRUE(Mismatches(p).empty());
}

TEST_F(RefundsTest, NotificationsThatMoveNoBeansAreRecordedAndAnswered) {
  const Purchase p = Settled(100);
  // Correctly signed and complete, but no order was ever settled with this transaction id, so
  // there are no beans to take back.
  const Note unknown{.transaction_id = Unique("never-settled-")};
  // Has no transaction at all, so the handler must not count on one being there.
  const Note test{.type = "TEST"};
  const Note consumption{.type = "CONSUMPTION_REQUEST", .transaction_id = p.transaction_id};
  const Note declined{.type = "REFUND_DECLINED", .transaction_id = p.transaction_id};
  EXPECT_EQ(Outcome(Send(unknown)), "unknown_transaction");
  EXPECT_EQ(Outcome(Send(test)), "recorded");
  EXPECT_EQ(Outcome(Send(consumption)), "recorded");
  EXPECT_EQ(Outcome(Send(declined)), "recorded");
  EXPECT_EQ(Recorded(unknown), "unknown_transaction");
  EXPECT_EQ(Recorded(test), "recorded");
  EXPECT_EQ(Balance(p), "100");
  EXPECT_EQ(LedgerSum(p), "100");
  EXPECT_TRUE(Mismatches(p).empty());
}

TEST_F(RefundsTest, AnUnverifiableNotificationAnswers400AndChangesNothing) {
  const Purchase p = Settled(100);
  struct Case {
    std::string what, body;
    Note note;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, Note n, const testing::TestPki& by) {
    // Points every bad notification at a real settled purchase. If one were accepted, 60 beans
    // would go and the final balance check would see it.
    n.transaction_id = p.transaction_id;
    cases.push_back({what, Body(n, by), n});
  };
  add("signed by another authority", {}, *stranger_);
  add("another app", {.bundle = "com.example.other"}, *pki_);
  add("another app's transaction", {.tx_bundle = "com.example.other"}, *pki_);
  add("an environment not accepted", {.environment = "Xcode"}, *pki_);
  // These three bodies have no notification in them. Their default Note has a UUID that was not
  // sent, so the lookup below finds nothing for them in any case.
  cases.push_back({"not JSON", "signedPayload=x", {}});
  cases.push_back({"no signedPayload", "{}", {}});
  cases.push_back({"not a JWS", R"({"signedPayload":"a.b"})", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = Post(c.body);
    EXPECT_EQ(r.status, 400);
    // The reply is the same for every cause, so a sender does not learn which check failed.
    EXPECT_EQ(r.body, R"({"status":99,"msg":"通知验证不通过","data":null})");
    EXPECT_EQ(Recorded(c.note), "<none>");
  }
  // A correct notification followed by 64 KB of spaces, which JSON allows at the end. Only the
  // size is wrong, so the answer is 413 and not 400.
  HttpReply big =
      Post(Body({.transaction_id = p.transaction_id}, *pki_) + std::string(64 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Balance(p), "100");
}

TEST_F(RefundsTest, AStoreFailureAnswers500AndTheRetryAppliesOnce) {
  const Purchase p = Settled(100);
  const Note n{.transaction_id = p.transaction_id};
  // A database that cannot be reached: nothing recorded, Apple is told to try again.
  Result<sql::Db> gone = sql::Db::Open(Dsn(testing::StackFromEnv().mysql_addr));
  ASSERT_TRUE(gone.ok());
  // Opened first and then closed, which gives a handle whose statements fail without stopping the
  // real database that the checks need.
  ASSERT_TRUE(gone->Close().ok());
  g_stores.db = *gone;
  HttpReply failed = Send(n);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"status":99,"msg":"服务繁忙，请重试","data":null})");
  // Matters for the retry: had the failed attempt been recorded, the same UUID would be answered
  // as a duplicate and the beans would stay with the player.
  EXPECT_EQ(Recorded(n), "<none>");
  g_stores.db = *db_;
  EXPECT_EQ(Outcome(Send(n)), "refunded");
  EXPECT_EQ(Outcome(Send(n)), "duplicate");
  EXPECT_EQ(Balance(p), "40");
}

TEST_F(RefundsTest, ALostCommitAnswerIsSettledByTheRecordedNotification) {
  for (bool pass_commit : {false, true}) {
    SCOPED_TRACE(pass_commit ? "committed, answer lost" : "cut before the commit");
    // A new purchase for each round, so the second does not meet the refund applied by the first.
    const Purchase p = Settled(100);
    const Note n{.transaction_id = p.transaction_id};
    testing::CommitCutter cutter(pass_commit);
    Result<sql::Db> relayed = sql::Db::Open(cutter.Dsn());
    ASSERT_TRUE(relayed.ok()) << relayed.error().text;
    g_stores.db = *relayed;
    HttpReply r = Send(n);
    // Put back before any assertion can end the test, and before the relayed handle is closed.
    g_stores.db = *db_;
    (void)relayed->Close();
    // Shows that the commit was disturbed at all; an uncut run would satisfy every check that
    // follows.
    EXPECT_TRUE(cutter.cut());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Recorded(n), "refunded");
    // 40 in both rounds: the refund is made when the commit was lost and not repeated when it had
    // gone through. A repeat would have left 0.
    EXPECT_EQ(Balance(p), "40");
    EXPECT_EQ(LedgerSum(p), "40");
  }
}

}  // namespace
}  // namespace varnholt

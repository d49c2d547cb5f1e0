// Every write that retries, with its connection cut at each of its statements in turn: before
// the statement reached the server and after the server ran it (only the answer lost). Each
// must answer as if nothing had happened and leave its rows changed exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/data/apple_order.h"
#include "internal/data/auth_user.h"
#include "internal/data/ledger_check.h"
#include "internal/data/user.h"
#include "internal/services/order.h"
#include "internal/services/payback.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

std::string Dsn() { return testing::StackFromEnv().MysqlDsn(); }

// Rows are made and checked through db_, which goes straight to the database, while the write
// under test gets a second handle through the relay. So no helper here can be cut, and none adds
// to the statements counted, even when called in the middle of a write path.
class WriteCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_REQUIRE_STACK();
    auto db = sql::Db::Open(Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text;
    db_ = *db;
  }
  void TearDown() override { (void)db_.Close(); }

  // New names for every repetition, since nothing here deletes rows: the random number separates
  // test runs on one database, the counter the calls within one run. Unique("u") and then
  // Unique("o") give, say, CUT77_1_u and CUT77_2_o.
  std::string Unique(std::string_view what) {
    static const std::string run = std::to_string(std::random_device{}());
    static std::atomic<int> n{0};
    return "CUT" + run + "_" + std::to_string(++n) + "_" + std::string(what);
  }
  // A failed ASSERT leaves only this helper, not its caller: prepare goes on and the write then
  // runs without the row.
  void Exec(std::string_view stmt, const sql::Params& args) {
    auto r = db_.Exec(stmt, args);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  // The first column of every row, "NULL" for a null.
  std::vector<std::string> Column(std::string_view stmt, const sql::Params& args) {
    std::vector<std::string> out;
    auto r = db_.Query(stmt, args);
    EXPECT_TRUE(r.ok()) << r.error().text;
    if (!r.ok()) return out;
    for (const auto& row : r->rows) out.push_back(row[0].value_or("NULL"));
    return out;
  }
  // The balance goes in without a ledger row. That is why the ledger must come to 15 after a
  // credit of 5 on 10: an opening 10 and the 5.
  std::string AddUser(uint64_t bean) {
    std::string openid = Unique("u");
    Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES (?, '', ?, 0)", {openid, bean});
    return openid;
  }

  // 0 unless exactly one row has this openid.
  uint64_t UserId(const std::string& openid) {
    const std::vector<std::string> id = Column("SELECT id FROM user WHERE openid = ?", {openid});
    return id.size() == 1 ? std::stoull(id[0]) : 0;
  }

  // The operator's reconciliation of one player (strict: every change of this test is in the
  // ledger): no mismatch.
  void ExpectReconciled(const std::string& openid) {
    Result<data::LedgerCheck> c = data::CheckLedger(db_, true, {openid});
    ASSERT_TRUE(c.ok()) << c.error().text;
    for (const std::string& m : c->mismatches) ADD_FAILURE() << m;
  }

  sql::Db db_;
};

// One write path: `prepare` makes its rows on the direct handle, `run` writes through the
// cut one and checks its answer, `check` looks at what is stored.
struct Path {
  std::string name;
  std::function<void()> prepare;
  std::function<void(const sql::Db&)> run;
  std::function<void()> check;
};

TEST_F(WriteCutTest, EveryStatementOfEveryWriteCanBeCut) {
  // Shared by reference between the closures of the paths: prepare or run sets them and check
  // reads them. That works because paths run one after another and prepare comes first each time.
  std::string openid, order, txid;
  data::AuthUser auth;
  const std::vector<Path> paths = {
      {"credit", [&] { openid = AddUser(10); },
       [&](const sql::Db& db) {
         // The outcome must be kApplied even when the first try was stored and only its answer
         // lost. 15 proves a single credit: a lost one would leave 10, a doubled one 20.
         auto r = data::ChangeBeans(db, UserId(openid), openid, 5, "k", std::chrono::hours(1));
         ASSERT_TRUE(r.ok()) << r.error().text;
         EXPECT_EQ(r->outcome, data::BeanChange::Outcome::kApplied);
         EXPECT_EQ(r->balance, 15u);
       },
       [&] {
         EXPECT_EQ(Column("SELECT bean FROM user WHERE openid = ?", {openid}),
                   std::vector<std::string>{"15"});
         // The balance from before the ledger opens it, and the change is in it once.
         EXPECT_EQ(Column("SELECT SUM(delta) FROM bean_ledger WHERE openid = ?", {openid}),
                   std::vector<std::string>{"15"});
         ExpectReconciled(openid);
       }},
      {"debit", [&] { openid = AddUser(10); },
       [&](const sql::Db& db) {
         // 10 covers two debits of 4, so a doubled one would show as 2 instead of being stopped
         // for want of balance.
         auto r = data::ChangeBeans(db, UserId(openid), openid, -4, "k", std::chrono::hours(1));
         ASSERT_TRUE(r.ok()) << r.error().text;
         EXPECT_EQ(r->outcome, data::BeanChange::Outcome::kApplied);
         EXPECT_EQ(r->balance, 6u);
       },
       [&] {
         EXPECT_EQ(Column("SELECT bean FROM user WHERE openid = ?", {openid}),
                   std::vector<std::string>{"6"});
         // The balance from before the ledger opens it, and the change is in it once.
         EXPECT_EQ(Column("SELECT SUM(delta) FROM bean_ledger WHERE openid = ?", {openid}),
                   std::vector<std::string>{"6"});
         ExpectReconciled(openid);
       }},
      {"mark authenticated", [&] { openid = AddUser(3); },
       [&](const sql::Db& db) {
         Status st = data::MarkAuthenticated(db, openid);
         EXPECT_TRUE(st.ok()) << st.error().text;
       },
       [&] {
         // Setting the flag twice leaves it at 1, so the balance is compared along with it: the 3
         // must not have moved.
         EXPECT_EQ(Column("SELECT CONCAT(bean, ',', is_auth) FROM user WHERE openid = ?", {openid}),
                   std::vector<std::string>{"3,1"});
       }},
      {"create order", [&] { openid = Unique("buyer"); },
       [&](const sql::Db& db) {
         data::AppleOrder o;
         // order keeps the number asked for, because CreateOrder may change the one in o; a retry
         // that takes its own stored row for another order's would show as a difference.
         o.OrderId = order = Unique("o");
         o.Award = "[15,60]";
         o.Openid = openid;
         Status st = services::CreateOrder(db, o);
         ASSERT_TRUE(st.ok()) << st.error().text;
         // The id has to be that of the stored row, also when the answer that would have told it
         // was lost.
         EXPECT_NE(o.Id, 0);
         EXPECT_EQ(o.OrderId, order) << "renumbered although the number was its own";
         EXPECT_EQ(Column("SELECT id FROM apple_order WHERE order_id = ?", {order}),
                   std::vector<std::string>{std::to_string(o.Id)});
       },
       [&] {
         // Looked up by buyer and not by number, so that a second order under another number would
         // appear as an extra row.
         EXPECT_EQ(Column("SELECT order_id FROM apple_order WHERE openid = ?", {openid}),
                   std::vector<std::string>{order});
       }},
      {"create order with a retry key", [&] { openid = AddUser(0); },
       [&](const sql::Db& db) {
         data::AppleOrder o;
         o.OrderId = order = Unique("o");
         o.Award = "[15,60]";
         o.Openid = openid;
         auto made = data::CreateKeyedOrder(db, o, UserId(openid), "k", std::chrono::hours(1));
         ASSERT_TRUE(made.ok()) << made.error().text;
         EXPECT_EQ(made->outcome, data::KeyedOrder::Outcome::kCreated);
         EXPECT_EQ(made->order_id, order);
       },
       [&] {
         EXPECT_EQ(Column("SELECT order_id FROM apple_order WHERE openid = ?", {openid}),
                   std::vector<std::string>{order});
         EXPECT_EQ(
             Column("SELECT order_id FROM apple_order_key WHERE user_id = ?", {UserId(openid)}),
             std::vector<std::string>{order});
       }},
      {"settle",
       [&] {
         openid = AddUser(5);
         order = Unique("o");
         txid = Unique("tx");
         Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES (?,?,0,'',?)",
              {order, "[15,60]", openid});
       },
       [&](const sql::Db& db) {
         // The purchase brings 60 to a balance of 5, so settling once gives 65 and twice would
         // give 125.
         const data::VerifiedPurchase verified{order, txid, openid, 60};
         services::Settlement s = services::Settle(db, verified, openid);
         EXPECT_TRUE(s.error.ok()) << s.error.error().text;
         EXPECT_EQ(s.beans, 60);
       },
       [&] {
         EXPECT_EQ(Column("SELECT status FROM apple_order WHERE order_id = ?", {order}),
                   std::vector<std::string>{"1"});
         EXPECT_EQ(
             Column("SELECT order_id FROM apple_transaction WHERE transaction_id = ?", {txid}),
             std::vector<std::string>{order});
         EXPECT_EQ(Column("SELECT bean FROM user WHERE openid = ?", {openid}),
                   std::vector<std::string>{"65"});
         // Sorted so that the order of the rows does not matter; a doubled settlement would read
         // opening,settlement,settlement.
         EXPECT_EQ(Column("SELECT GROUP_CONCAT(reason ORDER BY reason) FROM bean_ledger WHERE "
                          "openid = ?",
                          {openid}),
                   std::vector<std::string>{"opening,settlement"});
         ExpectReconciled(openid);
       }},
      {"record real-name",
       [&] {
         // Record has to answer true, so each call needs a user id not stored before: a random
         // start below 1000000000 for the test run, then one step per call. From 41 the next id is
         // 42 * 1000 + 19 = 42019.
         static std::atomic<int64_t> next{std::random_device{}() % 1000000000};
         auth = data::AuthUser{};
         auth.ChannelId = 7;
         auth.AppId = 8;
         auth.UserId = ++next * 1000 + 19;
       },
       [&](const sql::Db& db) {
         Result<bool> added = auth.Record(db);
         ASSERT_TRUE(added.ok()) << added.error().text;
         EXPECT_TRUE(*added);
       },
       [&] {
         EXPECT_EQ(Column("SELECT count(*) FROM auth_user WHERE channel_id = 7 AND app_id = 8 AND "
                          "user_id = ?",
                          {auth.UserId}),
                   std::vector<std::string>{"1"});
       }},
  };
  // Runs `p` on a fresh relay cut at statement `n` (0: never); returns the statements it saw.
  auto run = [&](const Path& p, int n, bool ran) {
    testing::StatementCutter cutter;
    auto db = sql::Db::Open(cutter.Dsn());
    EXPECT_TRUE(db.ok()) << db.error().text;
    if (!db.ok()) return 0;
    p.prepare();
    // Armed after the handle is open, so that statements sent by Open are not counted and n means
    // the n-th of the write itself.
    cutter.Arm(n, ran);
    p.run(*db);
    // Without this, a run in which statement n never came would pass with nothing cut.
    EXPECT_EQ(cutter.cut(), n > 0);
    p.check();
    (void)db->Close();
    // Counting stops at the cut, so only an uncut run returns the path's total.
    return cutter.count();
  };
  for (const Path& p : paths) {
    // The uncut run finds how many statements there are, then each is cut both ways: 4 statements
    // make 1 + 8 = 9 runs.
    int statements = 0;
    {
      SCOPED_TRACE(p.name + ", uncut");
      statements = run(p, 0, false);
    }
    // With 0 statements the loop below would test nothing and still pass.
    EXPECT_GE(statements, 1) << p.name;
    for (int n = 1; n <= statements; ++n) {
      for (const bool ran : {false, true}) {
        SCOPED_TRACE(p.name + ": statement " + std::to_string(n) + " of " +
                     std::to_string(statements) + (ran ? " ran, answer lost" : " never arrived"));
        run(p, n, ran);
      }
    }
  }
}

}  // namespace
}  // namespace varnholt

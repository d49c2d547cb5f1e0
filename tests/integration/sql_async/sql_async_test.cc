// Statements on request coroutines: interleaving on one I/O thread, the per-thread pool's
// first-come hand-over at its cap, and the round-trip and pool deadlines on and off a
// coroutine. Against the local stack (scripts/devstack up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/sql/sql.h"
#include "tests/integration/sql_async/on_loop.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sql::Db OpenDb(const sql::Options& o = {}) {
  auto db = sql::Db::Open(testing::MysqlDsn(), o);
  EXPECT_TRUE(db.ok()) << db.error().text;
  return db.ok() ? *db : sql::Db();
}

TEST(SqlOnLoop, CoroutinesOfOneThreadRunTheirStatementsAtOnce) {
  VH_REQUIRE_STACK();
  sql::Db db = OpenDb();
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS vh_sql_async (k VARCHAR(64) PRIMARY KEY, "
                      "v BIGINT NOT NULL) ENGINE=InnoDB")
                  .ok());
  const std::string tag = std::to_string(Clock::now().time_since_epoch().count());
  constexpr int kCoroutines = 8;
  std::vector<std::string> errors;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kCoroutines; ++i) {
    bodies.push_back([&, i] {
      // Each holds its connection for 300 ms; one after the other would take 2.4 s.
      auto slow = db.Query("SELECT SLEEP(0.3), ?", {i});
      if (!slow.ok() || *slow->rows[0][1] != std::to_string(i)) errors.push_back("slow");
      for (int j = 0; j < 20; ++j) {
        auto r = db.Query("SELECT ? * ?", {i, j});
        if (!r.ok() || *r->rows[0][0] != std::to_string(i * j)) errors.push_back("product");
      }
      auto tx = db.Begin();
      if (!tx.ok()) {
        errors.push_back(tx.error().text);
        return;
      }
      const std::string key = tag + "_" + std::to_string(i);
      if (!tx->Exec("INSERT INTO vh_sql_async (k, v) VALUES (?, ?)", {key, i}).ok() ||
          !tx->Commit().ok()) {
        errors.push_back("tx");
      }
    });
  }
  const auto start = Clock::now();
  testing::RunOnLoop(std::move(bodies));
  const auto elapsed = Clock::now() - start;
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_LT(elapsed, 1500ms);
  // One connection per coroutine, the first of them the one Open made (adopted, not reopened).
  EXPECT_EQ(db.Stats().opened_total, static_cast<uint64_t>(kCoroutines));
  EXPECT_EQ(db.Stats().open, kCoroutines);
  auto rows = db.Query("SELECT count(*), sum(v) FROM vh_sql_async WHERE k LIKE ?", {tag + "_%"});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->rows[0][0], std::to_string(kCoroutines));
  EXPECT_EQ(*rows->rows[0][1], std::to_string(kCoroutines * (kCoroutines - 1) / 2));
  (void)db.Close();
}

// A script's values stay values whatever they hold, each statement answers in its step, and a
// failure part-way leaves no transaction open on the connection that goes back to the pool.
TEST(SqlScript, ValuesAreLiteralsAndAFailureRollsBack) {
  VH_REQUIRE_STACK();
  sql::Options one;
  one.max_open_conns = 1;  // every statement below uses the same connection
  sql::Db db = OpenDb(one);
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS vh_sql_async (k VARCHAR(64) PRIMARY KEY, "
                      "v BIGINT NOT NULL) ENGINE=InnoDB")
                  .ok());
  const std::string tag = "s" + std::to_string(Clock::now().time_since_epoch().count());
  // A NUL inside the text too: the literal is built with its length.
  const std::string hostile = tag + std::string("'; DROP TABLE vh_sql_async; -- \\ \0 ?", 36);
  auto r = db.Script("SELECT ?, ?, ?; INSERT INTO vh_sql_async (k, v) VALUES (?, ?); SELECT 1",
                     {hostile.substr(0, 60), nullptr, int64_t{-7}, tag, uint64_t{9}});
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].rows.rows[0][0], hostile.substr(0, 60));
  EXPECT_EQ((*r)[0].rows.rows[0][1], std::nullopt);
  EXPECT_EQ((*r)[0].rows.rows[0][2], "-7");
  EXPECT_EQ((*r)[1].rows_affected, 1u);

  auto failed = db.Script(
      "START TRANSACTION; UPDATE vh_sql_async SET v = 10 WHERE k = ?; INSERT INTO vh_sql_async "
      "(k, v) VALUES (?, 1); COMMIT",
      {tag, tag});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.Is(ErrorKind::kDuplicate)) << failed.error().text;
  // Rolled back, and the connection is not left inside that transaction.
  auto v = db.Query("SELECT v, @@in_transaction FROM vh_sql_async WHERE k = ?", {tag});
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v->rows[0][0], "9");
  EXPECT_EQ(v->rows[0][1], "0");
  EXPECT_FALSE(db.Script("SELECT ?", {}).ok());  // a '?' without its argument
}

TEST(SqlOnLoop, AtTheCapConnectionsGoToWaitersInArrivalOrder) {
  VH_REQUIRE_STACK();
  sql::Options o;
  o.max_open_conns = 1;
  sql::Db db = OpenDb(o);
  std::vector<int> finished;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back([&, i] {
      auto r = db.Query("SELECT SLEEP(0.05), ?", {i});
      if (r.ok()) finished.push_back(std::stoi(*r->rows[0][1]));
    });
  }
  int most_waiting = 0;
  bodies.push_back([&] {
    for (int i = 0; i < 20 && finished.size() < 5; ++i) {
      most_waiting = std::max(most_waiting, db.Stats().waiting);
      async::SleepFor(std::chrono::milliseconds(10));
    }
  });
  testing::RunOnLoop(std::move(bodies));
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(db.Stats().opened_total, 1u);  // handed from one borrower to the next
  EXPECT_EQ(db.Stats().open, 1);
  EXPECT_EQ(most_waiting, 4) << "the four behind the first wait at the cap";
  EXPECT_EQ(db.Stats().waiting, 0);
  EXPECT_EQ(db.Stats().closed_total, 0u);
  // Off the loops Close closes the idle connection at once.
  sql::Db other = OpenDb({});
  (void)other.Close();
  EXPECT_EQ(other.Stats().opened_total, 1u);
  EXPECT_EQ(other.Stats().closed_total, 1u);
}

// The same deadlines hold on a coroutine (the loop waits) and off one (the thread polls).
class SqlDeadlines : public ::testing::TestWithParam<bool> {
 protected:
  void Run(const std::function<void()>& body) {
    if (GetParam()) {
      testing::RunOnLoop({body});
    } else {
      body();
    }
  }
};

// A request's budget ends a statement before its own read time-out, and once spent refuses the
// next statement before it borrows (or opens) a connection.
TEST_P(SqlDeadlines, TheRequestBudgetEndsAStatementAndRefusesTheNext) {
  VH_REQUIRE_STACK();
  sql::Db db = OpenDb({});
  Run([&] {
    {
      async::BudgetScope budget(async::After(300ms));
      const auto start = Clock::now();
      auto r = db.Query("SELECT SLEEP(5)");
      const auto elapsed = Clock::now() - start;
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text,
                  HasSubstr("sql: no answer from the server within the request's budget"));
      EXPECT_EQ(r.error().kind, ErrorKind::kTimeout);
      EXPECT_GE(elapsed, 300ms);
      EXPECT_LT(elapsed, 2s);
      const uint64_t opened = db.Stats().opened_total;
      auto next = db.Query("SELECT 1");
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().text, "sql: request budget spent");
      EXPECT_EQ(db.Stats().opened_total, opened);
    }
    auto after = db.Query("SELECT 1");
    EXPECT_TRUE(after.ok()) << after.error().text;
  });
}

TEST_P(SqlDeadlines, AStatementPastTheReadTimeOutFailsAndItsConnectionIsDropped) {
  VH_REQUIRE_STACK();
  sql::Options o;
  o.read_timeout = 300ms;
  sql::Db db = OpenDb(o);
  Run([&] {
    const uint64_t opened = db.Stats().opened_total;
    const auto start = Clock::now();
    auto r = db.Query("SELECT SLEEP(5)");
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text,
                HasSubstr("sql: no answer from the server within 300ms (Lost connection"));
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(db.Stats().open, 0);  // never returned to the pool
    auto next = db.Query("SELECT 1");
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(db.Stats().opened_total, opened + 1);
  });
}

TEST_P(SqlDeadlines, ABorrowerAtTheCapGivesUpAfterThePoolTimeOut) {
  VH_REQUIRE_STACK();
  sql::Options o;
  o.max_open_conns = 1;
  o.pool_timeout = 200ms;
  sql::Db db = OpenDb(o);
  Run([&] {
    auto tx = db.Begin();  // holds the only connection
    ASSERT_TRUE(tx.ok());
    const auto start = Clock::now();
    auto r = db.Query("SELECT 1");
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("sql: no free connection within 200ms (1 of 1 in use"));
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 2s);
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_TRUE(db.Query("SELECT 1").ok());
  });
}

INSTANTIATE_TEST_SUITE_P(OnAndOffACoroutine, SqlDeadlines, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OnLoop" : "OffLoop"; });

}  // namespace
}  // namespace varnholt

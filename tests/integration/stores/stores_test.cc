// The MySQL pool and statements, the Redis client, and their registration, against the local
// stack (scripts/devstack up).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/conf/conf.h"
#include "lib/metrics/registry.h"
#include "pkg/xconf/xconf.h"
#include "pkg/xdb/xdb.h"
#include "pkg/xlog/xlog.h"
#include "pkg/xrds/xrds.h"
#include "platform/log/plainlog.h"
#include "platform/redis/redis.h"
#include "platform/sql/retry.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/conf_scope.h"
#include "tests/support/relay.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"
#include "tests/support/statement_log.h"
#include "tests/support/xconf_scope.h"

namespace varnholt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// An empty override cannot be told from no override, so it selects the stack's own password. The
// result has the form user:password@tcp(addr)/db?charset=utf8mb4.
std::string Dsn(std::string_view password_override = {}) {
  const auto s = testing::StackFromEnv();
  return s.mysql_user + ":" +
         (password_override.empty() ? s.mysql_password : std::string(password_override)) + "@tcp(" +
         s.mysql_addr + ")/" + s.mysql_db + "?charset=utf8mb4";
}

using testing::StatementLog;

// The server gives each session its own id, so equal results from two calls mean the same pooled
// connection served both. A failed query is recorded as a test failure and yields -1, which
// callers can test for.
int64_t ConnectionId(const sql::Db& db) {
  auto r = db.Query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::stoll(*r->rows[0][0]) : -1;
}

// Kills connection `id` from a connection of its own and waits until the server has let it go.
void KillConnection(int64_t id) {
  // The admin handle has a pool of its own, so the killing and polling leave the counts of the
  // pool under test unchanged. The ASSERTs return from this helper only; the calling test carries
  // on after them.
  auto admin = sql::Db::Open(Dsn());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin->Exec("KILL CONNECTION ?", {id}).ok());
  // KILL can return before the session has ended, so the process list is polled for up to 500 x 10
  // ms = 5 s. When the time runs out the loop just ends, and the caller's own expectations show
  // the result.
  for (int i = 0; i < 500; ++i) {
    auto r = admin->Query("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    ASSERT_TRUE(r.ok());
    if (*r->rows[0][0] == "0") break;
    std::this_thread::sleep_for(10ms);
  }
  (void)admin->Close();
}

// Gives each test a newly opened pool, so Stats() counts start afresh and tests can expect exact
// numbers such as opened_total == 1.
class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_REQUIRE_STACK();
    auto db = sql::Db::Open(Dsn(), options_);
    ASSERT_TRUE(db.ok()) << db.error().text;
    // Db is a handle and copies share one pool, so db_ stays usable after the local result is
    // gone, and closing db_ closes that pool.
    db_ = *db;
  }
  // gtest runs TearDown after a skipped or failed SetUp too, and some tests close db_ themselves,
  // so the result of Close is ignored.
  void TearDown() override { (void)db_.Close(); }

  sql::Options options_;
  sql::Db db_;
};

// Statements that run one after another give the connection back each time, so eleven queries need
// one connection: opened_total counts openings, open counts those held now.
TEST_F(MysqlTest, ReusesOneConnectionAcrossStatements) {
  const int64_t id = ConnectionId(db_);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ConnectionId(db_), id);
  EXPECT_EQ(db_.Stats().opened_total, 1u);
  EXPECT_EQ(db_.Stats().open, 1);
}

TEST_F(MysqlTest, ServesConcurrentCallers) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The sum identifies the caller: t = 3 and i = 4 must give "7". A reply handed to the
        // wrong thread would mostly show up as a different number.
        auto r = db_.Query("SELECT ? + ?", {t, i});
        if (!r.ok() || *r->rows[0][0] != std::to_string(t + i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Each thread runs one statement at a time, so 16 callers never need more than 16 connections.
  // With the threads joined, open == idle shows that each connection was given back.
  EXPECT_LE(db_.Stats().open, 16);
  EXPECT_EQ(db_.Stats().open, db_.Stats().idle);
}

TEST_F(MysqlTest, DropsAConnectionTheServerKilledWhileIdle) {
  const int64_t id = ConnectionId(db_);
  KillConnection(id);
  // The idle connection is seen to be gone before use, so no statement fails.
  const int64_t next = ConnectionId(db_);
  // ConnectionId returns -1 on failure, which also differs from id, so the two checks together are
  // needed to prove that a new connection answered.
  EXPECT_NE(next, id);
  EXPECT_NE(next, -1);
  // Two openings with one connection open mean the killed one was replaced, not kept beside the
  // new one.
  EXPECT_EQ(db_.Stats().opened_total, 2u);
  EXPECT_EQ(db_.Stats().open, 1);
}

TEST_F(MysqlTest, DropsAConnectionThatBrokeInUse) {
  {
    // The transaction holds its connection while it is killed, so the pool cannot test it before
    // use and the next statement has to fail. The enclosing block ends the transaction before the
    // counts are read.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto r = tx->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(r.ok());
    KillConnection(std::stoll(*r->rows[0][0]));
    auto after = tx->Query("SELECT 1");
    ASSERT_FALSE(after.ok());
  }
  // The broken connection is dropped when the transaction ends instead of going back to the idle
  // ones; the next query opens a fresh one.
  EXPECT_EQ(db_.Stats().open, 0);
  EXPECT_TRUE(db_.Query("SELECT 1").ok());
}

// A port nobody listens on (bound, never listening), so a connect to it is refused at once.
class RefusingPort {
 public:
  // The address starts zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which one it chose.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The socket stays open for the object's whole life. Closing it sooner would free the port, and
  // another process could start to listen there.
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// New connections go to the first address that answers; a change of address is counted; the
// configured wsrep_sync_wait is the session's.
TEST(MysqlPool, ConnectsToTheFirstAddressThatAnswers) {
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  // Must live until the last connect attempt below, since it is what keeps the port reserved and
  // refusing.
  RefusingPort dead;
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead.port());
  std::vector<std::pair<std::string, bool>> seen;
  sql::Options o;
  o.wsrep_sync_wait = 1;
  // The callback writes to seen by reference, so seen is declared before the options and the
  // handle and outlives both.
  o.on_address = [&](const std::string& addr, bool failover) { seen.emplace_back(addr, failover); };
  auto db = sql::Db::Open(s.mysql_user + ":" + s.mysql_password + "@tcp(" + dead_addr + "," +
                              s.mysql_addr + ")/" + s.mysql_db,
                          o);
  ASSERT_TRUE(db.ok()) << db.error().text;
  auto r = db->Query("SELECT @@SESSION.wsrep_sync_wait");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r->rows[0][0], "1");
  const sql::PoolStats st = db->Stats();
  EXPECT_EQ(st.addr, s.mysql_addr);
  // Skipping a dead address on the first connect is a choice, not a change: failovers stays 0 and
  // the callback runs once with failover false.
  EXPECT_EQ(st.failovers, 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(s.mysql_addr, false));
  (void)db->Close();

  // The same dead address is listed twice on purpose: the error names each attempt in list order,
  // without merging duplicates.
  auto none = sql::Db::Open(s.mysql_user + ":" + s.mysql_password + "@tcp(" + dead_addr + "," +
                            dead_addr + ")/" + s.mysql_db);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().text.ends_with(" (tried " + dead_addr + ", " + dead_addr + ")"))
      << none.error().text;
}

// With the node check the handle uses one node: the first of the list while it answers, the
// next while it is down, and the first again once it is back; connections on the other node
// (a transaction's included, when it ends) are closed rather than kept.
TEST(MysqlPool, NodeCheckUsesOneNodeAndReturnsToTheFirst) {
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  // The pool sees two nodes told apart by relay address. Stats().node is the position in the
  // address list, so first is node 0 and second is node 1.
  testing::Relay first, second;
  sql::Options o;
  o.node_check_interval = 50ms;
  auto db = sql::Db::Open(s.mysql_user + ":" + s.mysql_password + "@tcp(" + first.Addr() + "," +
                              second.Addr() + ")/" + s.mysql_db,
                          o);
  ASSERT_TRUE(db.ok()) << db.error().text;
  // Polls because the pool moves on its own 50 ms check, not when a relay changes state. It ends
  // once the pool reports the wanted node and a query succeeds, or fails after 5 s. An ASSERT in a
  // lambda leaves only the lambda, so calls are wrapped in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  auto settle = [&](int node) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (db->Stats().node != node || !db->Query("SELECT 1").ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "never moved to node " << node << ", at " << db->Stats().node;
      std::this_thread::sleep_for(20ms);
    }
  };
  ASSERT_NO_FATAL_FAILURE(settle(0));
  EXPECT_EQ(second.live(), 1) << "only the check's own connection";

  first.Down();
  ASSERT_NO_FATAL_FAILURE(settle(1));
  EXPECT_EQ(db->Stats().addr, second.Addr());
  // Begun while node 1 is in use and kept open across the move back, so the pool has a busy
  // connection on a node it no longer uses.
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().text;
  ASSERT_TRUE(tx->Query("SELECT 1").ok());
  // Taken before the relay comes back. The later check wants at least two more accepted
  // connections: from 3, a count of 4 is too few and 5 passes.
  const uint64_t before = first.accepted();

  first.Up();
  ASSERT_NO_FATAL_FAILURE(settle(0));
  EXPECT_EQ(db->Stats().addr, first.Addr());
  EXPECT_GT(first.accepted(), before + 1) << "the check's connection and a pooled one";
  // The transaction begun on the other node finishes there, and its connection is not kept.
  ASSERT_TRUE(tx->Commit().ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->Query("SELECT 1").ok());
  // The relay notices a closed connection a little after the pool closes it, so the count gets up
  // to 2 s to fall to the one connection that the node check keeps.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (second.live() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(second.live(), 1);
  (void)db->Close();
}

// A read handle with a fallback reads on the other handle when its node is gone, and only then.
TEST(MysqlPool, ReadFallsBackWhenItsNodeCannotAnswer) {
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  // Only the read handle's own pool goes through the relay; the writer connects directly, so
  // taking the relay down cuts off one of the two and leaves the other able to answer.
  testing::Relay node;
  auto writer = sql::Db::Open(Dsn());
  auto own = sql::Db::Open(s.mysql_user + ":" + s.mysql_password + "@tcp(" + node.Addr() + ")/" +
                           s.mysql_db);
  ASSERT_TRUE(writer.ok() && own.ok());
  const sql::Db reads = own->WithFallback(*writer);
  const uint64_t opened = writer->Stats().opened_total;
  ASSERT_TRUE(reads.Query("SELECT 1").ok());
  // Finding no row is an answer from the node, not a failure to answer, so kNotFound must come
  // back as it is and not lead to a second try on the writer.
  EXPECT_TRUE(reads.Find("SELECT 1 FROM DUAL WHERE 1 = 0").status().Is(ErrorKind::kNotFound));
  EXPECT_EQ(writer->Stats().opened_total, opened) << "the writer served a read its node answered";
  node.Down();
  StatementLog log;  // the failed try is logged like any failed statement
  auto r = reads.Query("SELECT 2");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r->rows[0][0], "2");
  (void)own->Close();
  (void)writer->Close();
}

// A failed COMMIT is on the statement log, and the retry reasons are told by kind.
TEST(MysqlPool, FailedCommitIsLoggedAndRetryReasonsAreTold) {
  VH_REQUIRE_STACK();
  // The handle connects through the cutter, which makes the COMMIT fail with a lost connection
  // while the statements before it work.
  testing::CommitCutter cutter(/*pass_commit=*/false);
  auto db = sql::Db::Open(cutter.Dsn());
  ASSERT_TRUE(db.ok()) << db.error().text;
  StatementLog log;
  auto tx = db->Begin();
  ASSERT_TRUE(tx.ok());
  const Status st = tx->Commit();
  // Gives the line of the Commit call directly above, because the log names the caller's place.
  // Keep the two lines together, or the expected number is wrong.
  const int line = __LINE__ - 1;
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(log.text(), HasSubstr("stores_test.cc:" + std::to_string(line) + " "));
  EXPECT_THAT(log.text(), HasSubstr("] COMMIT\n"));

  std::vector<std::string> told;
  // The observer is process-wide and this one refers to the local vector told, so the previous one
  // has to be put back before the test ends. Only EXPECTs stand in between, so no early return can
  // skip that.
  sql::RetryObserver prev =
      sql::SetRetryObserver([&](std::string_view reason) { told.emplace_back(reason); });
  // 1213 tells "conflict", 1205 "lock_wait" and 1047 "not_ready"; 1062 tells nothing, as such an
  // error would only come back on a retry. The fourth reason comes from the failed COMMIT below.
  for (int code : {1213, 1205, 1047, 1062}) (void)sql::Classify(Error("x", code), true);
  // When the connection is lost during COMMIT, the client cannot know whether the server applied
  // it. A blind retry could apply the work twice, so the answer is kLook.
  EXPECT_EQ(sql::Classify(st.error(), /*committing=*/true), sql::Next::kLook);
  (void)sql::SetRetryObserver(prev);
  EXPECT_EQ(told,
            (std::vector<std::string>{"conflict", "lock_wait", "not_ready", "lost_connection"}));
  (void)db->Close();
}

TEST(MysqlPool, HonoursLifetimeAndIdleLimits) {
  VH_REQUIRE_STACK();
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // minutes
  sql::Options o;
  // The pool reads time from this clock, so days pass without waiting. The lambda holds a share of
  // the counter, which keeps it valid for as long as the pool keeps the clock.
  o.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::minutes(*now)); };
  auto db = sql::Db::Open(Dsn(), o);
  ASSERT_TRUE(db.ok());

  // No limits: a connection may idle and live for days.
  *now += 60 * 24 * 3;
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 1u);

  // A lifetime counts from the connection's creation, whenever it was last used.
  db->SetConnMaxLifetime(30min);
  // The connection was made at minute 0 and the clock stands at 4320, far beyond the 30 minutes
  // just set, so it is replaced although it was used a moment ago.
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 2u);
  *now += 29;
  // 29 minutes after the second connection was made it is still within its lifetime. The next step
  // brings it to 31, and the use at minute 29 does not extend it.
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 2u);
  *now += 2;
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 3u);

  // A limit of 0 switches the lifetime off, so the replacement after the next jump can only come
  // from the idle limit.
  db->SetConnMaxLifetime(0ns);
  db->SetConnMaxIdleTime(1min);
  *now += 60 * 24;
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 4u);
  // The clock has not moved since the last statement, so the idle time is 0 and the same
  // connection serves again.
  ASSERT_TRUE(db->Query("SELECT 1").ok());
  EXPECT_EQ(db->Stats().opened_total, 4u);
  EXPECT_EQ(db->Stats().open, 1);
  (void)db->Close();
}

TEST_F(MysqlTest, BindsEveryArgumentAsData) {
  // Values that would break a statement if they were pasted in unescaped: quotes, backslashes,
  // placeholders, a NUL, four-byte characters and a long string ending in both a quote and a
  // backslash. The NUL string needs its length of 8, or the constructor would stop after "nul".
  const std::string tricky[] = {
      "",
      "'",
      "\\",
      "\\'",
      "'; DROP TABLE user; --",
      "? ?",
      std::string("nul\0byte", 8),
      "漢字 and emoji 🎉",
      std::string(10 * 1024, 'x') + "'\\",
  };
  for (const std::string& s : tricky) {
    // Each value is bound twice, so a value such as "? ?" that was scanned again for placeholders
    // would disturb the second argument.
    auto r = db_.Query("SELECT ?, CHAR_LENGTH(?) >= 0", {s, s});
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(*r->rows[0][0], s);
  }
  // The extremes check that signed and unsigned 64-bit values keep their full range. A bound
  // nullptr comes back as an empty optional, distinct from the empty string tested above, and true
  // comes back as "1".
  auto r = db_.Query("SELECT ?, ?, ?, ?, ?", {nullptr, std::numeric_limits<int64_t>::min(),
                                              std::numeric_limits<uint64_t>::max(), 2.5, true});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->rows[0][0], std::nullopt);
  EXPECT_EQ(*r->rows[0][1], "-9223372036854775808");
  EXPECT_EQ(*r->rows[0][2], "18446744073709551615");
  EXPECT_EQ(*r->rows[0][3], "2.5");
  EXPECT_EQ(*r->rows[0][4], "1");
  EXPECT_EQ(r->columns.size(), 5u);

  // One placeholder without an argument gives an error, and the pool must still serve the next
  // statement.
  auto wrong = db_.Query("SELECT ?", {});
  EXPECT_FALSE(wrong.ok());
  EXPECT_TRUE(db_.Query("SELECT 1").ok());
}

// Adds a table and a row key for tests that need data to outlast a transaction. The table is
// shared and stays in place between runs, so tests must touch only rows under key_.
class TxTest : public MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns here as if all were well, so both have
    // to be checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_.Exec("CREATE TABLE IF NOT EXISTS vh_stores_tx (k VARCHAR(64) PRIMARY KEY, "
                         "v BIGINT NOT NULL) ENGINE=InnoDB")
                    .ok());
    // The process id separates parallel runs and the clock reading separates tests in one process,
    // so rows left by earlier runs do not collide.
    key_ = "k" + std::to_string(getpid()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Reads through the pool and not through an open transaction, so it shows what other sessions
  // can see. nullopt means no row; a failed query gives nullopt as well, but is also recorded as a
  // test failure.
  std::optional<std::string> Value() {
    auto r = db_.Query("SELECT v FROM vh_stores_tx WHERE k = ?", {key_});
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->empty()) return std::nullopt;
    return r->rows[0][0];
  }
  std::string key_;
};

TEST_F(TxTest, CommitKeepsAndRollbackDiscards) {
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto ins = tx->Exec("INSERT INTO vh_stores_tx (k, v) VALUES (?, ?)", {key_, 1});
    ASSERT_TRUE(ins.ok());
    EXPECT_EQ(ins->rows_affected, 1u);
    EXPECT_EQ(Value(), std::nullopt);  // not visible outside before the commit
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_FALSE(tx->Exec("SELECT 1").status().ok());  // finished transactions refuse work
    EXPECT_FALSE(tx->Commit().ok());
  }
  EXPECT_EQ(Value(), "1");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE vh_stores_tx SET v = 2 WHERE k = ?", {key_}).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(Value(), "1");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE vh_stores_tx SET v = 3 WHERE k = ?", {key_}).ok());
    // Dropped without a commit: rolled back.
  }
  EXPECT_EQ(Value(), "1");
  // The three transactions ended by commit, rollback and destruction, and each way must give the
  // connection back.
  EXPECT_EQ(db_.Stats().open, db_.Stats().idle);
}

TEST_F(MysqlTest, LogsOnlyFailuresAndSlowStatementsInTheNormalForm) {
  StatementLog log;
  // A statement that succeeds quickly leaves no trace in this mode; the word "quiet" is looked for
  // again at the end.
  ASSERT_TRUE(db_.Query("SELECT ?", {"quiet"}).ok());
  EXPECT_EQ(log.text(), "");

  EXPECT_FALSE(db_.Exec("UPDATE no_such_table SET a = ? WHERE b = ?", {7, "it's"}).ok());
  // The line of the Exec call directly above, which the log entry must name; nothing may be put
  // between the two.
  const int line = __LINE__ - 1;
  EXPECT_FALSE(db_.Find("SELECT 1 FROM DUAL WHERE ? = 2", {1}).ok());
  // 0.25 s is above the 200 ms threshold, so the statement is logged as slow although it succeeds.
  ASSERT_TRUE(db_.Query("SELECT SLEEP(0.25)").ok());
  const std::string t = log.text();
  // The server's message names the database, so this expects the stack's MySQL database to be
  // called varnholt.
  EXPECT_THAT(t, HasSubstr("stores_test.cc:" + std::to_string(line) +
                           " Error 1146 (42S02): Table 'varnholt.no_such_table' doesn't exist\n"));
  // Arguments appear in the logged statement as SQL literals: 7 stays bare, while the text is
  // quoted and its inner quote gets a backslash.
  EXPECT_THAT(t, HasSubstr("[rows:0] UPDATE no_such_table SET a = 7 WHERE b = 'it\\'s'\n"));
  EXPECT_THAT(t, HasSubstr(" record not found\n"));
  EXPECT_THAT(t, HasSubstr("[rows:0] SELECT 1 FROM DUAL WHERE 1 = 2\n"));
  EXPECT_THAT(t, HasSubstr(" SLOW SQL >= 200ms\n"));
  EXPECT_THAT(t, Not(HasSubstr("quiet")));
}

TEST_F(MysqlTest, LogsEveryStatementInTheStatementLoggingForm) {
  StatementLog log;
  // Debug() gives a second handle on the same pool and leaves db_ as it was. Transactions begun
  // from it log their statements too, while the later query on db_ stays out of the log.
  const sql::Db debug = db_.Debug();
  EXPECT_EQ(debug.address(), db_.address());  // the same pool
  ASSERT_TRUE(debug.Query("SELECT ?", {"loud"}).ok());
  auto tx = debug.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Query("SELECT 2").ok());
  ASSERT_TRUE(tx->Commit().ok());
  ASSERT_TRUE(db_.Query("SELECT 'plain'").ok());
  const std::string t = log.text();
  // MatchesRegex has to match the whole text, hence the (.|\n)* at both ends. One entry is two
  // lines: the time and the caller's place, then duration, row count and statement.
  EXPECT_THAT(
      t, MatchesRegex("(.|\n)*[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} [^\n]*stores_test.cc:"
                      "[0-9]+\n\\[[0-9]+\\.[0-9]{3}ms\\] \\[rows:1\\] SELECT 'loud'\n(.|\n)*"));
  EXPECT_THAT(t, HasSubstr("[rows:1] SELECT 2\n"));
  EXPECT_THAT(t, Not(HasSubstr("plain")));
}

TEST_F(MysqlTest, EveryCallFailsAfterClose) {
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  // Closing acts on the shared pool, so a copy made earlier and a transaction already open must
  // fail too, not just the handle that was closed.
  const sql::Db copy = db_;
  ASSERT_TRUE(db_.Close().ok());
  EXPECT_FALSE(copy.is_open());
  EXPECT_EQ(copy.Query("SELECT 1").error().text, "sql: database is closed");
  EXPECT_FALSE(copy.Exec("SELECT 1").ok());
  EXPECT_FALSE(copy.Begin().ok());
  EXPECT_FALSE(tx->Exec("SELECT 1").ok());
  EXPECT_TRUE(db_.Close().ok());  // closing twice is harmless
}

// --- Redis ---

redis::Options RedisAt(std::string addr, int pool_size = 0, int64_t db = 0,
                       std::string password = "") {
  // A pool_size of 0 stands for the default: a client built that way reports DefaultPoolSize().
  redis::Options o;
  o.addr = std::move(addr);
  o.pool_size = pool_size;
  o.db = db;
  o.password = std::move(password);
  return o;
}

// Process id and clock reading keep keys apart between parallel runs and between tests against the
// same Redis.
std::string RedisKey(std::string_view what) {
  return "vh_stores_test_" + std::string(what) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(Redis, SetGetTtlAndMissingKeys) {
  VH_REQUIRE_STACK();
  redis::Client c(RedisAt(testing::StackFromEnv().redis_addr));
  EXPECT_EQ(c.pool_size(), redis::DefaultPoolSize());
  ASSERT_TRUE(c.Ping().ok());

  const std::string k = RedisKey("ttl");
  // The NUL and the CR LF would cut the value short if it were read as a C string or up to a line
  // end, as Redis replies mark line ends with CR LF. The length 9 keeps the bytes after the NUL.
  const std::string value = std::string("bin\0ary\r\n", 9) + std::string(10 * 1024, 'v');
  ASSERT_TRUE(c.Set(k, value, std::chrono::hours(24)).ok());
  auto got = c.Get(k);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value(), value);
  auto ttl = c.Ttl(k);
  ASSERT_TRUE(ttl.ok());
  // Time passes between Set and Ttl, so the check allows a range instead of exactly 24 hours.
  EXPECT_GT(*ttl, std::chrono::hours(23));
  EXPECT_LE(*ttl, std::chrono::hours(24));

  // A duration of 0 stores the key without expiry and also removes the 24 hours set before. Redis
  // answers -1 for a key without expiry and -2 for a missing key.
  ASSERT_TRUE(c.Set(k, "forever", 0ms).ok());
  EXPECT_EQ(*c.Ttl(k), -1ms);
  EXPECT_EQ(*c.Del(k), 1);
  auto missing = c.Get(k);
  // A missing key is a successful call with an empty value; an error is kept for calls that
  // failed.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(*c.Ttl(k), -2ms);
  EXPECT_FALSE(*c.Expire(k, 1s));

  auto bad = c.Command({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text, HasSubstr("unknown command"));
  EXPECT_TRUE(c.Ping().ok());  // a reply error leaves the connection usable
  ASSERT_TRUE(c.Close().ok());
  EXPECT_EQ(c.Get(k).error().text, "redis: client is closed");
}

TEST(Redis, ConcurrentUseStaysWithinThePoolAndSurvivesAKill) {
  VH_REQUIRE_STACK();
  // With 16 threads on at most 4 connections, callers have to wait for one another, which is what
  // this test puts under load.
  redis::Client c(RedisAt(testing::StackFromEnv().redis_addr, 4));
  const std::string k = RedisKey("conc");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // One key per thread: each thread must read back the number it has just written, even when
        // Set and Get use different connections. The 10 s expiry clears the keys.
        const std::string key = k + "_" + std::to_string(t);
        if (!c.Set(key, std::to_string(i), 10s).ok()) ++failures;
        auto g = c.Get(key);
        if (!g.ok() || g->value_or("") != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(c.Stats().open, 4);

  // Kill every connection of this client from another one; the pool replaces them unseen.
  redis::Client admin(RedisAt(testing::StackFromEnv().redis_addr, 1));
  // CLIENT ID reports the connection that served this very command, and that one is killed below.
  // The admin client has its own pool, so it does not cut itself off.
  auto id = c.Command({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(admin.Command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
  // Waits up to 5 s until the server no longer lists the connection, so that the Ping below meets
  // one that is really gone.
  for (int i = 0; i < 500; ++i) {
    auto list = admin.Command({"CLIENT", "LIST", "ID", std::to_string(id->integer)});
    if (list.ok() && list->str.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(c.Ping().ok());
  (void)admin.Close();
  (void)c.Close();
}

TEST(Redis, ConnectionFailuresCarryTheReason) {
  VH_REQUIRE_STACK();
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Constructing the client reports nothing; the failed connect, like the bad database and
  // password below, shows up at the first command.
  redis::Client refused(RedisAt(addr));
  EXPECT_EQ(refused.Ping().error().text, "connect " + addr + ": Connection refused");

  const std::string live = testing::StackFromEnv().redis_addr;
  redis::Client bad_db(RedisAt(live, 0, 999999));
  EXPECT_THAT(bad_db.Ping().error().text, HasSubstr("DB index is out of range"));
  redis::Client bad_auth(RedisAt(live, 0, 0, "nope"));
  EXPECT_FALSE(bad_auth.Ping().ok());
}

// --- Registration ---

class PlainCapture {
 public:
  // Swaps the process-wide plain output and keeps the previous one. The callback holds this, so
  // the object must stay in place until the destructor restores the old output; nested captures
  // must end in reverse order. The lock allows lines from several threads.
  PlainCapture() {
    prev_ = log::SetPlainOutput({[this](std::string_view l) {
                                   std::lock_guard lk(mu_);
                                   lines_.emplace_back(l);
                                 },
                                 {}});
  }
  ~PlainCapture() { log::SetPlainOutput(prev_); }
  // The lines without their date-time prefix.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // The prefix takes 20 characters. A shorter line is kept whole, since substr(20) would throw
    // beyond its end.
    for (const auto& l : lines_) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::PlainOutput prev_;
};

std::string StackYaml(std::string_view mysql_password, std::string_view redis_addr,
                      std::string_view extra = "") {
  const auto s = testing::StackFromEnv();
  // extra is appended after the redis block, so its indentation decides where it lands: "
  // min_replicas_ack: 2" becomes a redis setting, "port: 8080" a top-level one. The password is
  // quoted because it may hold characters that mean something in YAML.
  return "mysql:\n  username: " + s.mysql_user +
         "\n  password: " + testing::YamlQuote(mysql_password) + "\n  addr: " + s.mysql_addr +
         "\n  db: " + s.mysql_db +
         "\n  charset: utf8mb4\n  maxidletime: 60s\n  maxlifetime: 30m\n"
         "redis:\n  addr: " +
         std::string(redis_addr) + "\n  password: \"\"\n  db: 0\n  poolsize: 0\n" +
         std::string(extra);
}

TEST(Register, LinesListTheSettingsWithoutPasswords) {
  testing::KeepConfig config_back;
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  ASSERT_TRUE(xconf::LoadForTest(StackYaml(s.mysql_password, s.redis_addr)).ok());
  // Installed before genFmt, so the three expected lines are genFmt's own, the one from
  // xdb::Register and the one from xrds::Register.
  PlainCapture plain;
  EXPECT_EQ(xdb::genFmt("mysql", xconf::ReadSettings().mysql),
            s.mysql_user + ":" + s.mysql_password + "@tcp(" + s.mysql_addr + ")/" + s.mysql_db +
                "?charset=utf8mb4");
  auto db = xdb::Register("mysql", xconf::ReadSettings().mysql);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db->Query("SELECT 1").ok());
  (void)db->Close();
  auto rds = xrds::Register("redis", xconf::ReadSettings().redis);
  EXPECT_TRUE(rds.err.ok());
  EXPECT_EQ(rds.client.pool_size(), redis::DefaultPoolSize());
  (void)rds.client.Close();

  const auto lines = plain.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The settings print in key order with values as written in the YAML, and the password key is
  // left out altogether, not masked.
  const std::string mysql_map = "map[addr:" + s.mysql_addr + " charset:utf8mb4 db:" + s.mysql_db +
                                " maxidletime:60s maxlifetime:30m username:" + s.mysql_user + "]";
  EXPECT_EQ(lines[0], "Initializing mysql Client... mysql " + mysql_map + " \n");
  EXPECT_EQ(lines[1], lines[0]);  // genFmt above, then Register's own
  EXPECT_EQ(lines[2],
            "Initializing Redis Client... redis map[addr:" + s.redis_addr + " db:0 poolsize:0] \n");
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("password")));
}

TEST(Register, MissingMappingPrintsNil) {
  testing::KeepConfig config_back;
  ASSERT_TRUE(xconf::LoadForTest("port: 1\n").ok());
  PlainCapture plain;
  // Without the mapping each part of the DSN is empty, leaving only the separators, and the
  // settings print as <nil>. No connection is made, so this runs without the stack.
  EXPECT_EQ(xdb::genFmt("mysql", xconf::ReadSettings().mysql), ":@tcp()/?charset=");
  ASSERT_EQ(plain.lines().size(), 1u);
  EXPECT_EQ(plain.lines()[0], "Initializing mysql Client... mysql <nil> \n");
}

TEST(Register, PoolDeadlinesAndCapComeFromTheStoreKeys) {
  testing::KeepConfig config_back;
  // The two members with initialisers hold the values expected when a case does not set their
  // keys: -1 for wsrep_sync_wait and 0 for the node check.
  struct Case {
    std::string yaml;
    std::chrono::nanoseconds connect, read, write, pool;
    int max_open;
    int sync_wait = -1;
    std::chrono::nanoseconds node_check{0};
  };
  // An empty value counts as missing, but an explicit one is kept even when zero or negative:
  // max_open 0 stays 0 and does not become 64, and read_timeout -1s stays -1s. wsrep_sync_wait
  // differs, as -3 becomes -1, the same as unset.
  const Case cases[] = {
      // Missing or empty: the defaults.
      {.yaml = "mysql:\n  addr: h:1\n",
       .connect = 10s,
       .read = 5s,
       .write = 5s,
       .pool = 5s,
       .max_open = 64},
      {.yaml = "mysql:\n  read_timeout: \"\"\n  max_open:\n  wsrep_sync_wait: \"\"\n",
       .connect = 10s,
       .read = 5s,
       .write = 5s,
       .pool = 5s,
       .max_open = 64},
      {.yaml = "mysql:\n  connect_timeout: 1m\n  read_timeout: 2s\n  write_timeout: 300ms\n"
               "  pool_timeout: 0\n  max_open: 8\n  wsrep_sync_wait: 1\n"
               "  node_check_interval: 500ms\n",
       .connect = 1min,
       .read = 2s,
       .write = 300ms,
       .pool = 0s,
       .max_open = 8,
       .sync_wait = 1,
       .node_check = 500ms},
      {.yaml = "mysql:\n  max_open: 0\n  read_timeout: -1s\n  wsrep_sync_wait: -3\n",
       .connect = 10s,
       .read = -1s,
       .write = 5s,
       .pool = 5s,
       .max_open = 0,
       .sync_wait = -1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(xconf::LoadForTest(c.yaml).ok());
    const sql::Options o = xdb::Options("mysql", xconf::ReadSettings().mysql);
    EXPECT_EQ(o.connect_timeout, c.connect) << c.yaml;
    EXPECT_EQ(o.read_timeout, c.read) << c.yaml;
    EXPECT_EQ(o.write_timeout, c.write) << c.yaml;
    EXPECT_EQ(o.pool_timeout, c.pool) << c.yaml;
    EXPECT_EQ(o.max_open_conns, c.max_open) << c.yaml;
    EXPECT_EQ(o.wsrep_sync_wait, c.sync_wait) << c.yaml;
    EXPECT_EQ(o.node_check_interval, c.node_check) << c.yaml;
  }

  // The address hook feeds /metrics: one address series per store, and the changes counted.
  const sql::Options o = xdb::Options("mysql", xconf::ReadSettings().mysql);
  ASSERT_TRUE(o.on_address);
  // The hook is called by hand, so no server is needed. The second call replaces the first
  // address's series, and its true adds 1 to the failover count. The registry is shared in the
  // process, so a failover counted earlier for "mysql" would raise that number.
  o.on_address("10.0.0.1:3306", false);
  o.on_address("10.0.0.2:3306", true);
  auto families = metrics::Default().Gather();
  ASSERT_TRUE(families.ok());
  const std::string text = metrics::ExpositionText(*families);
  EXPECT_THAT(text, HasSubstr("varnholt_store_address{addr=\"10.0.0.2:3306\",store=\"mysql\"} 1"));
  EXPECT_THAT(text, Not(HasSubstr("10.0.0.1:3306")));
  EXPECT_THAT(text, HasSubstr("varnholt_store_failovers_total{store=\"mysql\"} 1"));
}

// mysql.read_addr: a handle over those addresses, then the writer's list, reading with
// wsrep_sync_wait 1 unless one is set; without the key no handle.
TEST(Register, ReadHandleFromReadAddr) {
  VH_REQUIRE_STACK();
  testing::KeepConfig config_back;
  const auto s = testing::StackFromEnv();
  RefusingPort dead;
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead.port());
  // Ends inside the mysql mapping, so lines added with two spaces of indentation become further
  // mysql settings.
  const std::string base = "mysql:\n  username: " + s.mysql_user +
                           "\n  password: " + s.mysql_password + "\n  db: " + s.mysql_db +
                           "\n  charset: utf8mb4\n";
  ASSERT_TRUE(xconf::LoadForTest(base + "  addr: " + s.mysql_addr + "\n").ok());
  EXPECT_FALSE(xdb::RegisterReads("mysql", xconf::ReadSettings().mysql).is_open());

  // The read node is down: its handle reads from the writer's list.
  ASSERT_TRUE(xconf::LoadForTest(base + "  addr: " + s.mysql_addr + "\n  read_addr: [" + dead_addr +
                                 "]\n  node_check_interval: 100ms\n")
                  .ok());
  sql::Db reads = xdb::RegisterReads("mysql", xconf::ReadSettings().mysql);
  ASSERT_TRUE(reads.is_open());
  // No wsrep_sync_wait is configured here, so the 1 is the read handle's own default.
  auto r = reads.Query("SELECT @@SESSION.wsrep_sync_wait");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r->rows[0][0], "1");
  // The handle's list is the dead read address followed by the writer's, so position 1 is the
  // writer.
  EXPECT_EQ(reads.Stats().node, 1);
  EXPECT_EQ(reads.Stats().addr, s.mysql_addr);
  (void)reads.Close();
}

TEST(Register, RedisPingFailureNamesTheStore) {
  testing::KeepConfig config_back;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // connRds returns the bare connection error; Register below puts "connRds err:" before it and
  // the store's name after it.
  auto r = xrds::connRds(addr, "", 0, 0);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().text, "connect " + addr + ": Connection refused");
  ASSERT_TRUE(xconf::LoadForTest("redis:\n  addr: " + addr + "\n  password: hunter2\n").ok());
  PlainCapture plain;
  auto reg = xrds::Register("redis", xconf::ReadSettings().redis);
  ASSERT_FALSE(reg.err.ok());
  EXPECT_EQ(reg.err.error().text, "connRds err:connect " + addr + ": Connection refused redis");
  // The settings line is printed even though the ping fails, so the password must be kept out of
  // it here too.
  EXPECT_THAT(plain.lines().at(0), Not(HasSubstr("hunter2")));
}

// The registered client shows where its connections go in /metrics, and a min_replicas_ack
// above the replicas the primary has is a warning at start, not a failure (the stack's Redis
// has none).
TEST(Register, RedisAddressInMetricsAndTooFewReplicasWarns) {
  testing::KeepConfig config_back;
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  ASSERT_TRUE(
      xconf::LoadForTest(StackYaml(s.mysql_password, s.redis_addr, "  min_replicas_ack: 2\n"))
          .ok());
  PlainCapture plain;
  auto reg = xrds::Register("redis", xconf::ReadSettings().redis);
  EXPECT_TRUE(reg.err.ok()) << reg.err.error().text;
  (void)reg.client.Close();
  // The first line is the usual settings line and the second the warning, which comes after a
  // successful ping because the replica count is asked of the server.
  const auto lines = plain.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "config warning: redis.min_replicas_ack is 2, but the primary has 0 replicas "
            "connected; logins fail until enough replicas confirm the token\n");
  // The client is already closed, yet its address series is still expected: closing does not
  // withdraw it.
  auto families = metrics::Default().Gather();
  ASSERT_TRUE(families.ok());
  const std::string text = metrics::ExpositionText(*families);
  EXPECT_THAT(text,
              HasSubstr("varnholt_store_address{addr=\"" + s.redis_addr + "\",store=\"redis\"} 1"));
  EXPECT_THAT(text, HasSubstr("varnholt_store_failovers_total{store=\"redis\"} 0"));
}

// The Redis limits come from the store's settings; missing, zero or negative gives 5 s.
TEST(Register, RedisLimitsComeFromTheSettings) {
  testing::KeepConfig config_back;
  // Nothing listens on this port, so the ping in Register fails at once. The test reads only the
  // client's options and needs no Redis.
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string yaml;
    std::chrono::milliseconds dial, read, write;
  };
  // 1ns becomes 1 ms instead of being cut to 0 milliseconds, and 1.5s becomes 1500 ms. Unlike the
  // MySQL settings, an explicit 0 or -1s here falls back to 5 s.
  const std::vector<Case> cases = {
      {.yaml = "", .dial = 5s, .read = 5s, .write = 5s},
      {.yaml = "  dial_timeout: 750ms\n  read_timeout: 1.5s\n  write_timeout: 2s\n",
       .dial = 750ms,
       .read = 1500ms,
       .write = 2s},
      {.yaml = "  read_timeout: 0\n  write_timeout: -1s\n  dial_timeout: 1ns\n",
       .dial = 1ms,
       .read = 5s,
       .write = 5s},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(xconf::LoadForTest("redis:\n  addr: " + addr + "\n" + c.yaml).ok());
    PlainCapture plain;
    auto reg = xrds::Register("redis", xconf::ReadSettings().redis);
    const redis::Options& o = reg.client.options();
    EXPECT_EQ(o.connect_timeout, c.dial) << c.yaml;
    EXPECT_EQ(o.read_timeout, c.read) << c.yaml;
    EXPECT_EQ(o.write_timeout, c.write) << c.yaml;
  }
}

TEST(RegisterDeathTest, MysqlFailureEndsTheProcessWithStatus2) {
  testing::KeepConfig config_back;
  VH_REQUIRE_STACK();
  // In this style the child process starts the test binary again and runs this test from its
  // beginning, so the configuration is loaded there as well. It avoids forking a process that may
  // have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto s = testing::StackFromEnv();
  ASSERT_TRUE(xconf::LoadForTest(StackYaml("wrong-password", s.redis_addr)).ok());
  // The last argument is a regular expression matched against the child's stderr, hence the
  // escaped parentheses.
  EXPECT_EXIT((void)xdb::Register("mysql", xconf::ReadSettings().mysql),
              ::testing::ExitedWithCode(2), "Error 1045 \\(28000\\): Access denied for user");
}

// --- The configuration record ---

class Captured {
 public:
  // The sink refers to this object, so the object must outlive the logger that holds it. The lock
  // is needed because entries may be written while a test reads the text.
  log::Sink sink() {
    return [this](std::string_view e) {
      std::lock_guard lk(mu_);
      text_ += e;
    };
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // The instance is shared between tests and rounds, so each starts by clearing it to avoid
  // matching older entries.
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The registry keeps the logger it was initialised with for Recover, so both outlive the tests.
Captured& ConfOut() {
  // Callers fetch this before ConfLogger(). Function statics are destroyed in reverse order of
  // construction, so at exit the logger goes before the sink target it writes to.
  static Captured c;
  return c;
}
xlog::Xlog& ConfLogger() {
  static xlog::Xlog l;
  return l;
}

TEST(ConfInit, FillsTheRecordRegistersAndCloses) {
  testing::KeepConfig config_back;
  testing::ScopedValue<conf::confs> record_back(conf::conf);
  testing::KeepStores stores_back;
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  // Both modes run in one process, which also checks that Init works again after Recover has
  // closed the stores.
  for (const std::string mode : {"debug", "release"}) {
    ASSERT_TRUE(xconf::LoadForTest(StackYaml(s.mysql_password, s.redis_addr,
                                             "notify_domain: n.example\nbrand: 1\n"
                                             "cancel_user: http://c.example\n"
                                             "appkey_brand1: topsecret1\n"
                                             "appkey_other: topsecret2\n"))
                    .ok());
    Captured& out = ConfOut();
    out.Clear();
    xlog::Xlog& logger = ConfLogger();
    ASSERT_TRUE(logger.InitLog(mode, out.sink()).ok());
    PlainCapture plain;
    ASSERT_TRUE(
        conf::Init(logger, std::make_shared<const xconf::Settings>(conf::ReadSettings())).ok());
    // The YAML has no port: the record keeps the plain 0, while the accessor Port() supplies the
    // default 9001.
    EXPECT_EQ(conf::conf.port, 0);
    EXPECT_EQ(conf::Port(), 9001);
    EXPECT_EQ(conf::Brand(), 1);
    EXPECT_EQ(conf::CancelUser(), "http://c.example");
    EXPECT_EQ(conf::AppkeyBrand1(), "topsecret1");
    EXPECT_EQ(conf::AppstoreSandboxUrl(), "https://sandbox.itunes.apple.com/verifyReceipt");
    EXPECT_EQ(conf::AppstoreEndpoints(),
              std::vector<std::string>{"https://sandbox.itunes.apple.com/verifyReceipt"});
    const sql::Db db = conf::Mysql("mysql");
    // The logger's mode decides whether the registered handle logs each statement: yes in debug,
    // no in release.
    EXPECT_EQ(db.logs_all(), mode == "debug");
    EXPECT_TRUE(db.Query("SELECT 1").ok());
    EXPECT_TRUE(conf::RdsRedis("redis").Ping().ok());
    // An unknown store name gives a handle that is not open, so callers can test for it.
    EXPECT_FALSE(conf::Mysql("nope").is_open());
    EXPECT_FALSE(conf::RdsRedis("nope").is_open());

    const std::string t = out.text();
    // The stores print as pointers that change from run to run, so the pattern accepts hexadecimal
    // digits there.
    EXPECT_THAT(t, MatchesRegex("(.|\n)*配置： \\{dbMap:map\\[mysql:0x[0-9a-f]+\\] "
                                "rdsMap:map\\[redis:0x[0-9a-f]+\\] port:0 notifyDomain:n.example "
                                "brand:1 CancelUser:http://c.example\\}(.|\n)*"))
        << t;
    // Both app key values start with "topsecret", so this one check covers the key that has an
    // accessor and the one under another name.
    EXPECT_THAT(t, Not(HasSubstr("topsecret")));
    // One settings line for each of the two stores.
    EXPECT_EQ(plain.lines().size(), 2u);

    conf::Recover();
    EXPECT_THAT(out.text(), HasSubstr("关闭 mysql mysql数据库"));
    EXPECT_THAT(out.text(), HasSubstr("关闭 redis rds数据库"));
    // Recover closes the stores, so a handle looked up afterwards must refuse work.
    EXPECT_FALSE(conf::Mysql("mysql").Query("SELECT 1").ok());
    EXPECT_FALSE(conf::RdsRedis("redis").Ping().ok());
  }
}

TEST(ConfInit, RedisFailureIsReturnedBehindItsContext) {
  testing::KeepConfig config_back;
  testing::ScopedValue<conf::confs> record_back(conf::conf);
  testing::KeepStores stores_back;
  VH_REQUIRE_STACK();
  const auto s = testing::StackFromEnv();
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(xconf::LoadForTest(StackYaml(s.mysql_password, addr, "port: 8080\n")).ok());
  Captured& out = ConfOut();
  out.Clear();
  xlog::Xlog& logger = ConfLogger();
  ASSERT_TRUE(logger.InitLog("release", out.sink()).ok());
  Status st = conf::Init(logger, std::make_shared<const xconf::Settings>(conf::ReadSettings()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "/conf/conf/ironcap: connRds err:connect " + addr + ": Connection refused redis");
  EXPECT_TRUE(conf::RdsRedis("redis").is_open());  // registered although its ping failed
  // The record is logged only when Init succeeds, so its heading must be absent here.
  EXPECT_THAT(out.text(), Not(HasSubstr("配置")));
  // The settings can be read even though Init returned an error.
  EXPECT_EQ(conf::Port(), 8080);
  // Needed after the failure too: the stores were registered before the error came back, and this
  // closes them.
  conf::Recover();
}

}  // namespace
}  // namespace varnholt

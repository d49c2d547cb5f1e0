// The three records and the in-place statements beside them, against the local stack with
// deploy/schema.sql applied (scripts/devstack up). Every test works on openids of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/conf/conf.h"
#include "internal/data/apple_order.h"
#include "internal/data/auth_user.h"
#include "internal/data/ledger.h"
#include "internal/data/ledger_check.h"
#include "internal/data/user.h"
#include "platform/redis/redis.h"
#include "platform/sql/sql.h"
#include "tests/support/commit_cutter.h"
#include "tests/support/conf_scope.h"
#include "tests/support/stack.h"
#include "tests/support/statement_log.h"

namespace varnholt::data {
namespace {

using ::testing::HasSubstr;

// Runs the user, order, auth and ledger records against a real database and checks both what the
// calls return and the rows they leave behind. The fixture opens a handle for each test, registers
// it in the process-wide stores and closes it afterwards. Its helpers insert players and read
// balances and ledger sums with plain SQL, so the code under test is not its own witness. The
// balance tests go through ChangeBeans, mostly by way of the AddBeans wrapper, and compare the
// balance in the user row with the sum of the ledger's deltas. Rows are not deleted, so tests stay
// apart by a prefix on each openid.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Shared by the fixture and by the tests that need a second handle with a state of its own: one
// closed on purpose, one with a longer read timeout.
std::string Dsn() { return testing::StackFromEnv().MysqlDsn(); }

using testing::StatementLog;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the open, so that a machine without the stack is not reported as a failed
    // connection.
    VH_REQUIRE_STACK();
    auto db = sql::Db::Open(Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text;
    db_ = *db;
    conf::SetStoresForTest(db_, redis::Client());
    // The random part separates runs that meet in the same database, the counter separates the
    // tests of one process: the third test to be set up gets REC, a random number, then _3_.
    static std::atomic<int> n{0};
    prefix_ = "REC" + std::to_string(std::random_device{}()) + "_" + std::to_string(++n) + "_";
  }
  void TearDown() override { (void)db_.Close(); }
  // Constructed with the fixture, so before SetUp replaces the stores, and destroyed only after
  // TearDown has closed the handle.
  testing::KeepStores stores_back_;  // SetUp registers the test's own handle

  std::string Openid(std::string_view what) const { return prefix_ + std::string(what); }

  // Inserts a player directly, returning its id.
  uint64_t Insert(const std::string& openid, uint64_t bean, std::string_view nickname = "n") {
    // Writes the balance without a ledger row. A non-zero bean is therefore a balance from before
    // the ledger, the state in which the first ChangeBeans has to add an opening row.
    auto r = db_.Exec("INSERT INTO user (openid, nickname, bean, is_auth) VALUES (?, ?, ?, 0)",
                      {openid, nickname, bean});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? r->insert_id : 0;
  }
  // Expects exactly one row. Otherwise the test is marked failed but goes on with an empty row, so
  // a caller must check empty() before it indexes.
  sql::Row Row(std::string_view sql, const sql::Params& args) {
    auto r = db_.Query(sql, args);
    EXPECT_TRUE(r.ok() && r->size() == 1);
    return r.ok() && r->size() == 1 ? r->rows[0] : sql::Row{};
  }
  std::string OpenidOf(uint64_t user_id) {
    // Reads through the fixture's handle even when AddBeans is given another, so the relayed
    // connection of the commit test carries only what ChangeBeans sends. An unknown id gives an
    // empty openid, which the boundary test passes on for player 0.
    auto r = db_.Query("SELECT openid FROM user WHERE id = ?", {user_id});
    return r.ok() && r->size() == 1 ? r->rows[0][0].value_or("") : "";
  }
  std::string LedgerSum(uint64_t user_id) {
    // COALESCE makes a player without ledger rows sum to 0. The sum stays text because it can
    // reach 2^64 - 1, which a signed 64-bit number cannot hold.
    auto row = Row("SELECT COALESCE(SUM(delta), 0) FROM bean_ledger WHERE user_id = ?", {user_id});
    return row.empty() ? "" : row[0].value_or("NULL");
  }
  // The wallet change without a retry key: the balance it produced, or nothing for no change.
  Result<std::optional<uint64_t>> AddBeans(const sql::Db& db, uint64_t user_id, int64_t amount) {
    // The empty key asks for a plain change without replay. Two layers come back: an error Result
    // means the change failed, an ok Result with an empty optional means it was refused. Tests
    // that write *AddBeans(...) look at the second layer and count on the first being ok.
    auto r = ChangeBeans(db, user_id, OpenidOf(user_id), amount, "", std::chrono::seconds(1));
    if (!r.ok()) return r.error();
    if (r->outcome == BeanChange::Outcome::kUnchanged) return std::optional<uint64_t>();
    return std::optional<uint64_t>(r->balance);
  }
  uint64_t Bean(const std::string& openid) {
    auto row = Row("SELECT bean FROM user WHERE openid = ?", {openid});
    // Parsed as unsigned because balances go up to 2^64 - 1. A missing player also reads as 0, but
    // Row has marked the test failed by then.
    return row.empty() ? 0 : std::stoull(*row[0]);
  }

  sql::Db db_;
  std::string prefix_;
};

TEST_F(RecordsTest, UserOneThatFindsNothingKeepsTheAskedOpenidAndLogsIt) {
  StatementLog log;
  User u;
  u.Openid = Openid("missing");
  // The number of this very line is part of the expected log text. The check below computes it as
  // __LINE__ - 6, so a line added or removed between this call and that check, even a comment, has
  // to change the 6.
  Status s = u.One(db_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "record not found");
  EXPECT_EQ(u.Openid, Openid("missing"));
  EXPECT_EQ(u.Id, 0u);
  EXPECT_THAT(log.text(),
              HasSubstr("records_test.cc:" + std::to_string(__LINE__ - 6) + " record not found\n"));
  EXPECT_THAT(log.text(), HasSubstr("FROM `user` WHERE openid = '" + Openid("missing") +
                                    "' ORDER BY `user`.`id` LIMIT 1\n"));
}

TEST_F(RecordsTest, UserSaveInsertsZeroValuesThenWritesTheWholeRow) {
  User fresh;
  fresh.Openid = Openid("save");
  // An Id of 0 makes Save insert, and the new id is written back into the record. The later save
  // of `found` has an Id and so updates that row.
  ASSERT_TRUE(fresh.Save(db_).ok());
  ASSERT_NE(fresh.Id, 0u);
  auto row = Row("SELECT id, nickname, bean, is_auth FROM user WHERE openid = ?", {fresh.Openid});
  EXPECT_EQ(row, (sql::Row{std::to_string(fresh.Id), "", "0", "0"}));

  User found;
  found.Openid = fresh.Openid;
  ASSERT_TRUE(found.One(db_).ok());
  EXPECT_EQ(found.Id, fresh.Id);
  // Another writer changes the row between our read and our save: the save overwrites it.
  ASSERT_TRUE(
      db_.Exec("UPDATE user SET nickname = 'other', is_auth = 1 WHERE id = ?", {found.Id}).ok());
  found.Bean = 42;
  // Gives the printed form below something to mask: "never stored" comes out as neve****. The two
  // spaces after the openid there surround an empty nickname.
  found.Token = "never stored";
  ASSERT_TRUE(found.Save(db_).ok());
  // The nickname "" and mark 0 that One read earlier have replaced 'other' and 1. A whole-row save
  // carries stale fields with it, which the in-place statements tested further down do not.
  row = Row("SELECT openid, nickname, bean, is_auth FROM user WHERE id = ?", {found.Id});
  EXPECT_EQ(row, (sql::Row{fresh.Openid, "", "42", "0"}));
  // The printed form is logged, so the token shows only its first four characters.
  EXPECT_EQ(found.Form(true).Plain(),
            "&{" + std::to_string(found.Id) + " neve**** " + fresh.Openid + "  42 0}");
}

TEST_F(RecordsTest, OpenidsCompareExactlyAndMayBeLong) {
  const std::string upper = Openid("ABCDEF");
  Insert(upper, 5);
  User lower;
  lower.Openid = prefix_ + "abcdef";
  EXPECT_FALSE(lower.One(db_).ok());  // letter case matters: another player
  EXPECT_EQ(lower.Id, 0u);

  // Two 10 KB identities that differ only in their last character are two players.
  const std::string long_a = Openid(std::string(10 * 1024, 'x') + "a");
  // The difference sits after more than 10,000 equal characters. A lookup or unique key that
  // compared only a leading part would take the second player for the first.
  const std::string long_b = Openid(std::string(10 * 1024, 'x') + "b");
  User a, b;
  a.Openid = long_a;
  b.Openid = long_b;
  ASSERT_TRUE(a.Save(db_).ok());
  ASSERT_TRUE(b.Save(db_).ok());
  User again;
  again.Openid = long_b;
  ASSERT_TRUE(again.One(db_).ok());
  EXPECT_EQ(again.Id, b.Id);
  EXPECT_EQ(again.Openid, long_b);

  // Id is still 0, so this is a second insert of an openid that exists, and the unique key has to
  // refuse it with a kind callers can tell from other failures.
  User dup;
  dup.Openid = long_a;
  Status s = dup.Save(db_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.Is(ErrorKind::kDuplicate)) << s.error().text;
}

TEST_F(RecordsTest, AppleOrderRoundTripsEveryStoredField) {
  AppleOrder o;
  o.OrderId = Openid("order");
  o.Award = "[15,60]";
  o.Url = "https://buy.example/verify";
  o.Openid = Openid("buyer");
  // Filled in on purpose: the empty list after reading the order back shows that this field is not
  // stored, while Award keeps its text.
  o.AwardList = {1, 2};
  ASSERT_TRUE(o.Save(db_).ok());
  ASSERT_NE(o.Id, 0);

  AppleOrder got;
  got.OrderId = o.OrderId;
  ASSERT_TRUE(got.One(db_).ok());
  EXPECT_EQ(got.Id, o.Id);
  EXPECT_EQ(got.Award, "[15,60]");
  EXPECT_EQ(got.Status, 0);
  EXPECT_EQ(got.Url, o.Url);
  EXPECT_EQ(got.Openid, o.Openid);
  EXPECT_TRUE(got.AwardList.empty());
  // got carries the Id that One filled in, so this save updates the existing row; the query by
  // o.Id would still see 0 if it had inserted another.
  got.Status = 1;
  ASSERT_TRUE(got.Save(db_).ok());
  EXPECT_EQ(Row("SELECT status FROM apple_order WHERE id = ?", {o.Id}), (sql::Row{"1"}));

  AppleOrder none;
  none.OrderId = Openid("no-such-order");
  Status s = none.One(db_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.Is(ErrorKind::kNotFound));
  EXPECT_EQ(none.Id, 0);
  EXPECT_EQ(none.OrderId, Openid("no-such-order"));
}

TEST_F(RecordsTest, AuthUserCountsWithTheConditionInDecimal) {
  std::mt19937_64 rng(std::random_device{}());
  // The shift keeps the draw below 2^62, so neither the cast nor the negation can overflow. The
  // result lies between -2^62 and -1 and is never zero, which also puts a minus sign into the
  // logged condition.
  const int64_t user_id = -static_cast<int64_t>(rng() >> 2) - 1;
  StatementLog log;
  // The debug handle logs statements that succeed as well; the count's text is looked for in the
  // log below.
  const sql::Db debug = db_.Debug();
  AuthUser a;
  a.ChannelId = 0;
  a.AppId = 33;
  a.UserId = user_id;
  EXPECT_EQ(*a.Count(debug), 0);
  ASSERT_TRUE(a.Save(debug).ok());
  EXPECT_NE(a.Id, 0u);
  EXPECT_EQ(*a.Count(debug), 1);
  AuthUser twin = a;
  // Without this the copy would keep the Id of the stored row, and Save would update that row
  // instead of trying a second insert.
  twin.Id = 0;
  EXPECT_FALSE(twin.Save(debug).ok());  // one row per channel, app and user
  EXPECT_THAT(log.text(), HasSubstr("SELECT count(*) FROM `auth_user` WHERE channel_id = 0 and "
                                    "app_id = 33 and user_id = " +
                                    std::to_string(user_id) + "\n"));

  sql::Db closed = *sql::Db::Open(Dsn());
  (void)closed.Close();
  EXPECT_FALSE(a.Count(closed).ok());  // a failed count is an error, not "none"
}

// Record adds the row once; the second time the unique key answers "already there" without
// a failed statement.
TEST_F(RecordsTest, AuthUserRecordIsOneStatement) {
  std::mt19937_64 rng(std::random_device{}());
  AuthUser a;
  a.ChannelId = 7;
  a.AppId = 55;
  a.UserId = -static_cast<int64_t>(rng() >> 2) - 1;
  StatementLog log;
  const sql::Db debug = db_.Debug();
  EXPECT_EQ(*a.Record(debug), true);
  EXPECT_NE(a.Id, 0u);
  AuthUser twin = a;
  twin.Id = 0;
  // False is the answer for "already there", not an error: the Result itself is ok, as the
  // dereference requires.
  EXPECT_EQ(*twin.Record(debug), false);
  // Goes through the plain handle so that this check adds no entry to the log that is counted
  // next.
  EXPECT_EQ(*a.Count(db_), 1);
  const std::string text = log.text();
  size_t entries = 0;
  // Each logged statement carries one "[rows:" marker, so counting markers counts statements. Two
  // calls to Record must give two; a count before the insert would give more.
  for (size_t at = text.find("[rows:"); at != std::string::npos; at = text.find("[rows:", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Error")));
}

// The connection goes while COMMIT is under way: whether it was applied or not, the change
// lands once and its answer is the balance it produced.
TEST_F(RecordsTest, AddBeansLandsOnceWhenTheCommitAnswerIsLost) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "commit applied, answer lost" : "commit never arrived");
    const std::string id = Openid(applied ? "cut_applied" : "cut_lost");
    const uint64_t row = Insert(id, 10);
    testing::CommitCutter cutter(applied);
    auto db = sql::Db::Open(cutter.Dsn());
    ASSERT_TRUE(db.ok()) << db.error().text;
    auto r = AddBeans(*db, row, 5);
    // Proves that the connection really was cut. Without it the test would also pass on an
    // undisturbed commit.
    EXPECT_TRUE(cutter.cut());
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, std::optional<uint64_t>(15));
    EXPECT_EQ(Bean(id), 15u);
    // Opening row 10 plus one change of 5. A retry that applied the change again would leave 20, a
    // lost one 10 or no rows at all.
    EXPECT_EQ(LedgerSum(row), "15");
    (void)db->Close();
  }
}

TEST_F(RecordsTest, AddBeansBoundaries) {
  const std::string id = Openid("wallet");
  const uint64_t row = Insert(id, 100);
  // A change of zero is not a refusal: it answers the current balance. For player 0, who does not
  // exist, even zero answers nothing, as the last line of this group shows.
  EXPECT_EQ(*AddBeans(db_, row, 0), std::optional<uint64_t>(100));
  EXPECT_EQ(*AddBeans(db_, row, -101), std::nullopt);
  EXPECT_EQ(Bean(id), 100u);
  // The magnitude of this amount, 2^63, does not fit in int64_t, so a plain negation on the way to
  // the balance check would overflow. It has to end as an ordinary refusal.
  EXPECT_EQ(*AddBeans(db_, row, std::numeric_limits<int64_t>::min()), std::nullopt);
  EXPECT_EQ(*AddBeans(db_, row, -100), std::optional<uint64_t>(0));
  EXPECT_EQ(*AddBeans(db_, row, 7), std::optional<uint64_t>(7));
  EXPECT_EQ(*AddBeans(db_, 0, 5), std::nullopt);
  EXPECT_EQ(*AddBeans(db_, 0, 0), std::nullopt);

  const std::string rich = Openid("rich");
  const uint64_t rich_row = Insert(rich, kMax - 1);
  EXPECT_EQ(*AddBeans(db_, rich_row, 1), std::optional<uint64_t>(kMax));
  // Too large a credit is an error, while too large a debit is a refusal. The balance stays at
  // 2^64 - 1, and so does the ledger: an opening row of 2^64 - 2 plus the one credit that fitted.
  auto over = AddBeans(db_, rich_row, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().text, HasSubstr("out of range"));
  EXPECT_EQ(Bean(rich), kMax);
  EXPECT_EQ(LedgerSum(rich_row), std::to_string(kMax));
  EXPECT_EQ(db_.Stats().open, db_.Stats().idle);  // no transaction left holding a connection
}

// The balance before the first change becomes an opening row; refused changes write nothing.
TEST_F(RecordsTest, TheLedgerOpensWithTheBalanceItFoundAndFollowsEveryChange) {
  const uint64_t row = Insert(Openid("ledger"), 100);
  ASSERT_EQ(*AddBeans(db_, row, -30), std::optional<uint64_t>(70));
  ASSERT_EQ(*AddBeans(db_, row, -500), std::nullopt);
  ASSERT_EQ(*AddBeans(db_, row, 5), std::optional<uint64_t>(75));
  auto rows = LedgerOfPlayer(db_, row);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  std::vector<std::string> seen;
  for (const LedgerRow& r : *rows) {
    // Folds each row into one string so that order and content are checked together: 100 opens,
    // -30 leaves 70, the refused -500 has no entry, 5 leaves 75.
    seen.push_back(r.Reason + " " + r.Delta + " " + std::to_string(r.Balance));
    EXPECT_EQ(r.Openid, Openid("ledger"));
    EXPECT_EQ(r.Id.size(), 32u);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("opening 100 100", "wallet -30 70", "wallet 5 75"));

  // A player created at zero needs no opening row.
  const uint64_t fresh = Insert(Openid("fresh"), 0);
  ASSERT_EQ(*AddBeans(db_, fresh, 9), std::optional<uint64_t>(9));
  auto one = LedgerOfPlayer(db_, fresh);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Reason, "wallet");
}

TEST_F(RecordsTest, ARetryKeyAppliesOnceAndAnswersWhatTheFirstChangeProduced) {
  using Outcome = BeanChange::Outcome;
  const uint64_t row = Insert(Openid("keyed"), 100);
  // The window in which a key is remembered. It is passed with every call and measured against the
  // ledger row's created_at.
  const auto day = std::chrono::seconds(86400);
  auto change = [&](int64_t amount, std::string_view key) {
    auto r = ChangeBeans(db_, row, Openid("keyed"), amount, key, day);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : BeanChange{};
  };
  BeanChange first = change(-100, "k-1");
  EXPECT_EQ(first.outcome, Outcome::kApplied);
  EXPECT_EQ(first.balance, 0u);
  // The retry finds the balance gone, but the key's change is what took it.
  BeanChange again = change(-100, "k-1");
  EXPECT_EQ(again.outcome, Outcome::kReplayed);
  EXPECT_EQ(again.balance, 0u);
  // A known key with another amount is neither replayed nor applied. The next change starts from 0
  // and gives 10, so the 50 was not taken.
  EXPECT_EQ(change(-50, "k-1").outcome, Outcome::kKeyReused);
  EXPECT_EQ(change(10, "k-2").balance, 10u);
  EXPECT_EQ(change(10, "k-2").outcome, Outcome::kReplayed);
  EXPECT_EQ(Bean(Openid("keyed")), 10u);
  // The same key of another player is another key.
  const uint64_t other = Insert(Openid("other"), 0);
  auto theirs = ChangeBeans(db_, other, Openid("other"), 10, "k-2", day);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->outcome, Outcome::kApplied);

  // Ages the ledger row by two days, past the window of 86400 seconds. The key then answers as
  // expired instead of being applied as new, so the balance stays at 10.
  ASSERT_TRUE(db_.Exec("UPDATE bean_ledger SET created_at = NOW(6) - INTERVAL 2 DAY WHERE "
                       "user_id = ? AND idempotency_key = 'k-2'",
                       {row})
                  .ok());
  EXPECT_EQ(change(10, "k-2").outcome, Outcome::kKeyExpired);
  EXPECT_EQ(Bean(Openid("keyed")), 10u);

  // Many at once with one key: exactly one applies, every other answers its balance.
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<BeanChange> answers;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = ChangeBeans(db_, row, Openid("keyed"), 5, "k-3", day);
      // Guards only the vector; the calls to ChangeBeans above run at the same time, which is the
      // point of the test.
      std::lock_guard lk(mu);
      answers.push_back(r.ok() ? *r : BeanChange{});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Bean(Openid("keyed")), 15u);
  int applied = 0;
  for (const BeanChange& a : answers) {
    applied += a.outcome == Outcome::kApplied ? 1 : 0;
    EXPECT_TRUE(a.outcome == Outcome::kApplied || a.outcome == Outcome::kReplayed);
    EXPECT_EQ(a.balance, 15u);
  }
  EXPECT_EQ(applied, 1);
  // 100 opening, -100, 10 and a single 5. Replays, the reused key and the expired key have left no
  // rows that count.
  EXPECT_EQ(LedgerSum(row), "15");
}

// What the reconciliation reports: a balance changed behind the ledger's back, a settled order
// without its row; a balance from before the ledger only under strict.
TEST_F(RecordsTest, LedgerCheckNamesEachMismatch) {
  const std::string good = Openid("good"), moved = Openid("moved"), old = Openid("old");
  const uint64_t good_row = Insert(good, 0), moved_row = Insert(moved, 0);
  Insert(old, 9);
  ASSERT_EQ(*AddBeans(db_, good_row, 5), std::optional<uint64_t>(5));
  ASSERT_EQ(*AddBeans(db_, moved_row, 5), std::optional<uint64_t>(5));
  // Changes the balance past ChangeBeans, so the user row says 6 while the ledger still sums to 5.
  ASSERT_TRUE(db_.Exec("UPDATE user SET bean = 6 WHERE id = ?", {moved_row}).ok());
  const std::string order = prefix_ + "order";
  // Status 1 and a recorded transaction make the order look settled, but no settlement row is
  // written to the ledger. It belongs to the player whose balance is right, so only the order is
  // reported for that openid.
  ASSERT_TRUE(db_.Exec("INSERT INTO apple_order (order_id, award, status, url, openid) VALUES "
                       "(?, '[15,3]', 1, '', ?)",
                       {order, good})
                  .ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO apple_transaction (transaction_id, order_id) VALUES (?, ?)",
                       {order, order})
                  .ok());

  // The orders are found by a scan: on a large test database it takes more than 5 s.
  sql::Options slow;
  slow.read_timeout = std::chrono::minutes(2);
  auto whole = sql::Db::Open(Dsn(), slow);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  // The openids limit the check to this test's players; leftovers of other tests in the same
  // database would otherwise show up in the exact list below.
  auto relaxed = CheckLedger(*whole, false, {good, moved, old});
  ASSERT_TRUE(relaxed.ok()) << relaxed.error().text;
  EXPECT_THAT(relaxed->mismatches,
              ::testing::ElementsAre("player " + std::to_string(moved_row) + " (openid " + moved +
                                         "): balance 6, ledger sum 5",
                                     "order " + order + " (openid " + good +
                                         "): settled, no settlement row in the "
                                         "ledger"));
  ASSERT_EQ(relaxed->unopened.size(), 1u);
  EXPECT_THAT(relaxed->unopened[0], HasSubstr(old + "): balance 9, no ledger row"));
  // The same player without ledger rows moves from `unopened` to `mismatches` when strict is set.
  auto strict = CheckLedger(*whole, true, {old});
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(strict->mismatches.size(), 1u);
  EXPECT_TRUE(CheckLedger(*whole, true, {Openid("nobody")})->mismatches.empty());
  (void)whole->Close();
}

TEST_F(RecordsTest, AddBeansLosesNothingUnderConcurrency) {
  const std::string id = Openid("busy");
  const uint64_t row = Insert(id, 100);
  std::mutex mu;
  std::vector<uint64_t> produced;
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      auto r = AddBeans(db_, row, 1);
      std::lock_guard lk(mu);
      // A failed or refused change is kept as 0, which sorts to the front and breaks the sequence
      // check below.
      produced.push_back(r.ok() && r->has_value() ? **r : 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Bean(id), 150u);
  std::sort(produced.begin(), produced.end());
  // Fifty changes of 1 from 100 must produce 101 to 150, each once. A repeated value would mean
  // that two changes answered with the same balance, even if the final balance were right.
  for (size_t i = 0; i < produced.size(); ++i) EXPECT_EQ(produced[i], 101 + i);

  // Twenty debits of 10 against 150: fifteen succeed... only while the balance lasts.
  threads.clear();
  // Refusals and errors are counted apart: a deadlock or timeout must not pass for a lack of
  // balance.
  std::atomic<int> ok{0}, refused{0}, failed{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = AddBeans(db_, row, -10);
      if (!r.ok()) {
        ++failed;
      } else if (r->has_value()) {
        ++ok;
      } else {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ok, 15);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(Bean(id), 0u);
  // Opening 100, fifty times 1, fifteen times -10: the five refused debits have added nothing.
  EXPECT_EQ(LedgerSum(row), "0");
}

TEST_F(RecordsTest, MarkAuthenticatedTouchesOnlyTheMark) {
  const std::string known = Openid("known");
  const uint64_t id = Insert(known, 7, "nick");
  ASSERT_TRUE(MarkAuthenticated(db_, known).ok());
  // The id, nickname and balance are those of the insert; only the mark went from 0 to 1.
  EXPECT_EQ(Row("SELECT id, nickname, bean, is_auth FROM user WHERE openid = ?", {known}),
            (sql::Row{std::to_string(id), "nick", "7", "1"}));

  const std::string fresh = Openid("fresh");
  ASSERT_TRUE(MarkAuthenticated(db_, fresh).ok());
  ASSERT_TRUE(MarkAuthenticated(db_, fresh).ok());
  // Marking an unknown openid creates the player with an empty nickname and no beans, and the
  // second call finds that row. The count of 1 shows it; the max() calls only let the columns
  // stand beside the count.
  EXPECT_EQ(Row("SELECT count(*), max(nickname), max(bean), max(is_auth) FROM user "
                "WHERE openid = ?",
                {fresh}),
            (sql::Row{"1", "", "0", "1"}));
}

}  // namespace
}  // namespace varnholt::data

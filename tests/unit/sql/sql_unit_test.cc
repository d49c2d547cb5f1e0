// The SQL layer's pure parts: connection strings, parameters, the statement log text, and
// handles that are not open or cannot open.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/dsn.h"
#include "platform/sql/retry.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {
namespace {

class LogCapture {
 public:
  LogCapture() {
    prev_ = SetLogSink([this](std::string_view e) {
      std::lock_guard lk(mu_);
      entries_.emplace_back(e);
    });
  }
  ~LogCapture() { SetLogSink(prev_); }
  std::vector<std::string> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
  LogSink prev_;
};

TEST(ParseDsn, SplitsTheConnectionString) {
  struct Case {
    std::string dsn, user, password, host, db, charset;
    unsigned port;
  };
  const Case cases[] = {
      {.dsn = "u:p@tcp(db.local:3307)/app?charset=utf8mb4",
       .user = "u",
       .password = "p",
       .host = "db.local",
       .db = "app",
       .charset = "utf8mb4",
       .port = 3307},
      // The password may hold '@', ':', '/', '?' and even "@tcp(".
      {.dsn = "u:p@ss:w/rd?@tcp(x@tcp(h:1)/d?charset=latin1",
       .user = "u",
       .password = "p@ss:w/rd?@tcp(x",
       .host = "h",
       .db = "d",
       .charset = "latin1",
       .port = 1},
      // Empty settings, as from a missing store mapping: the local server over TCP.
      {.dsn = ":@tcp()/?charset=",
       .user = "",
       .password = "",
       .host = "127.0.0.1",
       .db = "",
       .charset = "",
       .port = 3306},
      {.dsn = "root@tcp([::1]:3308)/x",
       .user = "root",
       .password = "",
       .host = "::1",
       .db = "x",
       .charset = "",
       .port = 3308},
  };
  for (const Case& c : cases) {
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error().text;
    EXPECT_EQ(d->user, c.user) << c.dsn;
    EXPECT_EQ(d->password, c.password) << c.dsn;
    EXPECT_EQ(d->host, c.host) << c.dsn;
    EXPECT_EQ(d->port, c.port) << c.dsn;
    EXPECT_EQ(d->db, c.db) << c.dsn;
    EXPECT_EQ(d->charset, c.charset) << c.dsn;
  }
  // A list keeps its order; host and port are its first address.
  auto list = ParseDsn("u:p@tcp(a:1, b:2,[::1]:3)/d");
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->addrs.size(), 3u);
  EXPECT_EQ(list->addrs[0].Text(), "a:1");
  EXPECT_EQ(list->addrs[1].Text(), "b:2");
  EXPECT_EQ(list->addrs[2].Text(), "[::1]:3");
  EXPECT_EQ(list->host, "a");
  EXPECT_EQ(list->port, 1u);
  for (const char* bad : {"u:p@unix(/tmp/s)/d", "u:p@tcp(h:1/d", "u:p@tcp(h:x)/d",
                          "u:p@tcp(h:70000)/d", "u:p@tcp(h:1)d", "u:p@tcp(h:1,h:x)/d"}) {
    EXPECT_FALSE(ParseDsn(bad).ok()) << bad;
  }
}

TEST(Param, PicksTheAlternativeByType) {
  EXPECT_EQ(Param(7).value().index(), 1u);
  EXPECT_EQ(Param(int64_t{-7}).value().index(), 1u);
  EXPECT_EQ(Param(7u).value().index(), 2u);
  EXPECT_EQ(Param(uint64_t{7}).value().index(), 2u);
  EXPECT_EQ(Param(true).value().index(), 1u);
  EXPECT_EQ(Param(1.5).value().index(), 3u);
  EXPECT_EQ(Param("x").value().index(), 4u);
  EXPECT_EQ(Param(std::string_view("x")).value().index(), 4u);
  EXPECT_EQ(Param(std::optional<int>()).value().index(), 0u);
  EXPECT_EQ(Param(std::optional<int>(3)).value().index(), 1u);
}

TEST(Interpolate, FillsArgumentsAsLiteralsOutsideQuotes) {
  EXPECT_EQ(Interpolate("SELECT * FROM t WHERE a = ? AND b = ? AND c = ? AND d = ?",
                        {int64_t{-5}, std::numeric_limits<uint64_t>::max(), nullptr, 0.5}),
            "SELECT * FROM t WHERE a = -5 AND b = 18446744073709551615 AND c = NULL AND d = 0.5");
  // Texts are quoted with escapes, so a logged entry stays on its lines and reads unambiguously.
  EXPECT_EQ(Interpolate("INSERT INTO t VALUES (?)", {"it's a \\ test\nline2"}),
            "INSERT INTO t VALUES ('it\\'s a \\\\ test\\nline2')");
  // Terminal escapes, C1 controls and DEL as the other log lines write them.
  EXPECT_EQ(Interpolate("SELECT ?", {std::string("\x1b[2J\t\r\xc2\x9b\x7f\0x", 11)}),
            "SELECT '\\x1b[2J\\t\\r\\u009b\\x7f\\0x'");
  // A '?' inside a literal or a quoted name is not a placeholder; missing arguments stay '?'.
  EXPECT_EQ(Interpolate("SELECT '?', `a?`, \"?\\\"?\", ?, ?", {1}),
            "SELECT '?', `a?`, \"?\\\"?\", 1, ?");
}

TEST(Scan, ConvertsCellsAndRejectsGarbage) {
  int64_t i = 9;
  uint64_t u = 9;
  std::string s = "x";
  EXPECT_TRUE(ScanInt(std::string("-42"), i).ok());
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(ScanUint(std::string("18446744073709551615"), u).ok());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(ScanInt(std::nullopt, i).ok());
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(ScanText(std::nullopt, s).ok());
  EXPECT_EQ(s, "");
  EXPECT_FALSE(ScanInt(std::string("12x"), i).ok());
  EXPECT_FALSE(ScanUint(std::string("-1"), u).ok());
}

TEST(Db, HandleThatIsNotOpenFailsEveryCallAndLogsIt) {
  LogCapture log;
  Db db;
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(db.Exec("UPDATE t SET a = ?", {1}).ok());
  EXPECT_FALSE(db.Query("SELECT 1").ok());
  EXPECT_FALSE(db.Find("SELECT 1").ok());
  EXPECT_FALSE(db.Begin().ok());
  EXPECT_FALSE(db.Close().ok());
  const auto entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries[0].find("sql_unit_test.cc:"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("sql: database is not open\n[0."), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("[rows:0] UPDATE t SET a = 1\n"), std::string::npos) << entries[0];
}

TEST(Db, OpenFailureCarriesTheClientErrorAndIsLogged) {
  LogCapture log;
  // Port 1 on loopback refuses at once.
  auto db = Db::Open("u:secret@tcp(127.0.0.1:1)/d?charset=utf8mb4");
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().text.find("Can't connect"), std::string::npos) << db.error().text;
  // The client names the host only; the error names every address tried.
  EXPECT_TRUE(db.error().text.ends_with(" (tried 127.0.0.1:1)")) << db.error().text;
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("failed to initialize database, got error " + db.error().text),
            std::string::npos)
      << entries[0];
  EXPECT_EQ(entries[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace varnholt::sql

namespace varnholt::sql {
namespace {

// The kind each code gets where the connection sees it, and what a write may do after it.
TEST(Classify, KindsByCodeAndWhetherAFailedWriteMayRunAgain) {
  const Next kR = Next::kRetry, kL = Next::kLook, kG = Next::kGiveUp;
  using K = ErrorKind;
  struct Case {
    int code;
    ErrorKind kind;
    Next before_commit;
    Next committing;
  };
  const Case cases[] = {
      {1213, K::kOther, kR, kR},           // deadlock or certification conflict: rolled back
      {1205, K::kOther, kR, kR},           // lock wait time-out
      {1047, K::kOther, kR, kR},           // node not ready (outside the primary component)
      {2013, K::kConnectionLost, kR, kL},  // lost during the query
      {2006, K::kConnectionLost, kR, kL},  // gone away
      {2055, K::kConnectionLost, kR, kL},  // lost at a system call
      {2003, K::kConnectionLost, kR, kL},  // cannot connect
      {1927, K::kConnectionLost, kR, kL},  // connection killed
      {1053, K::kConnectionLost, kR, kL},  // server shutdown
      {1062, K::kDuplicate, kG, kG},       // duplicate key
      {1264, K::kValueRefused, kG, kG},    // out of range for the column
      {1292, K::kValueRefused, kG, kG},    // truncated value
      {1366, K::kValueRefused, kG, kG},    // bytes the character set cannot hold
      {1406, K::kValueRefused, kG, kG},    // too long for the column
      {1690, K::kValueRefused, kG, kG},    // arithmetic out of range
      {1146, K::kOther, kG, kG},           // no such table
      {0, K::kOther, kG, kG},              // not a server error
  };
  for (const Case& c : cases) {
    const Error e = ErrorFromCode(c.code, "Error " + std::to_string(c.code));
    EXPECT_EQ(e.kind, c.kind) << c.code << " is " << KindName(e.kind);
    EXPECT_EQ(e.text, "Error " + std::to_string(c.code));
    EXPECT_EQ(Classify(e, false), c.before_commit) << c.code;
    EXPECT_EQ(Classify(e, true), c.committing) << c.code;
  }
  // A round trip cut by its deadline may have reached the server; a wait for a free connection
  // sent nothing; a closed pool stands.
  const Error cut(K::kTimeout, "sql: no answer from the server within 5s (...)", 2013);
  EXPECT_EQ(Classify(cut, false), kR);
  EXPECT_EQ(Classify(cut, true), kL);
  const Error no_conn(K::kTimeout, "sql: no free connection within 5s (...)");
  EXPECT_EQ(Classify(no_conn, true), kG);
  EXPECT_EQ(Classify(Error(K::kClosed, "sql: database is closed"), false), kG);
}

// The loop of RetryWrite over scripted tries: each step is what one try reports.
TEST(RetryWrite, TriesLooksAndGivesUpAsTheFailuresSay) {
  struct Step {
    std::optional<Error> error;  // none: the try succeeds
    bool committing = false;
    bool look = false;
    bool renew = false;
  };
  const Error lost = ErrorFromCode(2013, "Lost connection to server during query");
  const Error deadlock = ErrorFromCode(1213, "Error 1213: Deadlock found");
  const Error dup = ErrorFromCode(1062, "Error 1062: Duplicate entry");
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Result<bool>> looks;  // answers of the look-up, in order
    int tries;                        // tries run
    int looked;                       // look-ups run
    std::string answer;               // "try N": that try's value; "look"; else the error text
    std::vector<bool> unseen;         // earlier_unseen as each try saw it
  };
  const Case cases[] = {
      {"first try", {{}}, {}, 1, 0, "try 1", {false}},
      {"conflicts until the tries are spent",
       {{deadlock}, {deadlock}, {deadlock}, {}},
       {},
       3,
       0,
       deadlock.text,
       {false, false, false}},
      {"lost before the commit: again", {{lost}, {}}, {}, 2, 0, "try 2", {false, false}},
      {"lost commit answer, landed", {{lost, true}}, {true}, 1, 1, "look", {false}},
      {"lost commit answer, not landed: again",
       {{lost, true}, {}},
       {false},
       2,
       1,
       "try 2",
       {false, true}},
      {"lost commit answer, look-up fails: the try's failure",
       {{lost, true}},
       {Error("look-up down")},
       1,
       1,
       lost.text,
       {false}},
      {"a duplicate stands", {{dup, true}, {}}, {}, 1, 0, dup.text, {false}},
      {"the try asks to look", {{dup, false, true}}, {true}, 1, 1, "look", {false}},
      {"a renewed try is not counted",
       {{deadlock}, {deadlock}, {dup, true, false, true}, {}},
       {},
       4,
       0,
       "try 4",
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0, looked = 0;
    std::vector<bool> unseen;
    Result<std::string> r = RetryWrite<std::string>(
        [&](WriteTry& t) -> Result<std::string> {
          EXPECT_EQ(t.attempt, tries);
          unseen.push_back(t.earlier_unseen);
          const Step& s = c.steps[static_cast<size_t>(tries++)];
          t.committing = s.committing;
          t.look = s.look;
          t.renew = s.renew;
          if (s.error) return *s.error;
          return "try " + std::to_string(tries);
        },
        [&](std::string& out) -> Result<bool> {
          Result<bool> in = c.looks[static_cast<size_t>(looked++)];
          if (in.ok() && *in) out = "look";
          return in;
        });
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(looked, c.looked);
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.answer);
    EXPECT_EQ(unseen, c.unseen);
  }
  // Without a look-up an uncertain write runs again, told that an earlier one may be in.
  std::vector<bool> unseen;
  Status st = RetryWrite([&](WriteTry& t) -> Status {
    unseen.push_back(t.earlier_unseen);
    t.committing = true;
    if (unseen.size() == 1) return lost;
    return Ok();
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(unseen, (std::vector<bool>{false, true}));
}

TEST(WriteId, IsFreshHex) {
  const std::string a = NewWriteId(), b = NewWriteId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  // Time first: an id made later sorts after an earlier one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LT(a, NewWriteId());
}

}  // namespace
}  // namespace varnholt::sql

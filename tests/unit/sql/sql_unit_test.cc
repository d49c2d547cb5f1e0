// The SQL layer's pure parts: connection strings, parameters, the statement log text, and
// handles that are not open or cannot open.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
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

TEST(Classify, SaysWhetherAFailedWriteMayRunAgain) {
  const Failure kR = Failure::kRetry, kU = Failure::kUnknown, kF = Failure::kFinal;
  struct Case {
    int code;
    Failure before_commit;
    Failure committing;
  };
  const Case cases[] = {
      {1213, kR, kR},  // deadlock or certification conflict: rolled back
      {1205, kR, kR},  // lock wait time-out
      {1047, kR, kR},  // node not ready (outside the primary component)
      {2013, kR, kU},  // lost during the query
      {2006, kR, kU},  // gone away
      {2055, kR, kU},  // lost at a system call
      {2003, kR, kU},  // cannot connect
      {1927, kR, kU},  // connection killed
      {1053, kR, kU},  // server shutdown
      {1062, kF, kF},  // duplicate key
      {1690, kF, kF},  // value out of range
      {1146, kF, kF},  // no such table
      {0, kF, kF},     // not a server error (e.g. the pool is closed)
  };
  for (const Case& c : cases) {
    const Error e("Error " + std::to_string(c.code), c.code);
    EXPECT_EQ(Classify(e, false), c.before_commit) << c.code;
    EXPECT_EQ(Classify(e, true), c.committing) << c.code;
  }
}

TEST(WriteId, IsFreshHex) {
  const std::string a = NewWriteId(), b = NewWriteId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace varnholt::sql

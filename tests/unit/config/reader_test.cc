/*
 * Checks how YAML text becomes typed values, how keys are found, which file a directory search
 * picks and how bad input is refused. The conversion tests parse a small text with MustParse and
 * read the key "v"; a value that does not convert gives zero or empty text, not an error. The file
 * tests fill a temporary directory and call Reader::Load, which searches it and then parses what
 * it found. Failures of the search, the open and the parse come back as a Result with distinct
 * texts.
 */
#include "platform/config/reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnholt::config {
namespace {

using std::chrono::nanoseconds;
namespace fs = std::filesystem;

// On a parse error this marks the test failed and returns an empty Reader, so the caller's loop
// goes on to its remaining cases.
Reader MustParse(std::string_view yaml) {
  auto r = Reader::Parse(yaml);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : Reader();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vhconf-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, std::string_view content) const {
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // test loads it.
    std::ofstream(path / name) << content;
  }
};

struct IntCase {
  const char* yaml;
  int64_t want;
};

TEST(ConfigConversion, Integer) {
  // Plain numbers are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, but quoted text must be a
  // whole integer, so "3.5" gives 0. Quoted text may carry a base prefix: "0o17" and "017" are
  // both 8 + 7 = 15, while "08" is no octal number and gives 0. One past INT64_MAX gives 0 and is
  // not clamped.
  const IntCase cases[] = {
      {"v: 8080", 8080},
      {"v: \"8080\"", 8080},
      {"v: '8080'", 8080},
      {"v: abc", 0},
      {"v: 3.9", 3},
      {"v: -3.9", -3},
      {"v: true", 1},
      {"v: false", 0},
      {"v: \"0x1F\"", 31},
      {"v: \"0o17\"", 15},
      {"v: \"017\"", 15},
      {"v: \"0b101\"", 5},
      {"v: \"-42\"", -42},
      {"v: \"+42\"", 42},
      {"v: \"9223372036854775807\"", INT64_MAX},
      {"v: \"9223372036854775808\"", 0},
      {"v: \"-9223372036854775808\"", INT64_MIN},
      {"v: 1e30", 0},
      {"v: \"12ab\"", 0},
      {"v: \"3.5\"", 0},
      {"v: \"08\"", 0},
      {"v: \" 1\"", 0},
      {"v: [1, 2]", 0},
      {"v: {a: 1}", 0},
      {"v:", 0},
      {"other: 1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.yaml).GetInt("v"), c.want) << c.yaml;
  }
}

struct TextCase {
  const char* yaml;
  const char* want;
};

TEST(ConfigConversion, Text) {
  // Plain numbers and booleans are printed from their value, not their spelling: 0x10 becomes "16"
  // and False becomes "false". Quoted or tagged text stays as written, and lists, maps and null
  // give empty text.
  const TextCase cases[] = {
      {"v: hello", "hello"},
      {"v: Debug", "Debug"},
      {"v: \"true\"", "true"},
      {"v: 8080", "8080"},
      {"v: 0x10", "16"},
      {"v: 1.5", "1.5"},
      {"v: 1e20", "100000000000000000000"},
      {"v: true", "true"},
      {"v: False", "false"},
      {"v: ~", ""},
      {"v: [a, b]", ""},
      {"v: {a: 1}", ""},
      {"v: 127.0.0.1:3306", "127.0.0.1:3306"},
      {"v: '  padded '", "  padded "},
      {"v: !!str 12", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.yaml).GetString("v"), c.want) << c.yaml;
  }
}

struct DurationCase {
  const char* yaml;
  int64_t want_ns;
};

TEST(ConfigConversion, Duration) {
  constexpr int64_t kSec = 1000000000;
  // A number without a unit counts nanoseconds, so 30 is 30ns while 30s is 30000000000. Units add
  // up: 1h2m3s is 3723 seconds, and 4ms5us6ns adds 4005006. An unknown unit such as "d" gives 0,
  // and so does overflow: 3000000h is about 1.08e19 nanoseconds, beyond the 9.22e18 an int64_t
  // holds.
  const DurationCase cases[] = {
      {"v: 30s", 30 * kSec},
      {"v: 30", 30},
      {"v: \"30\"", 30},
      {"v: abc", 0},
      {"v: 1m30s", 90 * kSec},
      {"v: 90s", 90 * kSec},
      {"v: 1.5m", 90 * kSec},
      {"v: -2h", -7200 * kSec},
      {"v: +5s", 5 * kSec},
      {"v: 300ms", 300000000},
      {"v: \"1\xC2\xB5s\"", 1000},
      {"v: 1us", 1000},
      {"v: 2ns", 2},
      {"v: 1h2m3s4ms5us6ns", 3723004005006},
      {"v: .5s", kSec / 2},
      {"v: 0", 0},
      {"v: \"0\"", 0},
      {"v: 2.9", 2},
      {"v: \"1.5\"", 1},
      {"v: 5", 5},
      {"v: 10x", 0},
      {"v: 1d", 0},
      {"v: s", 0},
      {"v: .s", 0},
      {"v: \"\"", 0},
      {"v: 10", 10},
      {"v: 3000000h", 0},
      {"v: true", 0},
      {"v: [1s]", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.yaml).GetDuration("v"), nanoseconds(c.want_ns)) << c.yaml;
  }
}

TEST(ConfigConversion, StringList) {
  EXPECT_EQ(MustParse("v: [https://a/x, 'https://b/y', 7]").GetStringList("v"),
            (std::vector<std::string>{"https://a/x", "https://b/y", "7"}));
  // A single value is read as a list of one, so a setting may be written without brackets.
  EXPECT_EQ(MustParse("v: https://a/x").GetStringList("v"),
            (std::vector<std::string>{"https://a/x"}));
  EXPECT_TRUE(MustParse("w: 1").GetStringList("v").empty());
}

TEST(ConfigKeys, CaseInsensitiveAtEveryLevelAndDotted) {
  Reader r = MustParse(
      "Port: 8080\n"
      "MySQL:\n"
      "  Addr: 127.0.0.1:3306\n"
      "  MaxIdleTime: 30s\n"
      "mode: Debug\n"
      "a.b: literal\n"
      "a:\n"
      "  c: nested\n");
  EXPECT_EQ(r.GetInt("port"), 8080);
  EXPECT_EQ(r.GetInt("PORT"), 8080);
  EXPECT_EQ(r.GetString("mysql.addr"), "127.0.0.1:3306");
  EXPECT_EQ(r.GetString("MYSQL.ADDR"), "127.0.0.1:3306");
  EXPECT_EQ(r.GetDuration("mysql.maxidletime"), std::chrono::seconds(30));
  EXPECT_EQ(r.GetString("mode"), "Debug");  // values keep their case
  // A key that itself contains a dot is found, and beside it "a.c" is still resolved through the
  // nested map.
  EXPECT_EQ(r.GetString("a.b"), "literal");
  EXPECT_EQ(r.GetString("a.c"), "nested");
  EXPECT_TRUE(r.IsSet("mysql"));
  EXPECT_FALSE(r.IsSet("mysql.password"));
  // port holds a plain value, so nothing can be set below it.
  EXPECT_FALSE(r.IsSet("port.x"));
  EXPECT_FALSE(r.IsSet(""));
}

TEST(ConfigKeys, RawSubtreePrintsAsSortedMap) {
  Reader r = MustParse(
      "mysql:\n"
      "  username: app\n"
      "  password: secret\n"
      "  addr: 127.0.0.1:3306\n"
      "  DB: game\n"
      "  maxidletime: 30s\n"
      "  poolsize: 4\n"
      "  flags: [a, 2]\n"
      "  nested: {Z: 1, y: ~}\n");
  const Node* m = r.Find("mysql");
  ASSERT_NE(m, nullptr);
  // The listed key is left out, which keeps the password from being printed. Keys come out in
  // lower case and sorted at both levels, so DB appears as db, and a null prints as <nil>.
  EXPECT_EQ(m->ToValue({"password"}).Plain(),
            "map[addr:127.0.0.1:3306 db:game flags:[a 2] maxidletime:30s nested:map[y:<nil> "
            "z:1] poolsize:4 username:app]");
}

TEST(ConfigFile, JsonNameBesideYamlWinsAndIsParsedAsYaml) {
  TempDir dir;
  dir.Write("config.yaml", "port: 1111\n");
  // The content is not valid JSON, so loading it proves that the file's extension does not choose
  // the parser.
  dir.Write("config.json", "port: 2222\nname: from-json\n");
  auto r = Reader::Load(dir.path.string());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->GetInt("port"), 2222);
  EXPECT_EQ(r->path(), (dir.path / "config.json").string());
}

TEST(ConfigFile, SearchOrderSkipsDirectoriesAndEndsWithBareName) {
  TempDir dir;
  // The directory has the name that would win the search, so a test for mere existence would stop
  // at it.
  fs::create_directory(dir.path / "config.json");
  dir.Write("config.ini", "port: 3\n");
  dir.Write("config", "port: 4\n");
  auto r = Reader::Load(dir.path.string());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->GetInt("port"), 3);

  // With the .ini file gone, the name without an extension is the one left to find.
  fs::remove(dir.path / "config.ini");
  r = Reader::Load(dir.path.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->GetInt("port"), 4);
}

TEST(ConfigFile, NotFound) {
  TempDir dir;
  // A YAML file under another name does not count: the search goes by the name "config".
  dir.Write("settings.yaml", "port: 1\n");
  auto r = Reader::Load(dir.path.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Config File \"config\" Not Found in \"[" + dir.path.string() + "]\"");
}

TEST(ConfigFile, ParseErrors) {
  TempDir dir;
  dir.Write("config.yaml", "port: [1, 2\n");
  auto r = Reader::Load(dir.path.string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("While parsing config: yaml-cpp: error at line"))
      << r.error().text;

  // Both texts are valid YAML, but the top level must be a map, so a list or a plain value is
  // refused.
  for (const char* bad : {"- a\n- b\n", "just text\n"}) {
    auto p = Reader::Parse(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_TRUE(p.error().text.starts_with("While parsing config: ")) << p.error().text;
  }
  // An empty file is an empty configuration, not an error.
  EXPECT_TRUE(Reader::Parse("").ok());
  EXPECT_TRUE(Reader::Parse("# only a comment\n").ok());
}

TEST(ConfigFile, UnreadableFileGivesTheSystemError) {
  // A socket exists for stat but cannot be opened, whoever runs the test.
  TempDir dir;
  std::string path = (dir.path / "config.yaml").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be strictly shorter than the array, so that a zero byte from addr{} stays behind
  // it as terminator.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = Reader::Load(dir.path.string());
  // Closing the descriptor leaves the socket's file in place; TempDir removes it later.
  close(fd);
  ASSERT_FALSE(r.ok());
  // The file must be reported as found but not opened; passing over it would give the "Not Found"
  // text instead.
  EXPECT_EQ(r.error().text, "open " + path + ": No such device or address");
}

TEST(ConfigFile, AliasBombIsRefused) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one eight times, so a0 stands for 8 values, a1 for 64 and a11
  // for 8^12, about 68.7 billion, from a text of a few hundred bytes. Expanding it in full would
  // exhaust memory, so it must be refused early.
  for (int i = 1; i < 12; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
            "]\n";
  }
  auto r = Reader::Parse(yaml);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("While parsing config: ")) << r.error().text;
}

}  // namespace
}  // namespace varnholt::config

namespace varnholt::config {
namespace {

// An alias inside its own anchor, or nesting past any configuration's, is a parse error, not a
// recursion that ends the process.
TEST(ConfigDocument, SelfReferenceAndDeepNestingAreParseErrors) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // In the first text the map anchored as x contains itself, so following the alias would never
  // end; the second nests 200 lists.
  for (const std::string& yaml : {std::string("a: &x\n  b: *x\n"), "v: " + deep}) {
    // The trace is cut to 20 characters, enough to tell the cases apart without printing 400
    // brackets.
    SCOPED_TRACE(yaml.substr(0, 20));
    auto r = Reader::Parse(yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("While parsing config"), std::string::npos) << r.error().text;
  }
  // Thirty levels must still parse, so a depth limit may not be lowered to that.
  EXPECT_TRUE(Reader::Parse("v: " + std::string(30, '[') + std::string(30, ']')).ok());
}

}  // namespace
}  // namespace varnholt::config

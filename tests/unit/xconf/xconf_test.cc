/*
 * Exercises loading a configuration from the working directory, a given directory, a named file or
 * a text, and then reading it through typed lookups. The lookups take no reader argument, so the
 * loaded configuration is state shared by the whole process, and each test declares a KeepConfig
 * before it loads anything. A load that fails leaves the earlier values readable. Lookups report
 * no error either: a missing or unusable value reads as the zero of its type, and the unusable
 * ones also write a warning to the plain log.
 */
#include "pkg/xconf/xconf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log/plainlog.h"
#include "tests/support/restore.h"
#include "tests/support/xconf_scope.h"

namespace varnholt::xconf {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer of its own.
    std::string tmpl = (fs::temp_directory_path() / "vhxconf-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Xconf, InitReadsTheWorkingDirectory) {
  testing::KeepConfig config_back;
  TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Init reads it. The key is written "Port" and looked up as "port".
  std::ofstream(dir.path / "config.yaml") << "Port: 8080\nmysql:\n  password: pw\n  addr: h:1\n";
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  Status st = Init();
  // The old directory comes back before the assertion, because a failed ASSERT leaves the test at
  // once and dir would then be removed while still current.
  fs::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(GetInt("port"), 8080);
  EXPECT_EQ(GetString("mysql.addr"), "h:1");
  // The listed child keys are left out of the printed section, so only addr remains of the two; a
  // section that doesn't exist prints as <nil>.
  EXPECT_EQ(text::Format("%v", {Printable("mysql", {"password"})}), "map[addr:h:1]");
  EXPECT_EQ(text::Format("%v", {Printable("redis", {"password"})}), "<nil>");
}

TEST(Xconf, InitErrorsCarryTheContextAndKeepThePreviousReader) {
  testing::KeepConfig config_back;
  ASSERT_TRUE(LoadForTest("port: 7\n").ok());
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  Status st = Init();
  fs::current_path(old);
  ASSERT_FALSE(st.ok());
  // The message shows the directory with symbolic links resolved, so the expected text needs the
  // canonical path where the temporary directory is reached through a link.
  EXPECT_EQ(st.error().text, "/pkg/xconf/Init: Config File \"config\" Not Found in \"[" +
                                 fs::canonical(dir.path).string() + "]\"");
  EXPECT_EQ(GetInt("port"), 7);

  Status bad = LoadForTest("a: [\n");
  ASSERT_FALSE(bad.ok());
  // Parsing a text reports the same context as Init. Only the start is compared, since the rest is
  // the parser's own wording.
  EXPECT_TRUE(bad.error().text.starts_with("/pkg/xconf/Init: While parsing config: "))
      << bad.error().text;
}

TEST(Xconf, LookupsOfTheLoadedReader) {
  testing::KeepConfig config_back;
  ASSERT_TRUE(LoadForTest("http_max_conn: 100\n"
                          "mysql: {maxidletime: 30s, maxlifetime: 30}\n"
                          "appstore_endpoints: [https://a.example/v, https://b.example/v]\n")
                  .ok());
  EXPECT_EQ(GetInt("http_max_conn"), 100);
  EXPECT_EQ(GetDuration("mysql.maxidletime"), std::chrono::seconds(30));
  // A bare number counts nanoseconds, so 30 is a billionth of what "30s" gives.
  EXPECT_EQ(GetDuration("mysql.maxlifetime"), std::chrono::nanoseconds(30));
  EXPECT_EQ(GetStringList("appstore_endpoints"),
            (std::vector<std::string>{"https://a.example/v", "https://b.example/v"}));
  EXPECT_TRUE(IsSet("appstore_endpoints"));
  EXPECT_FALSE(IsSet("appstore_sandbox_url"));
  EXPECT_EQ(GetString("brand"), "");
  EXPECT_EQ(Get("nothing"), nullptr);
}

// A stray config.json is read before config.yaml: the loaded path and the shadowed one are told.
TEST(Xconf, TellsTheLoadedFileAndTheShadowedOnes) {
  testing::KeepConfig config_back;
  TempDir dir;
  std::ofstream(dir.path / "config.yaml") << "port: 1\n";
  std::ofstream(dir.path / "config.json") << "{\"port\": 2}\n";
  ASSERT_TRUE(InitFrom(dir.path.string()).ok());
  EXPECT_EQ(GetInt("port"), 2);
  EXPECT_EQ(LoadedPath(), (dir.path / "config.json").string());
  EXPECT_EQ(ShadowedPaths(), std::vector<std::string>{(dir.path / "config.yaml").string()});

  // --config names one file, whatever its name; nothing is shadowed then.
  std::ofstream(dir.path / "other.conf") << "port: 3\n";
  ASSERT_TRUE(InitFile((dir.path / "other.conf").string()).ok());
  EXPECT_EQ(GetInt("port"), 3);
  EXPECT_EQ(LoadedPath(), (dir.path / "other.conf").string());
  EXPECT_TRUE(ShadowedPaths().empty());
  Status missing = InitFile((dir.path / "absent.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "/pkg/xconf/Init: open " + (dir.path / "absent.yaml").string() +
                                      ": No such file or directory");
  // The failed InitFile did not disturb the values loaded from other.conf.
  EXPECT_EQ(GetInt("port"), 3);
}

TEST(Xconf, UnknownTopLevelKeysAreListedInFileOrder) {
  testing::KeepConfig config_back;
  ASSERT_TRUE(LoadForTest("Port: 1\nprot: 2\nmysql: {addr: x}\nRedis_Addr: y\n").ok());
  // Names come back in lower case, so Redis_Addr is listed as redis_addr. The nested addr is not
  // listed, as it is not a top-level key.
  EXPECT_EQ(UnknownTopLevelKeys(), (std::vector<std::string>{"prot", "redis_addr"}));
}

// A value that reads as zero only because it cannot be converted is warned about once per key;
// an explicit zero, an empty value and a missing key are not.
TEST(Xconf, WarnsOnceAboutValuesThatReadAsZero) {
  testing::KeepConfig config_back;
  std::vector<std::string> lines;
  // The sink drops the 20 characters of date and time and keeps a reference to lines, so it must
  // be replaced before lines is destroyed.
  log::PlainOutput saved = log::SetPlainOutput(
      {[&](std::string_view line) { lines.emplace_back(line.substr(20)); }, {}});
  testing::PutBack output_back([&] { log::SetPlainOutput(saved); });
  ASSERT_TRUE(LoadForTest("wport: abc\nwzero: 0\nwempty:\nwmap: {a: 1}\nwdur: 60 seconds\n"
                          "wdur_ok: 90s\nwlist: {a: b}\nwfloat: 1e300\n")
                  .ok());
  EXPECT_EQ(GetInt("wport"), 0);
  // The repeated read returns 0 again but must add no second warning.
  EXPECT_EQ(GetInt("wport"), 0);
  EXPECT_EQ(GetInt("wzero"), 0);
  EXPECT_EQ(GetInt("wempty"), 0);
  EXPECT_EQ(GetInt("wmissing"), 0);
  EXPECT_EQ(GetString("wmap"), "");
  EXPECT_EQ(GetDuration("wdur").count(), 0);
  EXPECT_EQ(GetDuration("wdur_ok"), std::chrono::seconds(90));
  EXPECT_TRUE(GetStringList("wlist").empty());
  // 1e300 is a number but far beyond the range of int64_t, so it counts as not convertible.
  EXPECT_EQ(GetInt("wfloat"), 0);
  output_back.Now();
  // Warnings follow the order of the lookups, not that of the keys in the text; wzero, wempty,
  // wmissing and wdur_ok leave no line.
  const std::vector<std::string> want = {
      "config warning: wport is abc, which is not an integer; it reads as 0\n",
      "config warning: wmap is map[a:1], which is not a text; it reads as \"\"\n",
      "config warning: wdur is 60 seconds, which is not a duration; it reads as 0s\n",
      "config warning: wlist is map[a:b], which is not a list of texts; it reads as empty\n",
      "config warning: wfloat is 1e+300, which is not an integer; it reads as 0\n",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace varnholt::xconf

/*
 * Checks the shared configuration that Init loads from the working directory and LoadForTest from
 * a string. A Status with a value means failure here. The loaded reader outlives a test, so each
 * test loads what it looks up.
 */
#include "pkg/xconf/xconf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnholt::xconf {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vhxconf-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Xconf, InitReadsTheWorkingDirectory) {
  TempDir dir;
  std::ofstream(dir.path / "config.yaml") << "Port: 8080\nmysql:\n  password: pw\n  addr: h:1\n";
  // Init searches the current directory of the whole process. The old one is restored before the
  // first assertion, which could otherwise leave the test inside a directory that TempDir then
  // deletes.
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  Status st = Init();
  fs::current_path(old);
  ASSERT_FALSE(st.has_value()) << st->text;
  EXPECT_EQ(GetInt("port"), 8080);
  EXPECT_EQ(GetString("mysql.addr"), "h:1");
  EXPECT_EQ(text::Format("%v", {Printable("mysql", {"password"})}), "map[addr:h:1]");
  EXPECT_EQ(text::Format("%v", {Printable("redis", {"password"})}), "<nil>");
}

TEST(Xconf, InitErrorsCarryTheContextAndKeepThePreviousReader) {
  ASSERT_FALSE(LoadForTest("port: 7\n").has_value());
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  Status st = Init();
  fs::current_path(old);
  ASSERT_TRUE(st.has_value());
  // The message has the working directory with symbolic links resolved, which the temporary path
  // may contain, hence canonical.
  EXPECT_EQ(st->text, "/pkg/xconf/Init: Config File \"config\" Not Found in \"[" +
                          fs::canonical(dir.path).string() + "]\"");
  // The value from before the failed Init is still there.
  EXPECT_EQ(GetInt("port"), 7);

  Status bad = LoadForTest("a: [\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->text.starts_with("/pkg/xconf/Init: While parsing config: ")) << bad->text;
}

TEST(Xconf, LookupsOfTheLoadedReader) {
  ASSERT_FALSE(LoadForTest("http_max_conn: 100\n"
                           "mysql: {maxidletime: 30s, maxlifetime: 30}\n"
                           "appstore_endpoints: [https://a.example/v, https://b.example/v]\n")
                   .has_value());
  EXPECT_EQ(GetInt("http_max_conn"), 100);
  // With a unit the value is 30 seconds; the bare 30 on the next line counts as nanoseconds.
  EXPECT_EQ(GetDuration("mysql.maxidletime"), std::chrono::seconds(30));
  EXPECT_EQ(GetDuration("mysql.maxlifetime"), std::chrono::nanoseconds(30));
  EXPECT_EQ(GetStringList("appstore_endpoints"),
            (std::vector<std::string>{"https://a.example/v", "https://b.example/v"}));
  EXPECT_TRUE(IsSet("appstore_endpoints"));
  EXPECT_FALSE(IsSet("appstore_sandbox_url"));
  EXPECT_EQ(GetString("brand"), "");
  EXPECT_EQ(Get("nothing"), nullptr);
}

}  // namespace
}  // namespace varnholt::xconf

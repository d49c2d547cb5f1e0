// deploy/config.example.yaml must name every key the service reads, each with a comment.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/xconf/xconf.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const std::string kSource = VH_SOURCE_DIR;
const std::string kExample = kSource + "/deploy/config.example.yaml";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keys read through a literal in an xconf lookup anywhere in the service's sources.
std::set<std::string> KeysReadInSources() {
  static const std::regex kLookup(
      R"(xconf::(?:GetString|GetInt|GetDuration|GetStringList|IsSet|Get|Printable)\s*\(\s*"([^"]+)\")");
  std::set<std::string> keys;
  for (const char* dir : {"cmd", "api", "internal", "pkg", "lib", "platform"}) {
    const fs::path root = fs::path(kSource) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      const std::string text = ReadFile(e.path());
      for (std::sregex_iterator it(text.begin(), text.end(), kLookup), end; it != end; ++it) {
        keys.insert((*it)[1].str());
      }
    }
  }
  return keys;
}

class ConfigReference : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = ReadFile(kExample);
    ASSERT_FALSE(text_.empty()) << kExample << " is missing or empty";
    Status st = xconf::LoadForTest(text_);
    ASSERT_TRUE(st.ok()) << st.error().text;
  }
  // Set in the example, or shown there as a commented-out top-level line ("# instance_id: 0")
  // for a key that each deployment must choose itself.
  bool Named(const std::string& key) const {
    return xconf::IsSet(key) || text_.find("\n# " + key + ": ") != std::string::npos;
  }
  std::string text_;
};

// Every setting is a member of the records in pkg/xconf/settings.h, from which the known keys
// and the warnings are derived: a key looked up by its literal name would bypass all three.
TEST_F(ConfigReference, NoKeyIsLookedUpByName) {
  for (const std::string& k : KeysReadInSources()) {
    ADD_FAILURE() << "key looked up by name instead of through xconf::Settings: " << k;
  }
}

// The keys of the settings records (behind the unknown-key warning at start) are the service's
// one list, and the example names all of it, in units.
TEST_F(ConfigReference, KnownKeysAreAllInTheExample) {
  const std::set<std::string> known(xconf::KnownKeys().begin(), xconf::KnownKeys().end());
  ASSERT_TRUE(known.count("mysql.addr")) << "no keys derived from the settings records";
  for (const std::string& k : known) {
    EXPECT_TRUE(Named(k)) << "missing from the example: " << k;
  }
  EXPECT_TRUE(xconf::UnknownKeys().empty()) << xconf::UnknownKeys().front();
  EXPECT_TRUE(xconf::UnitlessDurations().empty()) << xconf::UnitlessDurations().front();
}

TEST_F(ConfigReference, ListsBothAppStoreEndpoints) {
  const std::vector<std::string> endpoints = xconf::GetStringList("appstore_endpoints");
  const std::set<std::string> got(endpoints.begin(), endpoints.end());
  EXPECT_TRUE(got.count("https://sandbox.itunes.apple.com/verifyReceipt"));
  EXPECT_TRUE(got.count("https://buy.itunes.apple.com/verifyReceipt"));
  EXPECT_EQ(xconf::GetString("appstore_sandbox_url"),
            "https://sandbox.itunes.apple.com/verifyReceipt");
}

// Every key line carries a comment, on the line itself or on the comment block right above.
TEST_F(ConfigReference, CommentsEveryKey) {
  static const std::regex kKeyLine(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:.*$)");
  std::istringstream in(text_);
  std::string line;
  bool comment_above = false;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      comment_above = false;
      continue;
    }
    if (line[first] == '#') {
      comment_above = true;
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, kKeyLine)) {
      const bool inline_comment = line.find(" #") != std::string::npos;
      EXPECT_TRUE(comment_above || inline_comment)
          << "line " << n << ": key " << m[1] << " has no comment";
    }
    comment_above = false;
  }
}

}  // namespace
}  // namespace varnholt

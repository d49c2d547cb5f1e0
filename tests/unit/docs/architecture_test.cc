// docs/ARCHITECTURE.md's "where each store is touched" table against the code: every table of
// deploy/schema.sql has a row, and the row names exactly the source files whose SQL touches it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const std::string kSource = VH_SOURCE_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> SchemaTables() {
  static const std::regex kCreate(R"(CREATE TABLE IF NOT EXISTS `([a-z_]+)`)");
  const std::string schema = ReadFile(kSource + "/deploy/schema.sql");
  std::set<std::string> tables;
  for (std::sregex_iterator it(schema.begin(), schema.end(), kCreate), end; it != end; ++it) {
    tables.insert((*it)[1].str());
  }
  return tables;
}

// Files (relative paths) whose statements or record mappings name `table`.
std::map<std::string, std::set<std::string>> FilesTouching(const std::set<std::string>& tables) {
  std::map<std::string, std::set<std::string>> out;
  std::map<std::string, std::regex> patterns;
  for (const std::string& t : tables) {
    patterns.emplace(t, std::regex("(?:\\b(?:FROM|INTO|UPDATE|JOIN)\\s+`?" + t +
                                       "`?(?![A-Za-z0-9_])|Mapping<\\w+> \\w+\\(\"" + t + "\"\\))",
                                   std::regex::icase | std::regex::ECMAScript));
  }
  for (const char* dir : {"cmd", "api", "internal", "pkg", "lib"}) {
    const fs::path root = fs::path(kSource) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      const std::string text = ReadFile(e.path());
      const std::string rel = fs::relative(e.path(), kSource).string();
      for (const auto& [t, re] : patterns) {
        if (std::regex_search(text, re)) out[t].insert(rel);
      }
    }
  }
  return out;
}

// The table's rows "| MySQL `a`, `b` | `x.cc`, `y.cc` (...) | ... |": table -> files named.
std::map<std::string, std::set<std::string>> DocumentedFiles() {
  static const std::regex kTick("`([^`]+)`");
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(ReadFile(kSource + "/docs/ARCHITECTURE.md"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| MySQL ")) continue;
    const size_t second = line.find(" | ");
    const size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    const std::string what = line.substr(0, second);
    const std::string where = line.substr(second + 3, third - second - 3);
    std::set<std::string> files;
    for (std::sregex_iterator it(where.begin(), where.end(), kTick), end; it != end; ++it) {
      const std::string f = (*it)[1].str();
      if (f.find('/') != std::string::npos && f.ends_with(".cc")) files.insert(f);
    }
    for (std::sregex_iterator it(what.begin(), what.end(), kTick), end; it != end; ++it) {
      out[(*it)[1].str()].insert(files.begin(), files.end());
    }
  }
  return out;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += (out.empty() ? "" : ", ") + e;
  return out;
}

TEST(Architecture, TheStoreTableNamesEveryFileThatTouchesEachTable) {
  const std::set<std::string> tables = SchemaTables();
  ASSERT_TRUE(tables.count("user")) << "no tables read from deploy/schema.sql";
  const auto code = FilesTouching(tables);
  ASSERT_TRUE(code.count("user") && code.at("user").count("internal/data/user.cc"))
      << "the source scan has gone blind";
  const auto documented = DocumentedFiles();
  for (const std::string& t : tables) {
    SCOPED_TRACE(t);
    auto doc = documented.find(t);
    ASSERT_NE(doc, documented.end()) << "docs/ARCHITECTURE.md has no row for MySQL `" << t << "`";
    const std::set<std::string> in_code = code.count(t) ? code.at(t) : std::set<std::string>{};
    EXPECT_EQ(doc->second, in_code) << "the row names " << Join(doc->second)
                                    << "; the code touching it is in " << Join(in_code);
  }
}

}  // namespace
}  // namespace varnholt

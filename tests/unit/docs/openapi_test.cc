// docs/openapi.yaml: valid for the npm validator, and describing exactly the routes the router
// registers (method and path template).

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admin/admin.h"
#include "api/router/router.h"
#include "platform/http/router.h"
#include "tests/support/process.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using Route = std::pair<std::string, std::string>;  // method, path template

// Checks the API description twice: a Node script validates it, and its operations are compared
// with the routes the router registers. DescribedRoutes() brings each operation into the router's
// form, an upper-case method with a ":name" path, so that both sides can be held as sets of pairs.
// The validator test skips when its tools are absent, while the comparison needs neither Node nor
// its packages.
const std::string kSource = VH_SOURCE_DIR;
const std::string kDoc = kSource + "/docs/openapi.yaml";
const std::string kTools = kSource + "/.tools/node_modules";

const std::string kLinter = kTools + "/@redocly/cli/bin/cli.js";

TEST(OpenApi, PassesTheValidator) {
  const std::string node = testing::FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(kTools + "/@apidevtools/swagger-parser/package.json")) {
    GTEST_SKIP() << "validator missing: run scripts/npm-tools";
  }
  // NODE_PATH lets the script load its packages from the tools directory, which is not beside it.
  auto p =
      testing::Process::Start({.program = node,
                               .args = {kSource + "/tests/unit/docs/validate_openapi.js", kDoc},
                               .env = {{"NODE_PATH", kTools}}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  const testing::ExitInfo e = (*p)->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << (*p)->Stderr() << (*p)->Stdout();
}

// The strict rule set: what a client generator trips over (an open operation without
// `security: []`, a stray key a misquoted flow mapping leaves behind) fails the check.
TEST(OpenApi, PassesTheStrictLinter) {
  const std::string node = testing::FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(kLinter)) GTEST_SKIP() << "linter missing: run scripts/npm-tools";
  auto p = testing::Process::Start(
      {.program = node,
       .args = {kLinter, "lint", "--extends", "recommended-strict", "--format", "stylish",
                "docs/openapi.yaml"},
       .cwd = kSource,
       // No telemetry or update check: the test reaches nothing outside the machine.
       .env = {{"REDOCLY_TELEMETRY", "off"},
               {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"},
               {"CI", "true"}}});
  ASSERT_TRUE(p.ok()) << p.error().text;
  const testing::ExitInfo e = (*p)->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << (*p)->Stdout() << (*p)->Stderr();
}

// "{name}" segments of the description become the router's ":name".
std::string ToTemplate(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == '{') {
      out += ':';
    } else if (ch != '}') {
      out += ch;
    }
  }
  return out;
}

// The routes of one listener: the admin listener's operations carry the tag "admin", the public
// port's none.
std::set<Route> DescribedRoutes(bool admin) {
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  std::set<Route> out;
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(kDoc);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << kDoc << ": " << e.what();
    return out;
  }
  for (const auto& path : doc["paths"]) {
    const std::string tmpl = ToTemplate(path.first.as<std::string>());
    for (const auto& op : path.second) {
      std::string key = op.first.as<std::string>();
      // OpenAPI has no CONNECT operation; the path item carries it as an extension.
      if (key == "x-connect") key = "connect";
      if (!kMethods.count(key) && key != "connect") continue;
      bool tagged = false;
      for (const auto& tag : op.second["tags"]) tagged = tagged || tag.as<std::string>() == "admin";
      if (tagged != admin) continue;
      for (char& ch : key) ch = static_cast<char>(ch - 'a' + 'A');
      out.emplace(key, tmpl);
    }
  }
  return out;
}

void ExpectSame(const http::Router& r, const std::set<Route>& described) {
  std::set<Route> registered;
  for (const http::RouteInfo& ri : r.Routes()) registered.emplace(ri.method, ri.path);
  ASSERT_FALSE(registered.empty());
  for (const Route& rt : registered) {
    EXPECT_TRUE(described.count(rt)) << "not described: " << rt.first << " " << rt.second;
  }
  for (const Route& rt : described) {
    EXPECT_TRUE(registered.count(rt))
        << "described but not routed: " << rt.first << " " << rt.second;
  }
}

TEST(OpenApi, DescribesEveryRouteAndNothingMore) {
  http::Router r;
  router::Build(r);
  ExpectSame(r, DescribedRoutes(false));
}

TEST(OpenApi, DescribesTheAdminListenerInItsOwnSection) {
  http::Router r;
  adminapi::Build(r, conf::Stores{}, adminapi::Settings{});
  ExpectSame(r, DescribedRoutes(true));
}

struct ExampleMsg {
  std::string where;
  std::string msg;
};

// The `msg` of every example answer, except those of an Example marked `x-msg-relayed: true`
// (a text the outside service sent, passed through unchanged).
void CollectMessages(const YAML::Node& n, const std::string& where, bool in_example,
                     std::vector<ExampleMsg>& out) {
  if (n.IsMap()) {
    if (n["x-msg-relayed"] && n["x-msg-relayed"].as<bool>()) return;
    if (in_example && n["msg"] && n["msg"].IsScalar()) {
      out.push_back({where, n["msg"].as<std::string>()});
    }
    for (const auto& kv : n) {
      const std::string key = kv.first.as<std::string>();
      CollectMessages(kv.second, where + "/" + key,
                      in_example || key == "example" || key == "examples", out);
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i)
      CollectMessages(n[i], where + "/" + std::to_string(i), in_example, out);
  }
}

// Every source file of the code that builds answers, one text.
std::string AnsweringSources() {
  std::string all;
  for (const char* dir : {"internal", "api", "pkg/xnet"}) {
    for (const auto& f : fs::recursive_directory_iterator(kSource + "/" + dir)) {
      const std::string ext = f.path().extension().string();
      if (!f.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return all;
}

// A changed answer text must take its examples along: each example's `msg` is a text literal of
// the answering code.
TEST(OpenApi, ExampleMessagesAreTextsTheHandlersAnswer) {
  const YAML::Node doc = YAML::LoadFile(kDoc);
  std::vector<ExampleMsg> msgs;
  CollectMessages(doc, "#", false, msgs);
  ASSERT_GT(msgs.size(), 10u);
  const std::string sources = AnsweringSources();
  for (const ExampleMsg& m : msgs) {
    if (m.msg.empty()) continue;
    EXPECT_NE(sources.find("\"" + m.msg + "\""), std::string::npos)
        << m.where << ": msg \"" << m.msg << "\" is answered nowhere";
  }
}

}  // namespace
}  // namespace varnholt

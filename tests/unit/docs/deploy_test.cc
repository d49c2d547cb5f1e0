// What deploy/ ships for operators: the alert rules and scrape configuration pass promtool, the
// systemd units pass systemd's own security review. Each check skips when its tool is missing
// (scripts/promtool takes promtool into .tools/bin/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

const std::string kSource = VH_SOURCE_DIR;
const std::string kPromtool = kSource + "/.tools/bin/promtool";

struct Ran {
  testing::ExitInfo exit;
  std::string output;
};

Ran RunTool(const std::string& program, std::vector<std::string> args) {
  auto p = testing::Process::Start({.program = program, .args = std::move(args)});
  if (!p.ok()) return {{}, p.error().text};
  testing::ExitInfo e = (*p)->Wait(std::chrono::seconds(60));
  return {e, (*p)->Stdout() + (*p)->Stderr()};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Deploy, PromtoolAcceptsTheRulesAndTheScrapeConfig) {
  if (access(kPromtool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "promtool missing: run scripts/promtool";
  Ran rules = RunTool(kPromtool, {"check", "rules", kSource + "/deploy/varnholt-alerts.yml"});
  EXPECT_TRUE(rules.exit.Exited(0)) << rules.exit.Describe() << "\n" << rules.output;
  // The scrape config names the rules file beside it; promtool checks that file too.
  Ran config = RunTool(kPromtool, {"check", "config", kSource + "/deploy/prometheus.example.yml"});
  EXPECT_TRUE(config.exit.Exited(0)) << config.exit.Describe() << "\n" << config.output;
  EXPECT_NE(config.output.find("1 rule files found"), std::string::npos) << config.output;
}

// Both units: no restart after a start-up failure, room for many connections, and hardening
// that systemd rates "OK" (exposure below 2.0).
TEST(Deploy, UnitsAreHardenedAndDoNotRestartAStartupFailure) {
  const std::string analyze = testing::FindOnPath("systemd-analyze");
  for (const char* unit : {"varnholt.service", "varnholt-b.service"}) {
    SCOPED_TRACE(unit);
    const std::string path = kSource + "/deploy/" + unit;
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\nRestartPreventExitStatus=2\n"), std::string::npos);
    EXPECT_NE(text.find("\nLimitNOFILE=65536\n"), std::string::npos);
    if (analyze.empty()) continue;
    Ran r = RunTool(analyze, {"security", "--offline=true", "--threshold=19", path});
    EXPECT_TRUE(r.exit.Exited(0)) << r.exit.Describe() << "\n" << r.output;
    EXPECT_NE(r.output.find(" OK "), std::string::npos) << r.output;
  }
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze missing: security level not checked";
}

}  // namespace
}  // namespace varnholt

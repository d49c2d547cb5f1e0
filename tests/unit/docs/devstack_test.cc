// The tests find the stack that scripts/devstack starts: both read the same port variables,
// with the same defaults.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/restore.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

// Runs the devstack script's addrs command and compares its line with the addresses that
// StackFromEnv works out from the same environment. The test sets or clears the port variables
// first, since both sides read them when called. A script that fails to start or exits with an
// error yields its error text in place of the addresses, so the comparison fails and shows the
// cause.
std::string DevstackAddrs() {
  auto p = testing::Process::Start(
      {.program = std::string(VH_SOURCE_DIR) + "/scripts/devstack", .args = {"addrs"}});
  if (!p.ok()) return "start failed: " + p.error().text;
  const testing::ExitInfo e = (*p)->Wait(30s);
  if (!e.Exited(0)) return e.Describe() + " " + (*p)->Stderr();
  std::string out = (*p)->Stdout();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An empty member means the variable is unset, so the default port is expected.
struct Ports {
  std::optional<std::string> mysql;
  std::optional<std::string> redis;
};

class DevstackAndTests : public ::testing::TestWithParam<Ports> {};

TEST_P(DevstackAndTests, AgreeOnTheAddresses) {
  // An address variable would override the port under test, so both are removed first.
  ScopedEnv no_mysql_addr("VARNHOLT_MYSQL_ADDR", std::nullopt);
  ScopedEnv no_redis_addr("VARNHOLT_REDIS_ADDR", std::nullopt);
  ScopedEnv mysql_port("VARNHOLT_MYSQL_PORT", GetParam().mysql);
  ScopedEnv redis_port("VARNHOLT_REDIS_PORT", GetParam().redis);
  const testing::StackSettings s = testing::StackFromEnv();
  EXPECT_EQ(DevstackAddrs(),
            "VARNHOLT_MYSQL_ADDR=" + s.mysql_addr + " VARNHOLT_REDIS_ADDR=" + s.redis_addr);
  EXPECT_EQ(s.MysqlPort(), std::stoi(GetParam().mysql.value_or("13306")));
  EXPECT_EQ(s.RedisPort(), std::stoi(GetParam().redis.value_or("16379")));
}

// The third case sets only the MySQL port, and Redis must still fall back to 16379. Test names may
// hold only letters, digits and underscores, hence names such as mysql23458RedisDefault.
INSTANTIATE_TEST_SUITE_P(Ports, DevstackAndTests,
                         ::testing::Values(Ports{}, Ports{"23456", "23457"},
                                           Ports{"23458", std::nullopt}),
                         [](const auto& p) {
                           return "mysql" + p.param.mysql.value_or("Default") + "Redis" +
                                  p.param.redis.value_or("Default");
                         });

TEST(StackFromEnv, AnAddressOverridesThePort) {
  ScopedEnv addr("VARNHOLT_MYSQL_ADDR", "db.internal:3306");
  ScopedEnv port("VARNHOLT_MYSQL_PORT", "23456");
  EXPECT_EQ(testing::StackFromEnv().mysql_addr, "db.internal:3306");
}

}  // namespace
}  // namespace varnholt

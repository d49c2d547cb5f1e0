// GET /readyz through the real route table against the devstack stores, with each store in
// turn unreachable or silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "platform/http/router.h"
#include "platform/redis/redis.h"
#include "platform/service/drain.h"
#include "platform/sql/sql.h"
#include "tests/support/conf_scope.h"
#include "tests/support/http_client.h"
#include "tests/support/restore.h"
#include "tests/support/route_table.h"
#include "tests/support/stack.h"
#include "tests/support/test_request.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;

const testing::EnvForRun* const kQuiet = testing::SetEnvForRun("VARNHOLT_HTTP_MODE", "test");

struct Answer {
  int status = 0;
  std::string body;
};

Answer Ready() {
  http::TestRequest req("GET", "/readyz");
  req.Dispatch(testing::RouteTable());
  return {req.status(), req.body()};
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kQuiet->set());
    VH_REQUIRE_STACK();
    testing::StackSettings st = testing::StackFromEnv();
    auto db = sql::Db::Open(st.mysql_user + ":" + st.mysql_password + "@tcp(" + st.mysql_addr +
                            ")/" + st.mysql_db + "?charset=utf8mb4");
    ASSERT_TRUE(db.ok()) << db.error().text;
    db_ = *db;
    redis::Options ro;
    ro.addr = st.redis_addr;
    rds_ = redis::Client(ro);
  }

  redis::Client RedisAt(const std::string& addr) {
    redis::Options o;
    o.addr = addr;
    o.connect_timeout = 500ms;
    return redis::Client(o);
  }

  testing::KeepStores stores_back_;
  sql::Db db_;
  redis::Client rds_;
};

// 200 only with both stores answering; otherwise 503 naming the failing store, within about the
// check's 1 s even when a store never answers.
TEST_F(Readiness, AnswersForBothStores) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  conf::SetStoresForTest(db_, rds_);
  Answer a = Ready();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ready":true,"mysql":"ok","redis":"ok"})");

  conf::SetStoresForTest(db_, RedisAt(closed));
  a = Ready();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"ready":false,"mysql":"ok","redis":"error"})");

  conf::SetStoresForTest(sql::Db(), rds_);  // a MySQL handle that is not open
  a = Ready();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"ready":false,"mysql":"error","redis":"ok"})");

  {
    testing::SilentListener silent;
    conf::SetStoresForTest(db_, RedisAt(silent.addr()));
    for (int i = 0; i < 3; ++i) {  // each ping ends at the check's own second
      const auto t0 = std::chrono::steady_clock::now();
      a = Ready();
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body, R"({"ready":false,"mysql":"ok","redis":"timeout"})");
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 3s);
    }
    conf::SetStoresForTest(db_, rds_);
  }
  // Closing the silent peer ends the pending ping; the next probes see the store again.
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) back = Ready().status == 200;
  EXPECT_TRUE(back);
}

// A stopping instance is unready with both stores fine, so a balancer takes it out first.
TEST_F(Readiness, DrainingIs503WhateverTheStoresSay) {
  conf::SetStoresForTest(db_, rds_);
  service::SetDraining(true);
  Answer a = Ready();
  service::SetDraining(false);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"ready":false,"mysql":"ok","redis":"ok","draining":true})");
  EXPECT_EQ(Ready().status, 200);
}

}  // namespace
}  // namespace varnholt

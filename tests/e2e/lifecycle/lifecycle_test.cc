// The built programs' start-up, stop and signal behaviour.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using testing::BuiltProgram;
using ::testing::HasSubstr;
using testing::InOrder;
using ::testing::Not;
using testing::Process;
using testing::Stream;
using testing::TempDir;

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::unique_ptr<Process> Launch(const std::string& program, const std::string& cwd,
                                std::map<std::string, std::optional<std::string>> env = {}) {
  auto p = Process::Start({.program = BuiltProgram(program), .cwd = cwd, .env = std::move(env)});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text);
  return p.ok() ? std::move(*p) : nullptr;
}

// True once the process catches SIGINT and SIGTERM (SigCgt in /proc), i.e. the wrapper has
// subscribed to them.
bool WaitSubscribed(pid_t pid, std::chrono::milliseconds timeout) {
  const unsigned long want = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::strtoul(line.c_str() + 7, nullptr, 16) & want) == want) {
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

void ExpectNoStopLines(const std::string& err) {
  EXPECT_THAT(err, Not(HasSubstr("Stopping...")));
  EXPECT_THAT(err, Not(HasSubstr("Quit signal received...")));
  EXPECT_THAT(err, Not(HasSubstr("Stopped.")));
}

TEST(LifecycleTest, MissingConfigEndsStartWithStatusTwo) {
  for (const char* program : {"varnholt", "varnholt-b"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    auto p = Launch(program, dir.Path());
    ASSERT_TRUE(p);
    auto e = p->Wait(20s);
    const std::string err = p->Stderr();
    EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
    EXPECT_TRUE(InOrder(err, {"is win service? false\n", "Starting...\n",
                              "/pkg/xconf/Init: Config File \"config\" Not Found in \"[" +
                                  RealPath(dir.Path()) + "]\""}));
    ExpectNoStopLines(err);
  }
}

TEST(LifecycleTest, BadRunModeStopsBeforeAnythingStarts) {
  TempDir dir;
  auto p = Launch("varnholt", dir.Path(), {{"VARNHOLT_HTTP_MODE", "production"}});
  ASSERT_TRUE(p);
  auto e = p->Wait(20s);
  const std::string err = p->Stderr();
  EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
  EXPECT_THAT(err, HasSubstr("production"));
  for (const char* mode : {"debug", "release", "test"}) EXPECT_THAT(err, HasSubstr(mode));
  EXPECT_THAT(err, Not(HasSubstr("is win service?")));
}

// A TCP listener that accepts and never answers: start-up stays inside the MySQL connect.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LifecycleTest, SighupKeepsItsDefaultEffect) {
  SilentListener silent;
  TempDir dir;
  testing::ServiceConfig c;
  c.port = testing::FreePort();
  c.mysql["addr"] = "127.0.0.1:" + std::to_string(silent.port());
  c.redis["addr"] = "127.0.0.1:" + std::to_string(silent.port());
  ASSERT_FALSE(testing::WriteServiceConfig(dir.Path(), c));
  auto p = Launch("varnholt", dir.Path());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitSubscribed(p->Pid(), 20s)) << p->Stderr();
  ASSERT_FALSE(p->Signal(SIGHUP));
  auto e = p->Wait(20s);
  EXPECT_TRUE(!e.exited && !e.timed_out && e.signal == SIGHUP) << e.Describe();
  ExpectNoStopLines(p->Stderr());
}

class RunningServiceTest : public ::testing::Test {
 protected:
  // Starts the service against the local stack and waits until it serves HTTP.
  void StartService() {
    ASSERT_FALSE(testing::WriteServiceConfig(dir_.Path(), config_));
    p_ = Launch("varnholt", dir_.Path());
    ASSERT_TRUE(p_);
    ASSERT_TRUE(WaitSubscribed(p_->Pid(), 20s)) << p_->Stderr();
    ASSERT_TRUE(testing::WaitForPort(*config_.port, 20s)) << p_->Stderr();
  }
  void SetUp() override {
    VH_REQUIRE_STACK();
    config_.port = testing::FreePort();
  }
  TempDir dir_;
  testing::ServiceConfig config_;
  std::unique_ptr<Process> p_;
};

const std::vector<std::string> kCleanRunLines = {
    "is win service? false\n",
    "Starting...\n",
    "info 运行类型 release",
    "Initializing mysql Client... mysql map[",
    "Initializing Redis Client... redis map[",
    "配置：",
    "Stopping...\n",
    "Quit signal received...\n",
    "Stopped.\n",
};

TEST_F(RunningServiceTest, SigtermStopsCleanly) {
  StartService();
  ASSERT_FALSE(p_->Signal(SIGTERM));
  auto e = p_->Wait(30s);
  const std::string err = p_->Stderr();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << err;
  EXPECT_TRUE(InOrder(err, kCleanRunLines));
  // The closing lines come between the quit and the end of Stop.
  EXPECT_TRUE(InOrder(err, {"Quit signal received...", "关闭 mysql mysql数据库", "Stopped."}));
  EXPECT_TRUE(InOrder(err, {"Quit signal received...", "关闭 redis rds数据库", "Stopped."}));
  EXPECT_THAT(err, Not(HasSubstr(std::string("password"))));
}

TEST_F(RunningServiceTest, SecondSigintDuringStopIsAbsorbed) {
  StartService();
  ASSERT_FALSE(p_->Signal(SIGINT));
  ASSERT_TRUE(p_->WaitForOutput(Stream::kStderr, "Stopping...", 20s)) << p_->Stderr();
  ASSERT_FALSE(p_->Signal(SIGINT));
  auto e = p_->Wait(30s);
  const std::string err = p_->Stderr();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << err;
  EXPECT_EQ(Count(err, "Stopping..."), 1);
  EXPECT_EQ(Count(err, "Stopped."), 1);
  EXPECT_TRUE(InOrder(err, kCleanRunLines));
}

TEST_F(RunningServiceTest, PortInUseStillStopsNormally) {
  SilentListener taken;
  config_.port = taken.port();
  ASSERT_FALSE(testing::WriteServiceConfig(dir_.Path(), config_));
  p_ = Launch("varnholt", dir_.Path());
  ASSERT_TRUE(p_);
  ASSERT_TRUE(WaitSubscribed(p_->Pid(), 20s)) << p_->Stderr();
  ASSERT_TRUE(p_->WaitForOutput(Stream::kStderr, "配置：", 20s)) << p_->Stderr();
  EXPECT_TRUE(p_->Running());
  ASSERT_FALSE(p_->Signal(SIGTERM));
  auto e = p_->Wait(30s);
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << p_->Stderr();
  EXPECT_TRUE(InOrder(p_->Stderr(), kCleanRunLines));
}

// Every run mode serves the probe and the metrics; only debug (also when unset) writes the
// access log and the HTTP layer's own notes.
TEST_F(RunningServiceTest, EachRunModeServesProbeAndMetrics) {
  struct Case {
    std::optional<std::string> mode;
    bool debug;
  } cases[] = {
      {std::nullopt, true}, {"", true}, {"debug", true}, {"release", false}, {"test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>"));
    TempDir dir;
    testing::ServiceConfig config = config_;
    config.port = testing::FreePort();
    ASSERT_FALSE(testing::WriteServiceConfig(dir.Path(), config));
    auto p = Launch("varnholt", dir.Path(), {{"VARNHOLT_HTTP_MODE", c.mode}});
    ASSERT_TRUE(p);
    ASSERT_TRUE(testing::WaitForPort(*config.port, 20s)) << p->Stderr();
    auto probe = testing::HttpGet(*config.port, "/test");
    ASSERT_TRUE(probe.ok()) << probe.error().text;
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(probe->body, "\"kk\"");
    EXPECT_EQ(probe->Header("Content-Type"), "application/json; charset=utf-8");
    auto metrics = testing::HttpGet(*config.port, "/metrics");
    ASSERT_TRUE(metrics.ok()) << metrics.error().text;
    EXPECT_EQ(metrics->status, 200);
    EXPECT_THAT(metrics->body,
                HasSubstr("varnholt_requests_total{code=\"200\",handler=\"services.Demo\""));
    ASSERT_FALSE(p->Signal(SIGTERM));
    auto e = p->Wait(30s);
    EXPECT_TRUE(e.Exited(0)) << e.Describe();
    // The access-log record of the probe carries its path and status as fields.
    const std::string err = p->Stderr();
    const bool logged = err.find("\"path\":\"/test\"") != std::string::npos ||
                        err.find("\"path\": \"/test\"") != std::string::npos;
    EXPECT_EQ(logged, c.debug) << err;
    EXPECT_EQ(p->Stdout().find("/varnholt/v1/login") != std::string::npos, c.debug) << p->Stdout();
  }
}

TEST_F(RunningServiceTest, UnreachableStoreEndsStartWithStatusTwo) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    const char* store;
    std::vector<std::string> stderr_lines;
    std::string stdout_text;
  } cases[] = {
      // The MySQL handle opened before is not closed; the process simply ends.
      {"redis",
       {"Initializing mysql Client...", "Initializing Redis Client...",
        "/conf/conf/ironcap: connRds err:", " redis\n"},
       ""},
      {"mysql", {"Initializing mysql Client...", "Can't connect"}, "failed to initialize database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    TempDir dir;
    testing::ServiceConfig config = config_;
    (std::string(c.store) == "redis" ? config.redis : config.mysql)["addr"] = closed;
    ASSERT_FALSE(testing::WriteServiceConfig(dir.Path(), config));
    auto p = Launch("varnholt", dir.Path());
    ASSERT_TRUE(p);
    auto e = p->Wait(30s);
    const std::string err = p->Stderr();
    EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
    EXPECT_TRUE(InOrder(err, c.stderr_lines));
    EXPECT_THAT(p->Stdout(), HasSubstr(c.stdout_text));
    EXPECT_THAT(err, Not(HasSubstr("配置：")));
    ExpectNoStopLines(err);
  }
}

}  // namespace
}  // namespace varnholt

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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
using testing::SilentListener;
using testing::Stream;
using testing::TempDir;

// Runs the built programs as child processes and judges them from outside: by exit status,
// captured stdout and stderr and, once they serve, by their HTTP replies. A typical test writes a
// config into a fresh temporary directory, launches a program there, waits for a sign of progress
// (signal handlers in place, a text on stderr or an open port), sends a signal or simply waits for
// the end, and then reads the output. The LifecycleTest cases do without the database stack, using
// a listener that never answers or no config at all. The RunningServiceTest cases need the stack
// and share a base config with a free port.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  // Falls back to the path as given when it cannot be resolved. The resolved form matters because
  // the missing-config message is compared with it, and a temporary directory may be reached
  // through a symbolic link.
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Returns null after recording a non-fatal failure, so callers assert on the pointer before using
// it. It passes no arguments; tests that need some call Process::Start themselves. A nullopt in
// env stands for a variable left unset, which is distinct from one set to an empty text.
std::unique_ptr<Process> Launch(const std::string& program, const std::string& cwd,
                                std::map<std::string, std::optional<std::string>> env = {}) {
  auto p = Process::Start({.program = BuiltProgram(program), .cwd = cwd, .env = std::move(env)});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text);
  return p.ok() ? std::move(*p) : nullptr;
}

// True once the process catches SIGINT and SIGTERM (SigCgt in /proc), i.e. the wrapper has
// subscribed to them.
bool WaitSubscribed(pid_t pid, std::chrono::milliseconds timeout) {
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so want
  // is 0x4002.
  const unsigned long want = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew on each round to get the current mask. If the process has already gone, the file
    // cannot be read, no line matches, and the loop runs on to its deadline and returns false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The mask is hexadecimal without a prefix and starts after the seven characters of the
      // label; strtoul skips the tab between them. Comparing with want, rather than testing for
      // non-zero, demands both handlers: a mask with only 0x4000 set is not enough yet.
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::strtoul(line.c_str() + 7, nullptr, 16) & want) == want) {
        return true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The text looked for must not be empty, as that would match at each position.
int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

// For runs that end before the service is up. Not usable for a stop during start-up, which does
// write "Stopping...".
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
    // Waiting for the end before reading stderr makes sure that the text checked below is the
    // whole output and not a part of it.
    auto e = p->Wait(20s);
    const std::string err = p->Stderr();
    EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
    // The missing file is reported only after the two opening lines, which shows that the start
    // had begun; the message names the directory that was searched, here the child's working
    // directory.
    EXPECT_TRUE(InOrder(err, {"is win service? false\n", "Starting...\n",
                              "/pkg/xconf/Init: Config File \"config\" Not Found in \"[" +
                                  RealPath(dir.Path()) + "]\""}));
    ExpectNoStopLines(err);
  }
}

// The directory holds no config either, and a missing config also ends with status 2, so the
// status alone would not tell the two failures apart. The message does: it must quote the rejected
// value and name the three accepted modes.
TEST(LifecycleTest, BadRunModeStopsBeforeAnythingStarts) {
  TempDir dir;
  auto p = Launch("varnholt", dir.Path(), {{"VARNHOLT_HTTP_MODE", "production"}});
  ASSERT_TRUE(p);
  auto e = p->Wait(20s);
  const std::string err = p->Stderr();
  EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
  EXPECT_THAT(err, HasSubstr("production"));
  for (const char* mode : {"debug", "release", "test"}) EXPECT_THAT(err, HasSubstr(mode));
  // This is the first line of a normal start, so its absence shows that the mode is checked before
  // anything else is reported.
  EXPECT_THAT(err, Not(HasSubstr("is win service?")));
}

TEST(LifecycleTest, SighupKeepsItsDefaultEffect) {
  SilentListener silent;
  TempDir dir;
  testing::ServiceConfig c;
  c.port = testing::FreePort();
  // Both stores point at a listener that accepts and never answers, which keeps the process in
  // start-up, alive and waiting, when the signal comes. No real database is needed.
  c.mysql["addr"] = "127.0.0.1:" + std::to_string(silent.port());
  c.redis["addr"] = "127.0.0.1:" + std::to_string(silent.port());
  ASSERT_TRUE(testing::WriteServiceConfig(dir.Path(), c).ok());
  auto p = Launch("varnholt", dir.Path());
  ASSERT_TRUE(p);
  // Once SIGINT and SIGTERM are caught, the program has installed its handlers. A SIGHUP sent
  // earlier would end any process by default and would say nothing about whether the program
  // leaves that signal alone.
  ASSERT_TRUE(WaitSubscribed(p->Pid(), 20s)) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGHUP).ok());
  auto e = p->Wait(20s);
  // The process must be ended by the signal itself; a handler that caught SIGHUP and then exited,
  // with whatever status, would fail here.
  EXPECT_TRUE(!e.exited && !e.timed_out && e.signal == SIGHUP) << e.Describe();
  ExpectNoStopLines(p->Stderr());
}

class RunningServiceTest : public ::testing::Test {
 protected:
  // Starts the service against the local stack and waits until it serves HTTP.
  void StartService() {
    testing::Served s = testing::ServeOnFreePort(
        [&](int port) -> std::unique_ptr<Process> {
          config_.port = port;
          if (!testing::WriteServiceConfig(dir_.Path(), config_).ok()) return nullptr;
          return Launch("varnholt", dir_.Path());
        },
        20s);
    p_ = std::move(s.proc);
    ASSERT_TRUE(p_);
    ASSERT_TRUE(s.serving) << p_->Stderr();
    ASSERT_TRUE(WaitSubscribed(p_->Pid(), 20s)) << p_->Stderr();
  }
  void SetUp() override { VH_REQUIRE_STACK(); }
  TempDir dir_;
  testing::ServiceConfig config_;
  std::unique_ptr<Process> p_;
};

// The lines of a full run in the order they must appear, from start to stop. Entries without a
// newline are only the beginning of a line whose remainder depends on the configuration. MySQL is
// set up before Redis, and both before the configuration is printed.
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
  ASSERT_TRUE(p_->Signal(SIGTERM).ok());
  auto e = p_->Wait(30s);
  const std::string err = p_->Stderr();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << err;
  EXPECT_TRUE(InOrder(err, kCleanRunLines));
  // The closing lines come between the quit and the end of Stop.
  EXPECT_TRUE(InOrder(err, {"Quit signal received...", "关闭 mysql mysql数据库", "Stopped."}));
  // Checked apart from the MySQL line, so the test does not fix which of the two stores is closed
  // first.
  EXPECT_TRUE(InOrder(err, {"Quit signal received...", "关闭 redis rds数据库", "Stopped."}));
  // Start-up prints the store settings as maps, so this makes sure that no entry of that name gets
  // into the log.
  EXPECT_THAT(err, Not(HasSubstr(std::string("password"))));
}

// A stop turns /readyz to 503 first while the service still serves, so a balancer checking it
// takes the instance out before the listener closes.
TEST_F(RunningServiceTest, SigtermMakesTheProbeUnreadyWhileStillServing) {
  config_.extra_yaml = "http_unready_delay: 3s\n";
  StartService();
  const int port = *config_.port;
  auto before = testing::HttpGet(port, "/readyz");
  ASSERT_TRUE(before.ok()) << before.error().text;
  EXPECT_EQ(before->status, 200) << before->body;
  ASSERT_TRUE(p_->Signal(SIGTERM).ok());
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  std::string body;
  while (status != 503 && std::chrono::steady_clock::now() - t0 < 2s) {
    auto r = testing::HttpGet(port, "/readyz");
    if (r.ok()) {
      status = r->status;
      body = r->body;
    }
  }
  EXPECT_EQ(status, 503);
  EXPECT_THAT(body, HasSubstr("\"draining\":true"));
  auto served = testing::HttpGet(port, "/test");
  ASSERT_TRUE(served.ok()) << served.error().text;
  EXPECT_EQ(served->status, 200);
  auto e = p_->Wait(30s);
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << p_->Stderr();
}

TEST_F(RunningServiceTest, SecondSigintDuringStopIsAbsorbed) {
  StartService();
  ASSERT_TRUE(p_->Signal(SIGINT).ok());
  // The second signal has to arrive while the stop is under way, so it waits for the first line of
  // the stop. If SIGINT had gone back to its default effect by then, the process would die of it
  // and not exit with 0.
  ASSERT_TRUE(p_->WaitForOutput(Stream::kStderr, "Stopping...", 20s)) << p_->Stderr();
  ASSERT_TRUE(p_->Signal(SIGINT).ok());
  auto e = p_->Wait(30s);
  const std::string err = p_->Stderr();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << err;
  // A count of one for each line shows that the second signal did not start the stop routine
  // again.
  EXPECT_EQ(Count(err, "Stopping..."), 1);
  EXPECT_EQ(Count(err, "Stopped."), 1);
  EXPECT_TRUE(InOrder(err, kCleanRunLines));
}

// Start-up failures end the process with status 2 and their error on standard error, in the
// release run mode too: a port in use or out of range, an instance id out of range, a store that
// accepts and never answers (checked within 10 s), a --config file that is not there. None of them
// writes a stop line.
TEST_F(RunningServiceTest, StartupFailuresEndWithStatusTwoAndTheirError) {
  // Serves two purposes: its port is the one already in use in the first case, and its address is
  // the store that never answers in the two silent cases.
  SilentListener silent;
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.port());
  // One way to fail: set changes a copy of the fixture's config, args go on the command line, and
  // stderr_lines must appear in the order given.
  struct Case {
    const char* name;
    std::function<void(testing::ServiceConfig&)> set;
    std::vector<std::string> args;
    std::vector<std::string> stderr_lines;
  } cases[] = {
      {.name = "port in use",
       .set = [&](testing::ServiceConfig& c) { c.port = silent.port(); },
       .args = {},
       .stderr_lines = {"配置：", "listen tcp :" + std::to_string(silent.port()) +
                                      ": Address already in use\n"}},
      {.name = "port above 65535",
       .set = [](testing::ServiceConfig& c) { c.port = 70000; },
       .args = {},
       .stderr_lines = {"config file: ", "config: port 70000 is outside 0-65535\n"}},
      {.name = "negative port",
       .set = [](testing::ServiceConfig& c) { c.port = -1; },
       .args = {},
       .stderr_lines = {"config: port -1 is outside 0-65535\n"}},
      {.name = "instance id above 999",
       .set = [](testing::ServiceConfig& c) { c.extra_yaml = "instance_id: 1000\n"; },
       .args = {},
       .stderr_lines = {"config: instance_id 1000 is outside 0-999\n"}},
      {.name = "silent redis",
       .set = [&](testing::ServiceConfig& c) { c.redis["addr"] = silent_addr; },
       .args = {},
       // The client's own 5 s read limit ends the PING before the 10 s start-up check.
       .stderr_lines = {"Initializing Redis Client...",
                        "/conf/conf/ironcap: connRds err:redis: i/o time-out redis\n"}},
      {.name = "silent mysql",
       .set = [&](testing::ServiceConfig& c) { c.mysql["addr"] = silent_addr; },
       .args = {},
       .stderr_lines = {"Initializing mysql Client...", "Lost connection"}},
      {.name = "missing --config file",
       .set = [](testing::ServiceConfig&) {},
       .args = {"--config", "/nonexistent/varnholt.yaml"},
       .stderr_lines =
           {"/pkg/xconf/Init: open /nonexistent/varnholt.yaml: No such file or directory\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A copy for each case, so that a bad port or address does not carry over into the next one.
    testing::ServiceConfig config = config_;
    c.set(config);
    // Written for the missing --config case as well. There the working directory holds a usable
    // file, so the failure also shows that the program does not fall back to it.
    ASSERT_TRUE(testing::WriteServiceConfig(dir.Path(), config).ok());
    auto p = Process::Start({.program = BuiltProgram("varnholt"),
                             .args = c.args,
                             .cwd = dir.Path(),
                             .env = {{"VARNHOLT_HTTP_MODE", "release"}}});
    ASSERT_TRUE(p.ok()) << p.error().text;
    const auto started = std::chrono::steady_clock::now();
    auto e = (*p)->Wait(30s);
    const std::string err = (*p)->Stderr();
    EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
    // Tighter than the 30 s given to Wait, so a start that ends with the right status but far too
    // late still fails. The margin above the 10 s store check leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_TRUE(InOrder(err, c.stderr_lines)) << err;
    ExpectNoStopLines(err);
  }
}

// A stop signal while start-up waits on a silent store ends the process at once, with the
// status of a normal stop; the stop routine does not run, since nothing serves yet.
TEST(LifecycleTest, StopDuringStartupEndsAtOnce) {
  SilentListener silent;
  TempDir dir;
  testing::ServiceConfig c;
  c.port = testing::FreePort();
  // Only MySQL is made silent: it is the first store contacted, so start-up does not get as far as
  // Redis.
  c.mysql["addr"] = "127.0.0.1:" + std::to_string(silent.port());
  ASSERT_TRUE(testing::WriteServiceConfig(dir.Path(), c).ok());
  auto p = Launch("varnholt", dir.Path());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitSubscribed(p->Pid(), 20s)) << p->Stderr();
  // Handlers in place do not mean that the store is being contacted yet. This line does, so the
  // signal falls into the wait that the test is about.
  ASSERT_TRUE(p->WaitForOutput(Stream::kStderr, "Initializing mysql Client...", 20s));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  auto e = p->Wait(20s);
  // Well below the 10 s that a store check may last, so passing means that the signal cut the wait
  // short and did not just take effect after it ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  const std::string err = p->Stderr();
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << err;
  EXPECT_TRUE(InOrder(err, {"Starting...\n", "Stopping...\n", "Stopped during start-up.\n"}));
  // "Stopping..." is expected in this run, so only the line that belongs to the full stop routine
  // is ruled out.
  EXPECT_THAT(err, Not(HasSubstr("Quit signal received...")));
}

// --version and --help answer and end without starting anything; a bad argument is refused.
TEST(LifecycleTest, CommandLine) {
  // Each case needs at least one argument, since the first one labels the trace. VH_VERSION is
  // joined to its neighbours as adjacent string literals and so has to be a literal itself.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_lines;
    std::string err_text;
  } cases[] = {
      {.program = "varnholt",
       .args = {"--version"},
       .status = 0,
       .out_lines = {"varnholt " VH_VERSION "\n", "build type: ", "verify base: https://",
                     "self-hosted app ids: 33 1001\n"},
       .err_text = ""},
      {.program = "varnholt-b",
       .args = {"--version"},
       .status = 0,
       .out_lines = {"varnholt-b " VH_VERSION "\n", "self-hosted app ids: 33\n"},
       .err_text = ""},
      {.program = "varnholt",
       .args = {"--help"},
       .status = 0,
       .out_lines = {"Usage: varnholt [--config PATH]", "--version", "Exit status"},
       .err_text = ""},
      {.program = "varnholt",
       .args = {"--verbose"},
       .status = 2,
       .out_lines = {},
       .err_text = "varnholt: unknown argument \"--verbose\"\nUsage: varnholt"},
      {.program = "varnholt",
       .args = {"--config"},
       .status = 2,
       .out_lines = {},
       .err_text = "varnholt: missing path after \"--config\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;  // no config: starting would fail
    auto p =
        Process::Start({.program = BuiltProgram(c.program), .args = c.args, .cwd = dir.Path()});
    ASSERT_TRUE(p.ok()) << p.error().text;
    auto e = (*p)->Wait(20s);
    EXPECT_TRUE(e.Exited(c.status)) << e.Describe() << "\n" << (*p)->Stderr();
    EXPECT_TRUE(InOrder((*p)->Stdout(), c.out_lines)) << (*p)->Stdout();
    EXPECT_THAT((*p)->Stderr(), HasSubstr(c.err_text));
    // Also holds for the refused arguments: the command line is judged before the start writes its
    // first line, so status 2 there does not come from the missing config.
    EXPECT_THAT((*p)->Stderr(), Not(HasSubstr("is win service?")));
  }
}

// --config reads the named file, not the working directory's; the start-up log names it and
// warns about what the service will not use or cannot have (replicas the stack lacks).
// /readyz and /metrics pass the concurrency limit that refuses everything else, and the live
// exposition passes promtool.
TEST_F(RunningServiceTest, ConfigFlagWarningsReadinessAndExposition) {
  TempDir elsewhere;
  config_.http_max_conn = -1;  // refuse every limited request
  config_.extra_yaml = "bogus_key: 1\nnotify_domain: {a: 1}\n";
  config_.redis["min_replicas_ack"] = "1";
  config_.appkey_brand1 = std::string(32, '0');  // appkey_other left out: empty
  const std::string path = elsewhere.Path() + "/config.yaml";
  // The working directory's own file would fail start-up if it were read.
  std::ofstream(dir_.Path() + "/config.yaml") << "port: 70000\n";
  testing::Served served = testing::ServeOnFreePort(
      [&](int port) -> std::unique_ptr<Process> {
        config_.port = port;
        if (!testing::WriteServiceConfig(elsewhere.Path(), config_).ok()) return nullptr;
        auto p = Process::Start(
            {.program = BuiltProgram("varnholt"), .args = {"--config", path}, .cwd = dir_.Path()});
        return p.ok() ? std::move(*p) : nullptr;
      },
      20s);
  std::unique_ptr<Process>* p = &served.proc;
  ASSERT_TRUE(*p);
  ASSERT_TRUE(served.serving) << (*p)->Stderr();
  EXPECT_TRUE(
      InOrder((*p)->Stderr(), {"Starting...\n", "config file: " + path + "\n",
                               "config warning: unknown key \"bogus_key\" is ignored\n",
                               "config warning: notify_domain is map[a:1], which is not a text",
                               "config warning: redis.min_replicas_ack is 1, but the primary has 0 "
                               "replicas connected",
                               "配置："}))
      << (*p)->Stderr();
  // Keys that leave the envelope open to anyone, and the placeholder real-name base of a build
  // that was given no other (no verify_base in this file).
  EXPECT_THAT((*p)->Stderr(), HasSubstr("config warning: appkey_brand1 is all zeros"));
  EXPECT_THAT((*p)->Stderr(), HasSubstr("config warning: appkey_other is empty"));
  auto version = Process::Start({.program = BuiltProgram("varnholt"), .args = {"--version"}});
  ASSERT_TRUE(version.ok());
  (*version)->Wait(20s);
  EXPECT_EQ((*version)->Stdout().find(".example\n") != std::string::npos,
            (*p)->Stderr().find("config warning: verify_base is not set and the compiled-in "
                                "real-name base https://") != std::string::npos)
      << (*version)->Stdout() << (*p)->Stderr();

  auto limited = testing::HttpGet(*config_.port, "/test");
  ASSERT_TRUE(limited.ok()) << limited.error().text;
  EXPECT_EQ(limited->status, 429);
  auto ready = testing::HttpGet(*config_.port, "/readyz");
  ASSERT_TRUE(ready.ok()) << ready.error().text;
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"ready":true,"mysql":"ok","redis":"ok"})");
  auto metrics = testing::HttpGet(*config_.port, "/metrics");
  ASSERT_TRUE(metrics.ok()) << metrics.error().text;
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("varnholt_build_info{build_type=\"" VH_BUILD_TYPE
                                       "\",version=\"" VH_VERSION "\"} 1\n"));
  EXPECT_THAT(metrics->body, HasSubstr("varnholt_http_refused_total{code=\"413\"} 0\n"));
  // The pool and the loops: at least the connection start-up opened, and no request waiting.
  EXPECT_THAT(metrics->body, HasSubstr("\nvarnholt_mysql_pool_waiting 0\n"));
  EXPECT_THAT(metrics->body, HasSubstr("\nvarnholt_mysql_pool_in_use "));
  EXPECT_THAT(metrics->body, HasSubstr("\nvarnholt_mysql_pool_opened_total "));
  EXPECT_THAT(metrics->body, HasSubstr("\nvarnholt_mysql_pool_closed_total "));
  EXPECT_THAT(metrics->body, HasSubstr("\nvarnholt_coroutines_live "));
  const auto stack = testing::StackFromEnv();
  const std::pair<std::string, std::string> stores[] = {{"mysql", stack.mysql_addr},
                                                        {"redis", stack.redis_addr}};
  for (const auto& [store, addr] : stores) {
    EXPECT_THAT(metrics->body, HasSubstr("varnholt_store_address{addr=\"" + addr + "\",store=\"" +
                                         store + "\"} 1\n"));
    EXPECT_THAT(metrics->body,
                HasSubstr("varnholt_store_failovers_total{store=\"" + store + "\"} 0\n"));
  }

  const std::string promtool = std::string(VH_SOURCE_DIR) + "/.tools/bin/promtool";
  if (access(promtool.c_str(), X_OK) == 0) {
    const std::string file = elsewhere.Path() + "/metrics.txt";
    std::ofstream(file) << metrics->body;
    auto check =
        Process::Start({.program = "/bin/sh",
                        .args = {"-c", "exec \"$0\" check metrics < \"$1\"", promtool, file}});
    ASSERT_TRUE(check.ok()) << check.error().text;
    auto ce = (*check)->Wait(30s);
    EXPECT_TRUE(ce.Exited(0)) << ce.Describe() << "\n" << (*check)->Stdout() << (*check)->Stderr();
  }

  ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
  auto e = (*p)->Wait(30s);
  EXPECT_TRUE(e.Exited(0)) << e.Describe() << "\n" << (*p)->Stderr();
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
    testing::Served served = testing::ServeOnFreePort(
        [&](int port) -> std::unique_ptr<Process> {
          config.port = port;
          if (!testing::WriteServiceConfig(dir.Path(), config).ok()) return nullptr;
          return Launch("varnholt", dir.Path(), {{"VARNHOLT_HTTP_MODE", c.mode}});
        },
        20s);
    auto& p = served.proc;
    ASSERT_TRUE(p);
    ASSERT_TRUE(served.serving) << p->Stderr();
    // One line says where it listens, in every mode.
    const std::string listening = "Listening and serving HTTP on :" + std::to_string(served.port);
    EXPECT_TRUE(p->WaitForOutput(c.debug ? Stream::kStdout : Stream::kStderr, listening, 5s));
    EXPECT_EQ(Count(p->Stdout() + p->Stderr(), listening), 1) << p->Stdout() << p->Stderr();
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
    ASSERT_TRUE(p->Signal(SIGTERM).ok());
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
      {"mysql",
       {"Initializing mysql Client...", "Can't connect", " (tried " + closed + ")\n"},
       "failed to initialize database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    TempDir dir;
    testing::ServiceConfig config = config_;
    (std::string(c.store) == "redis" ? config.redis : config.mysql)["addr"] = closed;
    ASSERT_TRUE(testing::WriteServiceConfig(dir.Path(), config).ok());
    auto p = Launch("varnholt", dir.Path());
    ASSERT_TRUE(p);
    auto e = p->Wait(30s);
    const std::string err = p->Stderr();
    EXPECT_TRUE(e.Exited(2)) << e.Describe() << "\n" << err;
    EXPECT_TRUE(InOrder(err, c.stderr_lines));
    EXPECT_THAT(p->Stdout(), HasSubstr(c.stdout_text));
    // Source locations in log lines never carry the build machine's paths.
    EXPECT_THAT(p->Stdout() + err, Not(HasSubstr(VH_SOURCE_DIR "/")));
    EXPECT_THAT(err, Not(HasSubstr("配置：")));
    ExpectNoStopLines(err);
  }
}

}  // namespace
}  // namespace varnholt

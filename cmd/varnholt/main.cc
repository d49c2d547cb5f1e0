// The service's entry point: one Program whose start routine loads the configuration, creates
// the program logger, fills the configuration record with the stores and launches the HTTP
// server, and whose stop routine drains the server and closes the stores.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/admin/admin.h"
#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "internal/data/ledger_check.h"
#include "internal/data/schema.h"
#include "internal/services/build_settings.h"
#include "internal/services/outbound.h"
#include "lib/metrics/operations.h"
#include "pkg/appstore/settings.h"
#include "pkg/xconf/xconf.h"
#include "pkg/xdb/xdb.h"
#include "pkg/xlog/xlog.h"
#include "pkg/xrsvc/xrsvc.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/crypto/x509.h"
#include "platform/http/run_mode.h"
#include "platform/log/logger.h"
#include "platform/log/output.h"
#include "platform/log/plainlog.h"

namespace varnholt {
namespace {

constexpr std::string_view kProgram = VARNHOLT_PROGRAM_NAME;
constexpr std::string_view kVersion = VARNHOLT_VERSION_VALUE;
constexpr std::string_view kBuildType = VARNHOLT_BUILD_TYPE_VALUE;
// Binding is immediate; the limit only keeps start-up from waiting on a server that never
// reports either way.
constexpr std::chrono::seconds kListenLimit{10};

// The compiled-in settings that tell the two programs apart.
services::BuildSettings CompiledSettings() {
#if defined(VARNHOLT_PROGRAM_A)
  return {{"33", "1001"}, VARNHOLT_VERIFY_BASE_VALUE, true};
#else
  return {{"33"}, VARNHOLT_VERIFY_BASE_VALUE, false};
#endif
}

// --config PATH; empty: the working directory's config file.
std::string config_path;

// The HTTP server task; joined by recovers once Shutdown has stopped serving.
std::thread server_task;
// The admin listener's task, when admin.addr is set.
std::thread admin_task;

// Start-up failures end the process at once with status 2: nothing is stopped or closed, and
// no destructor runs under the other threads.
[[noreturn]] void FailStartup(const Error& err) {
  log::Emit(STDERR_FILENO, err.text + "\n");
  (void)log::FlushOutput();
  std::fflush(nullptr);
  std::_Exit(2);
}

// Which file was read and what in it the service will not use.
void ReportConfig() {
  log::Plainf("config file: %s", xconf::LoadedPath());
  for (const std::string& other : xconf::ShadowedPaths()) {
    log::Plainf("config warning: %s is not read, %s comes first", other, xconf::LoadedPath());
  }
  for (const std::string& key : xconf::UnknownKeys()) {
    log::Plainf("config warning: unknown key %q is ignored", key);
  }
  for (const std::string& key : xconf::UnitlessDurations()) {
    log::Plainf(
        "config warning: %s is %v without a unit, so it reads as nanoseconds (write 10s, "
        "500ms, 1m)",
        key, xconf::Printable(key));
  }
}

// True for a base whose host lies under the reserved ".example" domain: a placeholder that no
// real-name service answers.
bool IsPlaceholderBase(std::string_view base) {
  if (size_t scheme = base.find("://"); scheme != std::string_view::npos) {
    base.remove_prefix(scheme + 3);
  }
  std::string_view host = base.substr(0, base.find_first_of(":/"));
  return host == "example" || host.ends_with(".example");
}

// Settings with which the service starts but cannot do part of its job: said at start, not
// found out from the first refused request.
void WarnAboutPlaceholders(const xconf::Settings& s) {
  const services::BuildSettings built = CompiledSettings();
  if (s.verify_base.empty() && IsPlaceholderBase(built.verifyBase)) {
    log::Plainf(
        "config warning: verify_base is not set and the compiled-in real-name base %s is a "
        "placeholder: every verification fails until verify_base is set (or the program is "
        "built with its real base)",
        built.verifyBase);
  }
  for (const auto& [key, value] :
       {std::pair{"appkey_brand1", &s.appkey_brand1}, {"appkey_other", &s.appkey_other}}) {
    if (value->empty()) {
      log::Plainf("config warning: %s is empty: a Data envelope sealed with it opens for anyone",
                  std::string(key));
    } else if (value->find_first_not_of('0') == std::string::npos) {
      log::Plainf(
          "config warning: %s is all zeros, the example's placeholder known to anyone: set the "
          "deployment's own key",
          std::string(key));
    }
  }
}

// The port is handed to the listener as 16 bits: a larger number would wrap to another port.
Status CheckPort(const xconf::Settings& s) {
  const int64_t port = s.port;
  if (port >= 0 && port <= 65535) return Ok();
  return Error("config: port " + std::to_string(port) + " is outside 0-65535");
}

// Set once the stores are open. From then on start-up only opens the listener, which settles
// within kListenLimit, so a stop waits for it and runs as a normal stop. (Set when the listener
// opened, it left a window in which a client could already connect and a stop still ended the
// process as one during start-up.)
std::atomic<bool> stores_open{false};

// What the server task reports to the start routine: listening, or the error of Run.
class ListenState {
 public:
  void Listening() { Settle(Ok()); }
  // False when the start routine has already seen the server listening.
  bool Failed(Error err) {
    MutexLock lock(mu_);
    if (settled_) return false;
    settled_ = true;
    err_ = std::move(err);
    cv_.notify_all();
    return true;
  }
  // The listen error, or "not listening" at the limit; none once listening.
  Status Wait() {
    MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, kListenLimit, [this]() REQUIRES(mu_) { return settled_; })) {
      return Error("listen tcp: not listening after " + std::to_string(kListenLimit.count()) + "s");
    }
    return err_;
  }

 private:
  void Settle(Status err) {
    MutexLock lock(mu_);
    if (settled_) return;
    settled_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  Mutex mu_;
  CondVar cv_;
  bool settled_ GUARDED_BY(mu_) = false;
  Status err_ GUARDED_BY(mu_);
};

// Serves the admin listener beside the public one; a listener that cannot open ends start-up.
void StartAdmin(const adminapi::Settings& settings) {
  auto listen = std::make_shared<ListenState>();
  admin_task = std::thread([settings, listen] {
    Status st = adminapi::Run(settings, [listen](int) { listen->Listening(); });
    if (st.ok()) {
      listen->Listening();
      return;
    }
    if (listen->Failed(st.error())) return;
    xlog::logger.Fatal(st.error().text);
  });
  if (Status st = listen->Wait(); !st.ok()) FailStartup(st.error());
  log::Plainf("admin listener on %s:%d%s", settings.host, settings.port,
              settings.credential.empty() ? " (no credential: loopback only)" : "");
}

void exec() {
  Status loaded = config_path.empty() ? xconf::Init() : xconf::InitFile(config_path);
  if (!loaded.ok()) FailStartup(loaded.error());
  ReportConfig();
  auto settings = std::make_shared<const xconf::Settings>(conf::ReadSettings());
  WarnAboutPlaceholders(*settings);
  if (Status st = CheckPort(*settings); !st.ok()) FailStartup(st.error());
  if (Status st = conf::CheckInstanceId(*settings); !st.ok()) FailStartup(st.error());
  if (Status st = router::CheckLimits(*settings); !st.ok()) FailStartup(st.error());
  auto admin = adminapi::ReadSettings(*settings);
  if (!admin.ok()) FailStartup(admin.error());
  if (Status st = xlog::logger.InitLog(settings->mode); !st.ok()) FailStartup(st.error());
  if (settings->log_queue_bytes > 0)
    log::SetOutputBound(static_cast<size_t>(settings->log_queue_bytes));
  if (Status st = conf::Init(xlog::logger, settings); !st.ok()) FailStartup(st.error());
  if (Status st = appstore::Configure(settings->appstore, conf::GetStores().outbound); !st.ok())
    FailStartup(st.error());
  for (const crypto::Certificate& root : appstore::Current()->roots) {
    xlog::logger.Info("App Store root %v, SHA-256 %v", root.Subject(), root.Sha256Fingerprint());
  }
  // The tables this version added: without them every write that needs one would fail.
  if (Status st = data::CheckOwnSchema(conf::Mysql("mysql")); !st.ok()) FailStartup(st.error());
  stores_open.store(true);
  // Before the public port, so that a serving instance has its admin listener too.
  if (*admin) StartAdmin(**admin);
  int port = static_cast<int>(conf::Port());
  auto listen = std::make_shared<ListenState>();
  server_task = std::thread([port, listen] {
    Status st = router::Run(port, [listen](int) { listen->Listening(); });
    if (st.ok()) {
      listen->Listening();  // stopped before or after listening: nothing for start-up to report
      return;
    }
    if (listen->Failed(st.error())) return;
    // Serving had begun and stopped on its own: the service can no longer do its job.
    xlog::logger.Fatal(st.error().text);
  });
  // A port in use is a start-up failure like a missing store, in every run mode.
  if (Status st = listen->Wait(); !st.ok()) FailStartup(st.error());
}

void recovers() {
  // Stop taking requests and let those in flight finish before their stores go away.
  adminapi::Shutdown();
  router::Shutdown();
  if (admin_task.joinable()) admin_task.join();
  if (server_task.joinable()) server_task.join();
  conf::Recover();
}

// A stop while start-up still runs (a store that accepts and never answers): nothing serves
// yet, so the process ends at once with the status of a normal stop.
void StopDuringStart() {
  // Once the stores are open, start-up is about to end and clients may soon be connected: that
  // is a normal stop.
  if (stores_open.load()) return;
  log::Plain("Stopped during start-up.");
  (void)log::FlushOutput();
  std::fflush(nullptr);
  std::_Exit(0);
}

void PrintVersion() {
  const services::BuildSettings s = CompiledSettings();
  std::string ids;
  for (const std::string& id : s.selfAppIds) ids += (ids.empty() ? "" : " ") + id;
  std::printf("%s %s\nbuild type: %s\nverify base: %s\nself-hosted app ids: %s\n",
              std::string(kProgram).c_str(), std::string(kVersion).c_str(),
              std::string(kBuildType).c_str(), s.verifyBase.c_str(), ids.c_str());
}

void PrintUsage(FILE* to) {
  const std::string p(kProgram);
  std::fprintf(to,
               "Usage: %s [--config PATH]\n"
               "       %s ledger-check [--strict] [--openid ID]... [--config PATH]\n"
               "       %s --version | --help\n"
               "\n"
               "Serves HTTP until SIGINT or SIGTERM.\n"
               "  --config PATH  configuration file, read as YAML (default: the first of\n"
               "                 config.json, config.toml, config.yaml, config.yml, ... in\n"
               "                 the working directory: a stray config.json wins over\n"
               "                 config.yaml, with a warning)\n"
               "  --version      print version, build type and compiled-in settings; exit\n"
               "  --help         print this text; exit\n"
               "ledger-check compares every balance with the sum of its ledger rows and every\n"
               "settled order with its ledger row, prints the mismatches and exits 1 when\n"
               "there is any (--strict: a balance or order not yet in the ledger is one;\n"
               "--openid: only these players and their orders).\n"
               "Environment: VARNHOLT_HTTP_MODE = debug (default), release or test.\n"
               "Exit status: 0 after a stop, 1 after a fatal error, 2 after a start-up\n"
               "failure or a bad command line.\n",
               p.c_str(), p.c_str(), p.c_str());
}

enum class Action { kServe, kPrintVersion, kHelp, kBadUsage, kLedgerCheck };

bool ledger_strict = false;
std::vector<std::string> ledger_openids;  // empty: every player

Action ParseArgs(int argc, char** argv) {
  Action action = Action::kServe;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i == 1 && a == "ledger-check") {
      action = Action::kLedgerCheck;
      continue;
    }
    if (action == Action::kLedgerCheck && a == "--strict") {
      ledger_strict = true;
      continue;
    }
    if (action == Action::kLedgerCheck && a == "--openid" && i + 1 < argc) {
      ledger_openids.emplace_back(argv[++i]);
      continue;
    }
    if (a == "--version") return Action::kPrintVersion;
    if (a == "--help" || a == "-h") return Action::kHelp;
    if (a == "--config" && i + 1 < argc && argv[i + 1][0] != '\0') {
      config_path = argv[++i];
    } else if (a.starts_with("--config=") && a.size() > 9) {
      config_path = std::string(a.substr(9));
    } else {
      std::fprintf(stderr, "%s: %s \"%s\"\n", std::string(kProgram).c_str(),
                   a.starts_with("--config") ? "missing path after" : "unknown argument", argv[i]);
      return Action::kBadUsage;
    }
  }
  return action;
}

constexpr std::chrono::minutes kLedgerCheckRead{30};

// Compares every balance with its ledger rows and every settled order with its settlement
// row; prints each mismatch. 0: none, 1: some, 2: the database could not be asked.
int LedgerCheckCommand() {
  Status loaded = config_path.empty() ? xconf::Init() : xconf::InitFile(config_path);
  if (!loaded.ok()) FailStartup(loaded.error());
  // Its queries read whole tables: a round trip may take minutes on a large database.
  const xconf::Settings settings = conf::ReadSettings();
  sql::Options options = xdb::Options("mysql", settings.mysql);
  options.read_timeout = std::max<std::chrono::nanoseconds>(options.read_timeout, kLedgerCheckRead);
  Result<sql::Db> db = sql::Db::Open(xdb::genFmt("mysql", settings.mysql), options);
  if (!db.ok()) FailStartup(db.error());
  if (Status st = data::CheckOwnSchema(*db); !st.ok()) FailStartup(st.error());
  Result<data::LedgerCheck> c = data::CheckLedger(*db, ledger_strict, ledger_openids);
  if (!c.ok()) FailStartup(c.error().Wrap("ledger-check"));
  for (const std::string& line : c->mismatches) std::printf("mismatch: %s\n", line.c_str());
  for (const std::string& line : c->unopened)
    std::printf("not yet in the ledger: %s\n", line.c_str());
  std::printf("ledger-check: %zu mismatches, %zu not yet in the ledger\n", c->mismatches.size(),
              c->unopened.size());
  std::fflush(stdout);
  (void)db->Close();
  return c->mismatches.empty() ? 0 : 1;
}

}  // namespace
}  // namespace varnholt

int main(int argc, char** argv) {
  using namespace varnholt;
  switch (ParseArgs(argc, argv)) {
    case Action::kPrintVersion:
      PrintVersion();
      return 0;
    case Action::kHelp:
      PrintUsage(stdout);
      return 0;
    case Action::kBadUsage:
      PrintUsage(stderr);
      return 2;
    case Action::kLedgerCheck:
      return LedgerCheckCommand();
    case Action::kServe:
      break;
  }

  // A bad run mode must stop the process before anything is started.
  if (const Result<http::RunMode>& mode = http::CurrentRunMode(); !mode.ok()) {
    log::Emit(STDERR_FILENO, mode.error().text + "\n");
    return 2;
  }

  services::InstallBuildSettings(CompiledSettings());
  metrics::SetBuildInfo(kVersion, kBuildType);

  xrsvc::Program program;
  program.AddExec(exec);
  program.AddRecover(recovers);
  program.AddStopDuringStart(StopDuringStart);
  if (Status st = xrsvc::Run(program, {}); !st.ok()) xlog::logger.Fatal(st.error().text);
  return 0;
}

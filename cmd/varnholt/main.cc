// The service's entry point: one Program whose start routine loads the configuration, creates
// the program logger, fills the configuration record with the stores and launches the HTTP
// server, and whose stop routine drains the server and closes the stores.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/router/router.h"
#include "internal/conf/conf.h"
#include "internal/services/build_settings.h"
#include "pkg/xconf/xconf.h"
#include "pkg/xlog/xlog.h"
#include "pkg/xrsvc/xrsvc.h"
#include "platform/base/error.h"
#include "platform/http/run_mode.h"
#include "platform/log/logger.h"

namespace varnholt {
namespace {

// The HTTP server task; joined by recovers once Shutdown has stopped serving.
std::thread server_task;

// Start-up failures end the process at once with status 2: nothing is stopped or closed, and
// no destructor runs under the other threads.
[[noreturn]] void FailStartup(const Error& err) {
  log::WriteAll(STDERR_FILENO, err.text + "\n");
  std::fflush(nullptr);
  std::_Exit(2);
}

void exec() {
  if (Status st = xconf::Init()) FailStartup(*st);
  if (Status st = xlog::logger.InitLog(xconf::GetString("mode"))) FailStartup(*st);
  if (Status st = conf::Init(xlog::logger)) FailStartup(*st);
  int port = static_cast<int>(conf::Port());
  // The server's own failure (a port in use) is dropped: the service keeps waiting for its
  // stop signal.
  server_task = std::thread([port] { (void)router::Run(port); });
}

void recovers() {
  // Stop taking requests and let those in flight finish before their stores go away.
  router::Shutdown();
  if (server_task.joinable()) server_task.join();
  conf::Recover();
}

}  // namespace
}  // namespace varnholt

int main() {
  using namespace varnholt;
  // A bad run mode must stop the process before anything is started.
  if (const Result<http::RunMode>& mode = http::CurrentRunMode(); !mode.ok()) {
    log::WriteAll(STDERR_FILENO, mode.error().text + "\n");
    return 2;
  }

  // The compiled-in settings that tell the two programs apart.
#if defined(VARNHOLT_PROGRAM_A)
  services::InstallBuildSettings({{"33", "1001"}, VARNHOLT_VERIFY_BASE_VALUE, true});
#else
  services::InstallBuildSettings({{"33"}, VARNHOLT_VERIFY_BASE_VALUE, false});
#endif

  xrsvc::Program program;
  program.AddExec(exec);
  program.AddRecover(recovers);
  if (Status st = xrsvc::Run(program, {})) xlog::logger.Fatal(st->text);
  return 0;
}

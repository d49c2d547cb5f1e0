/*
 * Writes a service configuration for the given stack into a temporary directory, runs the command
 * there and turns its outcome into an empty or an explanatory string.
 */
#include "tests/support/ledger_check.h"

#include <chrono>

#include "tests/support/process.h"

namespace varnholt::testing {

std::string LedgerMismatches(const std::vector<std::string>& openids, const StackSettings& stack) {
  TempDir dir;
  if (Status st = WriteServiceConfig(dir.Path(), ServiceConfig{}, stack); !st.ok()) {
    return st.error().text;
  }
  std::vector<std::string> args{"ledger-check", "--strict"};
  // Each openid gets its own flag: a and b become --openid a --openid b.
  for (const std::string& o : openids) args.insert(args.end(), {"--openid", o});
  auto p = Process::Start({.program = BuiltProgram("varnholt"), .args = args, .cwd = dir.Path()});
  if (!p.ok()) return p.error().text;
  const ExitInfo e = (*p)->Wait(std::chrono::seconds(180));  // the orders are scanned
  if (e.Exited(0)) return "";
  return e.Describe() + "\n" + (*p)->Stdout() + (*p)->Stderr();
}

}  // namespace varnholt::testing

/*
 * Turns the run mode text from the environment into an enum value or an error, keeps that result
 * for the process, and maps modes back to text.
 */
#include "platform/http/run_mode.h"

#include <cstdlib>
#include <string>

namespace varnholt::http {

Result<RunMode> ParseRunMode(std::string_view value) {
  if (value.empty() || value == "debug") return RunMode::kDebug;
  if (value == "release") return RunMode::kRelease;
  if (value == "test") return RunMode::kTest;
  return Error("unknown HTTP run mode \"" + std::string(value) + "\" in " +
               std::string(kRunModeEnv) + " (available modes: debug, release, test)");
}

const Result<RunMode>& CurrentRunMode() {
  // A failed parse is kept too, so later calls return the same error.
  static const Result<RunMode> mode = [] {
    const char* v = std::getenv(std::string(kRunModeEnv).c_str());
    // An unset variable gives null, which must not reach the string_view constructor; the empty
    // view selects debug.
    return ParseRunMode(v ? std::string_view(v) : std::string_view());
  }();
  return mode;
}

std::string_view RunModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kDebug:
      return "debug";
    case RunMode::kRelease:
      return "release";
    case RunMode::kTest:
      return "test";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "debug";
}

}  // namespace varnholt::http

// The HTTP run mode, fixed once per process from VARNHOLT_HTTP_MODE. It decides whether the
// access log is installed and whether the HTTP layer writes its own debug notes.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace varnholt::http {

enum class RunMode { kDebug, kRelease, kTest };

inline constexpr std::string_view kRunModeEnv = "VARNHOLT_HTTP_MODE";

// "" means debug; otherwise exactly "debug", "release" or "test". The error names the value
// and the accepted modes.
Result<RunMode> ParseRunMode(std::string_view value);

// Reads the environment variable on the first call and returns that answer ever after.
// Thread safe.
const Result<RunMode>& CurrentRunMode();

std::string_view RunModeName(RunMode mode);

}  // namespace varnholt::http

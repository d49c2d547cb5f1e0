/*
 * Keeps one process-wide settings object that installing overwrites without a lock, so no reader
 * may run meanwhile.
 */
#include "internal/services/build_settings.h"

namespace varnholt::services {
namespace {

BuildSettings& Instance() {
  static BuildSettings settings;
  return settings;
}

}  // namespace

void InstallBuildSettings(BuildSettings settings) { Instance() = std::move(settings); }
const BuildSettings& Build() { return Instance(); }

}  // namespace varnholt::services

// The compiled-in settings that tell the two programs apart. The entry point installs them
// once, before the HTTP server starts; handlers only read them afterwards.
#pragma once

#include <string>
#include <vector>

namespace varnholt::services {

struct BuildSettings {
  std::vector<std::string> selfAppIds;  // app ids whose players are marked in the user table
  std::string verifyBase;               // scheme://host[:port] of the real-name service
  bool diagnostics = false;             // write the real-name diagnostic lines on stdout
};

// Installs the settings; call before serving.
void InstallBuildSettings(BuildSettings settings);
const BuildSettings& Build();

}  // namespace varnholt::services

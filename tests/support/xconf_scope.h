// The loaded configuration (pkg/xconf) that a test replaces with LoadForTest: put back to the
// empty reader a test binary starts with when the scope ends. Header only: its users link
// vh_xconf themselves.
#pragma once

#include "pkg/xconf/xconf.h"

namespace varnholt::testing {

class KeepConfig {
 public:
  KeepConfig() = default;
  ~KeepConfig() { (void)xconf::LoadForTest(""); }
  KeepConfig(const KeepConfig&) = delete;
  KeepConfig& operator=(const KeepConfig&) = delete;
};

}  // namespace varnholt::testing

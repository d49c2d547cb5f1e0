// The parts of the configuration record that tests replace (internal/conf's ...ForTest
// setters), put back when the scope ends. Header only: its users link vh_conf themselves.
#pragma once

#include "internal/conf/conf.h"

namespace varnholt::testing {

// The registered "mysql" and "redis" handles and the rest of the bundle (settings, outbound
// bounds) as they were at construction, put back at destruction; the test may register others
// in between.
class KeepStores {
 public:
  KeepStores() : saved_(conf::GetStores()) {}
  ~KeepStores() { conf::SetDepsForTest(saved_); }
  KeepStores(const KeepStores&) = delete;
  KeepStores& operator=(const KeepStores&) = delete;

 private:
  conf::Stores saved_;
};

}  // namespace varnholt::testing

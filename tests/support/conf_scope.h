// The parts of the configuration record that tests replace (internal/conf's ...ForTest
// setters), put back when the scope ends. Header only: its users link vh_conf themselves.
#pragma once

#include "internal/conf/conf.h"

namespace varnholt::testing {

// The registered "mysql" and "redis" handles as they were at construction, registered again
// at destruction; the test may register others in between.
class KeepStores {
 public:
  KeepStores() : saved_(conf::GetStores()) {}
  ~KeepStores() { conf::SetStoresForTest(saved_.db, saved_.rds); }
  KeepStores(const KeepStores&) = delete;
  KeepStores& operator=(const KeepStores&) = delete;

 private:
  conf::Stores saved_;
};

// The deployment settings beside the record, likewise. Read back through the accessors, so
// an unset URL comes back as the default it reads as.
class KeepExtras {
 public:
  KeepExtras() {
    saved_.appkey_brand1 = conf::AppkeyBrand1();
    saved_.appkey_other = conf::AppkeyOther();
    saved_.appstore_sandbox_url = conf::AppstoreSandboxUrl();
    saved_.appstore_endpoints = conf::AppstoreEndpoints();
    saved_.verify_base = conf::VerifyBase();
  }
  ~KeepExtras() { conf::SetExtrasForTest(saved_); }
  KeepExtras(const KeepExtras&) = delete;
  KeepExtras& operator=(const KeepExtras&) = delete;

 private:
  conf::extras saved_;
};

}  // namespace varnholt::testing

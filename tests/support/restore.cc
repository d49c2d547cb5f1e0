/*
 * Changes environment variables, TZ among them, and restores the former value or absence when the
 * holder goes. ScopedZone and EnvForRun keep their ScopedEnv in an optional, so that they choose
 * the moment of the restore.
 */
#include "tests/support/restore.h"

#include <stdlib.h>
#include <time.h>

#include <memory>

namespace varnholt::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, which may invalidate the pointer from getenv.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  ok_ = (value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str())) == 0;
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

std::optional<std::string> ZoneValue(std::optional<std::string> tz) {
  // To the C library an empty TZ means UTC, while an absent one means the system's zone.
  if (tz && tz->empty()) return std::nullopt;
  return tz;
}

}  // namespace

ScopedZone::ScopedZone(std::optional<std::string> tz) {
  env_.emplace("TZ", ZoneValue(std::move(tz)));
  ::tzset();
}

ScopedZone::~ScopedZone() {
  env_.reset();
  ::tzset();
}

void EnvForRun::SetUp() {
  env_.emplace(name_, value_);
  ASSERT_TRUE(env_->ok()) << "could not set " << name_;
}

EnvForRun* SetEnvForRun(std::string name, std::string value) {
  auto env = std::make_unique<EnvForRun>(std::move(name), std::move(value));
  EnvForRun* raw = env.get();
  ::testing::AddGlobalTestEnvironment(env.release());
  return raw;
}

}  // namespace varnholt::testing

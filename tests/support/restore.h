// Process-wide settings that a test changes and puts back when its scope ends, also when an
// assertion returns early: the next test in the binary starts from what was there before.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace varnholt::testing {

// Runs `undo` once: at Now(), or else when it goes out of scope. For settings that only have a
// setter, and for work a test must undo at a point of its own (a server stopped before its
// figures are read) that an early return must not skip.
class PutBack {
 public:
  explicit PutBack(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~PutBack() { Now(); }
  void Now() {
    if (auto undo = std::exchange(undo_, nullptr)) undo();
  }
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;

 private:
  std::function<void()> undo_;
};

// Gives `slot` a value for the life of the object (or, with no value, lets the test change it
// freely), then its old value again.
template <typename T>
class ScopedValue {
 public:
  explicit ScopedValue(T& slot) : slot_(slot), old_(slot) {}
  ScopedValue(T& slot, T value) : slot_(slot), old_(std::exchange(slot, std::move(value))) {}
  ~ScopedValue() { slot_ = std::move(old_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& slot_;
  T old_;
};

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // False when the variable could not be set or removed.
  bool ok() const { return ok_; }

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool ok_ = false;
};

// TZ for the life of the object, with the C library told both ways (tzset). A POSIX TZ string
// such as "CST-8" needs no zone files; empty or nullopt removes TZ.
class ScopedZone {
 public:
  explicit ScopedZone(std::optional<std::string> tz);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;  // reset before the last tzset
};

// Holds an environment variable for the whole run of a test binary, for settings the code
// under test reads once per process (VARNHOLT_HTTP_MODE). Set before the first test, put back
// after the last.
class EnvForRun : public ::testing::Environment {
 public:
  EnvForRun(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}
  void SetUp() override;
  void TearDown() override { env_.reset(); }

  // True while the run holds the variable.
  bool set() const { return env_ && env_->ok(); }

 private:
  std::string name_;
  std::string value_;
  std::optional<ScopedEnv> env_;
};

// Registers an EnvForRun with gtest, which owns it from then on.
EnvForRun* SetEnvForRun(std::string name, std::string value);

}  // namespace varnholt::testing

// The program logger: a structured logger chosen by the configured mode ("debug" selects the
// development preset, anything else the production preset), created once at start-up.
//
// Created by InitLog on the start task before the HTTP server exists and never replaced, so
// the other operations read it without locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/log/values.h"
#include "platform/text/value.h"

namespace varnholt::xlog {

class Xlog {
 public:
  // Sets the mode, creates the logger for it and writes "info 运行类型 " + mode at info level.
  // `sink` and `clock` are for tests (empty: standard error, system clock).
  Status InitLog(std::string_view model, log::Sink sink = {}, log::Clock clock = {});

  // Fills the template `msg` (text::Format) and writes it at info level.
  template <typename... Ts>
  void Info(std::string_view msg, const Ts&... param) {
    InfoValues(msg, std::vector<text::Value>{log::AsValue(param)...});
  }
  // Writes at fatal level and ends the process with exit status 1. Without arguments `msg`
  // is written unchanged.
  template <typename... Ts>
  [[noreturn]] void Fatal(std::string_view msg, const Ts&... param) {
    FatalValues(msg, std::vector<text::Value>{log::AsValue(param)...});
  }

  const std::string& GetMode() const { return mode_; }
  // The underlying logger. Before InitLog this is a production-preset logger, so a stray
  // early call still writes somewhere sensible.
  log::Logger& Raw();

  // The caller annotation of Info and Fatal points here, inside the program logger.
  void InfoValues(std::string_view msg, const std::vector<text::Value>& values);
  [[noreturn]] void FatalValues(std::string_view msg, const std::vector<text::Value>& values);

 private:
  std::unique_ptr<log::Logger> logger_;
  std::string mode_;
};

// The process-wide program logger.
extern Xlog logger;

}  // namespace varnholt::xlog

// Structured logger: entries of time, level, caller annotation, message, named fields and,
// from a preset-dependent level up, a stack trace. Each entry is written whole in one write.
// Thread safe: any number of threads may log at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/source_location.h"

namespace varnholt::log {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

// A named field of an entry.
struct LogField {
  enum class Kind { kString, kInt, kDuration };
  std::string key;
  Kind kind = Kind::kString;
  std::string str;
  int64_t num = 0;                  // kInt
  std::chrono::nanoseconds dur{0};  // kDuration
};
inline LogField String(std::string key, std::string value) {
  return {std::move(key), LogField::Kind::kString, std::move(value), 0, {}};
}
inline LogField Int(std::string key, int64_t value) {
  return {std::move(key), LogField::Kind::kInt, {}, value, {}};
}
inline LogField Duration(std::string key, std::chrono::nanoseconds value) {
  return {std::move(key), LogField::Kind::kDuration, {}, 0, value};
}

// Where entries go; the default writes to standard error. Tests swap it for a buffer.
using Sink = std::function<void(std::string_view entry)>;
// The wall clock; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  enum class Encoding { kText, kJson };
  enum class TimeForm { kIso8601, kEpochSeconds, kDateTimeMillis };
  Encoding encoding = Encoding::kText;
  TimeForm time_form = TimeForm::kIso8601;
  Level min_level = Level::kDebug;
  Level stacktrace_level = Level::kWarn;
  bool upper_case_levels = true;
  bool duration_as_seconds = false;  // production: seconds as a float; otherwise "1.5s"
  bool sampling = false;             // first 100 per second per (level, message), then every 100th
  Sink sink;                         // empty: standard error
  Clock clock;                       // empty: system clock
};

class Logger {
 public:
  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Text, local ISO 8601 time, DEBUG and up, stack traces from warn.
  static Options DevelopmentPreset();
  // JSON lines, epoch seconds, info and up, stack traces from error, sampling.
  static Options ProductionPreset();

  // Writes one entry; an entry at kFatal ends the process with exit status 1 after writing.
  void Log(Level level, std::string_view msg, const std::vector<LogField>& fields = {},
           SourceLocation where = SourceLocation::current());

  // As Log, but never with a stack trace, whatever the preset attaches at `level`, and in the
  // text encoding the message's LF and CRLF line breaks are kept (a multi-line record whose
  // caller escapes each line's outside values). Log escapes every control character of the
  // message in the text encoding; the JSON encoding escapes them anyway.
  void LogWithoutStack(Level level, std::string_view msg, const std::vector<LogField>& fields = {},
                       SourceLocation where = SourceLocation::current());

  void Debug(std::string_view msg, const std::vector<LogField>& fields = {},
             SourceLocation where = SourceLocation::current()) {
    Log(Level::kDebug, msg, fields, where);
  }
  void Info(std::string_view msg, const std::vector<LogField>& fields = {},
            SourceLocation where = SourceLocation::current()) {
    Log(Level::kInfo, msg, fields, where);
  }
  void Warn(std::string_view msg, const std::vector<LogField>& fields = {},
            SourceLocation where = SourceLocation::current()) {
    Log(Level::kWarn, msg, fields, where);
  }
  void Error(std::string_view msg, const std::vector<LogField>& fields = {},
             SourceLocation where = SourceLocation::current()) {
    Log(Level::kError, msg, fields, where);
  }
  // Writes the entry, then ends the process with exit status 1 (no destructors run, so
  // other threads are never raced while exiting).
  [[noreturn]] void Fatal(std::string_view msg, const std::vector<LogField>& fields = {},
                          SourceLocation where = SourceLocation::current());

  const Options& options() const;

  // Tests only: replaces where entries go and the clock (empty = the defaults). Thread safe.
  void SetOutputForTest(Sink sink, Clock clock);

 private:
  void Write(Level level, std::string_view msg, const std::vector<LogField>& fields,
             const SourceLocation& where, bool with_stack, bool keep_breaks);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "dir/file:line" from a full source path: the last directory, the file name and the line.
std::string CallerAnnotation(const SourceLocation& where);

// Upper-case (DEBUG) or lower-case (debug) level name.
std::string_view LevelName(Level level, bool upper_case);

// A duration as text with units: "1.5s", "250ms", "1m30s", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows (one for
// anything a pipe or terminal takes whole), retrying on EINTR.
void WriteAll(int fd, std::string_view data);

}  // namespace varnholt::log

// The stdout line logger: one line per call on standard output,
//   prefix, time padded to 26, " [LVL] ", calling function, "(line): ", message
// e.g. "2024/05/01 12:00:00.5               [INF] varnholt/internal/data.AuchCodeParser(42): ok"
//
// Control characters in the message are escaped (text::AppendControlEscaped), so a logged value
// never starts a line of its own.
//
// One process-wide instance with level 2 (Error and Info written, Debug never), an empty
// prefix and file saving off. Lines are built whole and handed to standard output in a
// single write, so concurrent callers never mix within a line; there is no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/source_location.h"
#include "platform/log/values.h"
#include "platform/text/value.h"

namespace varnholt::logs {

// "ERR", "WRN", "INF", "DBG", "TRC" for 0..4, otherwise "unknown".
std::string getLevelString(int level);

// The line's time text: "YYYY/MM/DD HH:MM:SS" plus up to six fraction digits, trailing zeros
// removed, no dot when the fraction is zero.
std::string TimeText(std::chrono::system_clock::time_point t);

// The calling function as its package path and name, e.g.
// "varnholt/internal/data.AuchCodeParser" or "varnholt/internal/data.AppStore.Verify".
std::string QualifiedFunction(const SourceLocation& where);

class mylog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `sink` and `clock` are for tests (empty: standard output, system clock).
  mylog(int level, std::string prefix, bool save_file, Sink sink = {}, Clock clock = {});

  // Writes one line when `level` <= the logger's level.
  void write(int level, std::string_view msg, const SourceLocation& where) const;

  int level() const { return level_; }

 private:
  int level_;
  std::string prefix_;
  [[maybe_unused]] bool save_file_;  // always off: the logger never writes files
  Sink sink_;
  Clock clock_;
};

// The process-wide instance.
const mylog& Std();
// Tests only: redirects the process-wide instance (empty = standard output / system clock).
// Not safe while other threads log.
void SetOutputForTest(mylog::Sink sink, mylog::Clock clock);

// The first argument of a call; it carries the call's location.
struct FirstArg {
  template <typename T>
  FirstArg(const T& v,  // NOLINT: implicit so that calls read like plain function calls
           SourceLocation w = SourceLocation::current())
      : value(log::AsValue(v)), where(w) {}
  text::Value value;
  SourceLocation where;
};

namespace detail {
void Write(int level, const std::vector<text::Value>& args, const SourceLocation& where);
}  // namespace detail

// Print-style joining of the arguments at level 0 / 2 / 3.
template <typename... Ts>
void Error(FirstArg first, const Ts&... args) {
  detail::Write(0, {first.value, log::AsValue(args)...}, first.where);
}
template <typename... Ts>
void Info(FirstArg first, const Ts&... args) {
  detail::Write(2, {first.value, log::AsValue(args)...}, first.where);
}
template <typename... Ts>
void Debug(FirstArg first, const Ts&... args) {
  detail::Write(3, {first.value, log::AsValue(args)...}, first.where);
}

}  // namespace varnholt::logs

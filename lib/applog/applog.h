// applog: the shared structured logger of the handlers. Development layout on standard error
// with the time as "YYYY-MM-DD HH:MM:SS.mmm", every level written, stack traces from error up.
// The caller annotation is the code that called the applog operation.
//
// Ready before main runs, independent of the configured mode. Thread safe.
//
//   applog::Info("openid ", openid, " ok");       // print-style joining
//   applog::Warn("err", err);                     // "err<error text>"
//   applog::Infof("order %v paid", order_id);     // template formatting
//   applog::Debugf("100% literal");               // no values: template unchanged
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/source_location.h"
#include "platform/log/logger.h"
#include "platform/log/values.h"
#include "platform/text/value.h"

namespace varnholt::applog {

// The package logger (created on first use, which happens before main through this
// library's own static initialisation).
log::Logger& Logger();
// The options applog's logger is built from.
log::Options MakeOptions();

namespace detail {
void Write(log::Level level, std::string_view msg, const SourceLocation& where);
void WriteJoined(log::Level level, const std::vector<text::Value>& values,
                 const SourceLocation& where);
void WriteFormatted(log::Level level, std::string_view tmpl, const std::vector<text::Value>& values,
                    const SourceLocation& where);
}  // namespace detail

// A message template that remembers where it was written.
struct Template {
  Template(const char* t, SourceLocation w = SourceLocation::current())  // NOLINT
      : text(t), where(w) {}
  Template(std::string_view t,  // NOLINT
           SourceLocation w = SourceLocation::current())
      : text(t), where(w) {}
  Template(const std::string& t,  // NOLINT
           SourceLocation w = SourceLocation::current())
      : text(t), where(w) {}
  std::string_view text;
  SourceLocation where;
};

// The first value of a print-style call; it carries the call's location.
struct FirstValue {
  template <typename T>
  FirstValue(const T& v,  // NOLINT: implicit so that calls read like plain function calls
             SourceLocation w = SourceLocation::current())
      : value(log::AsValue(v)), where(w) {}
  text::Value value;
  SourceLocation where;
};

template <typename... Ts>
void Info(FirstValue first, const Ts&... values) {
  detail::WriteJoined(log::Level::kInfo, {first.value, log::AsValue(values)...}, first.where);
}
template <typename... Ts>
void Warn(FirstValue first, const Ts&... values) {
  detail::WriteJoined(log::Level::kWarn, {first.value, log::AsValue(values)...}, first.where);
}

template <typename... Ts>
void Infof(Template tmpl, const Ts&... values) {
  detail::WriteFormatted(log::Level::kInfo, tmpl.text, {log::AsValue(values)...}, tmpl.where);
}
template <typename... Ts>
void Debugf(Template tmpl, const Ts&... values) {
  detail::WriteFormatted(log::Level::kDebug, tmpl.text, {log::AsValue(values)...}, tmpl.where);
}

}  // namespace varnholt::applog

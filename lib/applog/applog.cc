/*
 * Builds the one logger shared by the handlers and turns joined or formatted values into a single
 * message for it, passing the caller's location along.
 */
#include "lib/applog/applog.h"

namespace varnholt::applog {

log::Options MakeOptions() {
  log::Options o = log::Logger::DevelopmentPreset();
  o.time_form = log::Options::TimeForm::kDateTimeMillis;
  o.stacktrace_level = log::Level::kError;
  return o;
}

log::Logger& Logger() {
  // A function-local static is built by whichever call comes first, so another file's static
  // initialiser can log before kCreatedAtStart is set.
  static log::Logger logger(MakeOptions());
  return logger;
}

namespace {
// Exists before main, as the handlers expect.
[[maybe_unused]] const log::Logger& kCreatedAtStart = Logger();
}  // namespace

namespace detail {

void Write(log::Level level, std::string_view msg, const SourceLocation& where) {
  Logger().Log(level, msg, {}, where);
}

void WriteJoined(log::Level level, const std::vector<text::Value>& values,
                 const SourceLocation& where) {
  Write(level, text::Join(values), where);
}

void WriteFormatted(log::Level level, std::string_view tmpl, const std::vector<text::Value>& values,
                    const SourceLocation& where) {
  Write(level, text::Format(tmpl, values), where);
}

}  // namespace detail
}  // namespace varnholt::applog

// The plain line log on standard error: "YYYY/MM/DD HH:MM:SS message", local time, a line
// break added unless the message already ends with one; control characters inside the message
// (other line breaks, ESC, ...) are escaped (text::AppendControlEscaped), so a value never
// starts a line of its own. Each line is written whole in one
// write and lines never mix. Ready before main runs; thread safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.h"
#include "platform/log/values.h"
#include "platform/text/value.h"

namespace varnholt::log {

// Writes one line.
void Plain(std::string_view msg);

// Template formatting (text::Format) of `tmpl` with `values`, then Plain. With no values
// the template is used unchanged.
void PlainfValues(std::string_view tmpl, const std::vector<text::Value>& values);
template <typename... Ts>
void Plainf(std::string_view tmpl, const Ts&... values) {
  PlainfValues(tmpl, std::vector<text::Value>{AsValue(values)...});
}

// Tests only: where the plain lines go and the clock (empty = standard error and the system
// clock). Returns the previous settings so a test can restore them.
struct PlainOutput {
  Sink sink;
  Clock clock;
};
PlainOutput SetPlainOutput(PlainOutput output);

// The line prefix for `t`: "YYYY/MM/DD HH:MM:SS " in local time.
std::string PlainPrefix(std::chrono::system_clock::time_point t);
// "YYYY/MM/DD HH:MM:SS" in local time for whole seconds since the epoch (shared with the stdout
// line logger, whose lines start the same way).
std::string SlashDateTime(time_t secs);

}  // namespace varnholt::log

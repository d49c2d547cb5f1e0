/*
 * Builds timestamped single lines and hands each to the configured sink, or to the shared output
 * queue for standard error when no sink is set. Template calls end in Plain, which holds one mutex
 * while it reads the clock, builds the line and delivers it. SetPlainOutput takes the same mutex,
 * so a swap falls between lines.
 */
#include "platform/log/plainlog.h"

#include <unistd.h>

#include <ctime>

#include "platform/base/mutex.h"
#include "platform/log/output.h"
#include "platform/text/escape.h"
#include "platform/text/timefmt.h"

namespace varnholt::log {
namespace {

struct PlainState {
  Mutex mu;  // one line at a time
  PlainOutput output GUARDED_BY(mu);
};

// Built on first use, so code that logs during static initialization finds it ready.
PlainState& State() {
  static PlainState state;
  return state;
}

}  // namespace

std::string SlashDateTime(time_t secs) {
  return text::FormatTime(text::LocalCivil(secs), "%Y/%m/%d %H:%M:%S");
}

std::string PlainPrefix(std::chrono::system_clock::time_point t) {
  std::string out = SlashDateTime(std::chrono::system_clock::to_time_t(t));
  out.push_back(' ');
  return out;
}

void Plain(std::string_view msg) {
  PlainState& s = State();
  MutexLock lock(s.mu);
  auto now = s.output.clock ? s.output.clock() : std::chrono::system_clock::now();
  std::string line = PlainPrefix(now);
  // The message's own final line break ends the line; any other one would start a new one.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  text::AppendControlEscaped(line, msg);
  line.push_back('\n');
  if (s.output.sink) {
    s.output.sink(line);
  } else {
    Emit(STDERR_FILENO, line);
  }
}

void PlainfValues(std::string_view tmpl, const std::vector<text::Value>& values) {
  Plain(text::Format(tmpl, values));
}

PlainOutput SetPlainOutput(PlainOutput output) {
  PlainState& s = State();
  MutexLock lock(s.mu);
  // After the swap the parameter holds the previous settings.
  std::swap(s.output, output);
  return output;
}

}  // namespace varnholt::log

#include "platform/log/plainlog.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "platform/text/escape.h"

namespace varnholt::log {
namespace {

struct PlainState {
  std::mutex mu;  // one line at a time
  PlainOutput output;
};

PlainState& State() {
  static PlainState state;
  return state;
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string SlashDateTime(time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = std::to_string(tm.tm_year + 1900);
  if (out.size() < 4) out.insert(0, 4 - out.size(), '0');
  out.push_back('/');
  AppendTwo(out, tm.tm_mon + 1);
  out.push_back('/');
  AppendTwo(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwo(out, tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, tm.tm_min);
  out.push_back(':');
  AppendTwo(out, tm.tm_sec);
  return out;
}

std::string PlainPrefix(std::chrono::system_clock::time_point t) {
  std::string out = SlashDateTime(std::chrono::system_clock::to_time_t(t));
  out.push_back(' ');
  return out;
}

void Plain(std::string_view msg) {
  PlainState& s = State();
  std::lock_guard lock(s.mu);
  auto now = s.output.clock ? s.output.clock() : std::chrono::system_clock::now();
  std::string line = PlainPrefix(now);
  // The message's own final line break ends the line; any other one would start a new one.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  text::AppendControlEscaped(line, msg);
  line.push_back('\n');
  if (s.output.sink) {
    s.output.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void PlainfValues(std::string_view tmpl, const std::vector<text::Value>& values) {
  Plain(text::Format(tmpl, values));
}

PlainOutput SetPlainOutput(PlainOutput output) {
  PlainState& s = State();
  std::lock_guard lock(s.mu);
  std::swap(s.output, output);
  return output;
}

}  // namespace varnholt::log

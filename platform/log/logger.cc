/*
 * Builds each log entry complete in memory and hands it over in one piece, as a JSON line or as
 * tab-separated text. The public log calls meet in Write, which filters by level, reads the clock,
 * asks the sampler, formats, and then passes the entry to the sink or to stderr. The append
 * helpers all extend the same string. One mutex covers the clock call and the hand-over but not
 * the formatting between them. A fatal entry ends the process once output has been flushed.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/log/json_escape.h"
#include "platform/log/output.h"
#include "platform/log/sampler.h"
#include "platform/log/stacktrace.h"
#include "platform/text/escape.h"
#include "platform/text/timefmt.h"

namespace varnholt::log {
namespace {

void AppendFixedFloat(std::string& out, double v) {
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // and fixed rules out an exponent. The callers pass 64-bit nanosecond counts divided by 1e9, so
  // values stay below 1e10 and fit 64 bytes; an arbitrary double could need over 300.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, const Options& o, std::chrono::system_clock::time_point t) {
  switch (o.time_form) {
    case Options::TimeForm::kEpochSeconds: {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
      // At about 1.7e9 seconds neighbouring doubles lie some 0.24 µs apart, so the last nanosecond
      // digits of the clock are lost here.
      AppendFixedFloat(out, static_cast<double>(ns.count()) / 1e9);
      return;
    }
    case Options::TimeForm::kDateTimeMillis:
      text::AppendTime(out, text::LocalCivil(t), "%Y-%m-%d %H:%M:%S.%L");
      return;
    case Options::TimeForm::kIso8601: {
      text::CivilTime c = text::LocalCivil(t);
      text::AppendTime(out, c, "%Y-%m-%dT%H:%M:%S.%L");
      long off = c.utc_offset;
      if (off == 0) {
        out.push_back('Z');
        return;
      }
      // The sign goes first and the offset is made positive, because / and % on a negative value
      // would give a negative hour and minute. An offset of -12600 seconds becomes '-', then 3
      // hours and 30 minutes.
      out.push_back(off < 0 ? '-' : '+');
      if (off < 0) off = -off;
      text::CivilTime zone;
      zone.hour = static_cast<int>(off / 3600);
      zone.minute = static_cast<int>(off % 3600 / 60);
      text::AppendTime(out, zone, "%H%M");
      return;
    }
  }
}

void AppendFieldValue(std::string& out, const Options& o, const LogField& f) {
  switch (f.kind) {
    case LogField::Kind::kString:
      AppendLogJsonString(out, f.str);
      return;
    case LogField::Kind::kInt:
      out += std::to_string(f.num);
      return;
    case LogField::Kind::kDuration:
      if (o.duration_as_seconds) {
        // 1'500'000'000 ns comes out as the bare number 1.5; the other branch writes the quoted
        // string "1.5s".
        AppendFixedFloat(out, static_cast<double>(f.dur.count()) / 1e9);
      } else {
        AppendLogJsonString(out, DurationText(f.dur));
      }
      return;
  }
}

// Appends `"k":v` pairs; the text layout spaces them as `{"k": v, "k2": v2}`.
void AppendFields(std::string& out, const Options& o, const std::vector<LogField>& fields,
                  bool spaced, bool leading_comma) {
  // JSON entries pass leading_comma because the pairs follow "msg"; the text layout has just
  // opened its brace, so its first pair takes no separator.
  bool first = !leading_comma;
  for (const LogField& f : fields) {
    if (!first) out += spaced ? ", " : ",";
    first = false;
    AppendLogJsonString(out, f.key);
    out += spaced ? ": " : ":";
    AppendFieldValue(out, o, f);
  }
}

// A multi-line record: its LF and CRLF breaks stay, every other control character is escaped.
void AppendKeepingBreaks(std::string& out, std::string_view msg) {
  while (!msg.empty()) {
    size_t lf = msg.find('\n');
    std::string_view line = msg.substr(0, lf);
    // Only a CR directly before the LF belongs to the break. In "a\r\nb\rc" the first CR is kept
    // with its LF, while the second stays inside the line and is escaped.
    bool crlf = lf != std::string_view::npos && !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    text::AppendControlEscaped(out, line);
    if (lf == std::string_view::npos) break;
    out += crlf ? "\r\n" : "\n";
    msg.remove_prefix(lf + 1);
  }
}

}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated, and any other error drops what remains.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string CallerAnnotation(const SourceLocation& where) {
  std::string_view path = where.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  std::string out(path);
  out.push_back(':');
  out += std::to_string(where.line());
  return out;
}

std::string_view LevelName(Level level, bool upper_case) {
  switch (level) {
    case Level::kDebug:
      return upper_case ? "DEBUG" : "debug";
    case Level::kInfo:
      return upper_case ? "INFO" : "info";
    case Level::kWarn:
      return upper_case ? "WARN" : "warn";
    case Level::kError:
      return upper_case ? "ERROR" : "error";
    case Level::kFatal:
      return upper_case ? "FATAL" : "fatal";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new level is not handled above.
  return upper_case ? "UNKNOWN" : "unknown";
}

namespace {
// The fraction of v / 10^prec without trailing zeros, e.g. (1500, 3) -> ".5"; returns the
// integer part in *whole.
std::string Frac(uint64_t v, int prec, uint64_t* whole) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, and zeros are skipped until the first nonzero one. For
  // (1'050'000, 6) four zeros are dropped, then 5 and 0 are put in front, giving ".05" with 1 left
  // as the whole part.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *whole = v;
  return print ? "." + digits : "";
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    int prec;
    std::string unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    std::string frac = Frac(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t secs;
    std::string frac = Frac(u, 9, &secs);
    // Larger units are prepended only when nonzero, but the smaller ones then stay: 3'661.5 s
    // gives "1h1m1.5s" and 3'600 s gives "1h0m0s". Hours are not split into days.
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// After construction only the sink and clock change, and only under out_mu, so Write may read the
// other options without the lock.
struct Logger::Impl {
  Options options;
  Sampler sampler;
  std::mutex out_mu;  // serialises writes so entries never interleave
};

Logger::Logger(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
Logger::~Logger() = default;

Options Logger::DevelopmentPreset() {
  Options o;
  o.encoding = Options::Encoding::kText;
  o.time_form = Options::TimeForm::kIso8601;
  o.min_level = Level::kDebug;
  o.stacktrace_level = Level::kWarn;
  o.upper_case_levels = true;
  o.duration_as_seconds = false;
  o.sampling = false;
  return o;
}

Options Logger::ProductionPreset() {
  Options o;
  o.encoding = Options::Encoding::kJson;
  o.time_form = Options::TimeForm::kEpochSeconds;
  o.min_level = Level::kInfo;
  o.stacktrace_level = Level::kError;
  o.upper_case_levels = false;
  o.duration_as_seconds = true;
  o.sampling = true;
  return o;
}

const Options& Logger::options() const { return impl_->options; }

void Logger::SetOutputForTest(Sink sink, Clock clock) {
  std::lock_guard lock(impl_->out_mu);
  impl_->options.sink = std::move(sink);
  impl_->options.clock = std::move(clock);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<LogField>& fields,
                 SourceLocation where) {
  Write(level, msg, fields, where, true, false);
}

void Logger::LogWithoutStack(Level level, std::string_view msg, const std::vector<LogField>& fields,
                             SourceLocation where) {
  Write(level, msg, fields, where, false, true);
}

void Logger::Write(Level level, std::string_view msg, const std::vector<LogField>& fields,
                   const SourceLocation& where, bool with_stack, bool keep_breaks) {
  const Options& o = impl_->options;
  // Fatal passes whatever the minimum level, since the call must still end the process. Entries
  // dropped here never reach the sampler.
  if (level < o.min_level && level != Level::kFatal) return;
  std::chrono::system_clock::time_point now;
  {
    // The lock is released before formatting so threads can format in parallel; entries may
    // therefore be written slightly out of timestamp order. A clock or sink that logs to this same
    // logger would deadlock, as the mutex is not recursive.
    std::lock_guard lock(impl_->out_mu);
    now = o.clock ? o.clock() : std::chrono::system_clock::now();
  }
  bool write = !o.sampling || impl_->sampler.Admit(level, msg, now);
  if (write) {
    std::string entry;
    entry.reserve(128 + msg.size());
    // Taken only after level and sampling have let the entry through, so dropped entries do not
    // pay for a stack walk.
    std::string stack = with_stack && level >= o.stacktrace_level ? Stacktrace() : std::string();
    if (o.encoding == Options::Encoding::kJson) {
      entry += "{\"level\":\"";
      entry += LevelName(level, o.upper_case_levels);
      entry += "\",\"ts\":";
      // Epoch seconds are a JSON number; the other time forms are text and need quotes.
      if (o.time_form == Options::TimeForm::kEpochSeconds) {
        AppendTime(entry, o, now);
      } else {
        entry.push_back('"');
        AppendTime(entry, o, now);
        entry.push_back('"');
      }
      entry += ",\"caller\":";
      AppendLogJsonString(entry, CallerAnnotation(where));
      entry += ",\"msg\":";
      AppendLogJsonString(entry, msg);
      AppendFields(entry, o, fields, false, true);
      if (!stack.empty()) {
        entry += ",\"stacktrace\":";
        AppendLogJsonString(entry, stack);
      }
      entry += "}\n";
    } else {
      AppendTime(entry, o, now);
      entry.push_back('\t');
      entry += LevelName(level, o.upper_case_levels);
      entry.push_back('\t');
      entry += CallerAnnotation(where);
      entry.push_back('\t');
      // Matters only in the text encoding: a JSON entry escapes line breaks either way and stays
      // on one line.
      if (keep_breaks) {
        AppendKeepingBreaks(entry, msg);
      } else {
        text::AppendControlEscaped(entry, msg);
      }
      if (!fields.empty()) {
        entry += "\t{";
        AppendFields(entry, o, fields, true, false);
        entry.push_back('}');
      }
      if (!stack.empty()) {
        entry.push_back('\n');
        entry += stack;
      }
      entry.push_back('\n');
    }
    std::lock_guard lock(impl_->out_mu);
    if (o.sink) {
      o.sink(entry);
    } else if (level == Level::kFatal) {
      EmitAlways(STDERR_FILENO, entry);
    } else {
      Emit(STDERR_FILENO, entry);
    }
  }
  // Stands outside the write branch so that a fatal entry the sampler rejects still ends the
  // process.
  if (level == Level::kFatal) {
    // Quick exit: other threads may still be serving, so no destructors run under them;
    // whatever is queued or sits in stdio buffers is still handed out first.
    (void)FlushOutput();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Logger::Fatal(std::string_view msg, const std::vector<LogField>& fields,
                   SourceLocation where) {
  Log(Level::kFatal, msg, fields, where);
  // Log does not return for kFatal; exiting here as well keeps Fatal from returning without
  // relying on that.
  std::_Exit(1);
}

}  // namespace varnholt::log

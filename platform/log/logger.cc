#include "platform/log/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/text/escape.h"

namespace varnholt::log {
namespace {

constexpr int kSampleFirst = 100;
constexpr int kSampleThereafter = 100;
constexpr std::chrono::seconds kSampleTick{1};
// Past this many distinct (level, message) keys, expired counters are dropped so varying
// messages cannot grow the table without bound.
constexpr size_t kSamplePruneAt = 4096;

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendPadded(std::string& out, long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

struct LocalParts {
  std::tm tm{};
  int64_t nanos = 0;  // within the second
};

LocalParts Local(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalParts p;
  time_t tt = static_cast<time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.nanos = frac;
  return p;
}

// "2006-01-02" + sep + "15:04:05.000"
void AppendDateTimeMillis(std::string& out, const LocalParts& p, char sep) {
  AppendPadded(out, p.tm.tm_year + 1900, 4);
  out.push_back('-');
  AppendTwo(out, p.tm.tm_mon + 1);
  out.push_back('-');
  AppendTwo(out, p.tm.tm_mday);
  out.push_back(sep);
  AppendTwo(out, p.tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, p.tm.tm_min);
  out.push_back(':');
  AppendTwo(out, p.tm.tm_sec);
  out.push_back('.');
  AppendPadded(out, static_cast<long>(p.nanos / 1'000'000), 3);
}

void AppendFixedFloat(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, const Options& o, std::chrono::system_clock::time_point t) {
  switch (o.time_form) {
    case Options::TimeForm::kEpochSeconds: {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
      AppendFixedFloat(out, static_cast<double>(ns.count()) / 1e9);
      return;
    }
    case Options::TimeForm::kDateTimeMillis:
      AppendDateTimeMillis(out, Local(t), ' ');
      return;
    case Options::TimeForm::kIso8601: {
      LocalParts p = Local(t);
      AppendDateTimeMillis(out, p, 'T');
      long off = p.tm.tm_gmtoff;
      if (off == 0) {
        out.push_back('Z');
        return;
      }
      out.push_back(off < 0 ? '-' : '+');
      if (off < 0) off = -off;
      AppendTwo(out, static_cast<int>(off / 3600));
      AppendTwo(out, static_cast<int>(off % 3600 / 60));
      return;
    }
  }
}

// JSON string body: quotes, backslash and control characters (C0, DEL, C1) escaped; invalid UTF-8
// bytes become U+FFFD so every line stays valid JSON.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) n = 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = ok ? (c & (0x7F >> n)) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok && cp <= 0x9F) {
      // A C1 control: valid JSON as it is, but a terminal showing the line would obey it.
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xF]);
      i += n;
    } else if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonEscaped(out, s);
  out.push_back('"');
}

void AppendFieldValue(std::string& out, const Options& o, const LogField& f) {
  switch (f.kind) {
    case LogField::Kind::kString:
      AppendJsonString(out, f.str);
      return;
    case LogField::Kind::kInt:
      out += std::to_string(f.num);
      return;
    case LogField::Kind::kDuration:
      if (o.duration_as_seconds) {
        AppendFixedFloat(out, static_cast<double>(f.dur.count()) / 1e9);
      } else {
        AppendJsonString(out, DurationText(f.dur));
      }
      return;
  }
}

// Appends `"k":v` pairs; the text layout spaces them as `{"k": v, "k2": v2}`.
void AppendFields(std::string& out, const Options& o, const std::vector<LogField>& fields,
                  bool spaced, bool leading_comma) {
  bool first = !leading_comma;
  for (const LogField& f : fields) {
    if (!first) out += spaced ? ", " : ",";
    first = false;
    AppendJsonString(out, f.key);
    out += spaced ? ": " : ":";
    AppendFieldValue(out, o, f);
  }
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return mangled;
  std::string out(d);
  std::free(d);  // allocated by the demangler with malloc
  return out;
}

// One frame per entry: the function on one line, the module and offset on the next after a
// tab. Frames of the logger itself are left out. Names need the program linked with
// -rdynamic; otherwise frames show as "???" with their module offset.
std::string Stacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string_view sym = symbols[i];
    std::string module(sym), func = "???", where;
    size_t open = sym.find('(');
    size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      module = sym.substr(0, open);
      size_t name_end = plus != std::string_view::npos && plus < close ? plus : close;
      std::string mangled(sym.substr(open + 1, name_end - open - 1));
      if (!mangled.empty()) func = Demangle(mangled.c_str());
      where = std::string(sym.substr(name_end, close - name_end));
    }
    if (func.find("varnholt::log::") != std::string::npos) continue;
    if (!out.empty()) out.push_back('\n');
    out += func;
    out += "\n\t";
    out += module;
    out += where;
  }
  std::free(symbols);  // one malloc'd block, as backtrace_symbols documents
  return out;
}

// A multi-line record: its LF and CRLF breaks stay, every other control character is escaped.
void AppendKeepingBreaks(std::string& out, std::string_view msg) {
  while (!msg.empty()) {
    size_t lf = msg.find('\n');
    std::string_view line = msg.substr(0, lf);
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
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string CallerAnnotation(const std::source_location& where) {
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
  return upper_case ? "UNKNOWN" : "unknown";
}

namespace {
// The fraction of v / 10^prec without trailing zeros, e.g. (1500, 3) -> ".5"; returns the
// integer part in *whole.
std::string Frac(uint64_t v, int prec, uint64_t* whole) {
  std::string digits;
  bool print = false;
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

struct Logger::Impl {
  Options options;
  std::mutex sample_mu;
  struct Counter {
    std::chrono::system_clock::time_point reset_at;
    uint64_t count = 0;
  };
  std::unordered_map<std::string, Counter> counters;
  std::mutex out_mu;  // serialises writes so entries never interleave

  // First 100 per tick and (level, message), then every 100th.
  bool Sampled(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(sample_mu);
    std::string key;
    key.reserve(msg.size() + 1);
    key.push_back(static_cast<char>('0' + static_cast<int>(level)));
    key.append(msg);
    if (counters.size() >= kSamplePruneAt && counters.find(key) == counters.end()) {
      std::erase_if(counters, [&](const auto& kv) { return now >= kv.second.reset_at; });
    }
    Counter& c = counters[key];
    if (c.count == 0 || now >= c.reset_at) {
      c.reset_at = now + kSampleTick;
      c.count = 0;
    }
    uint64_t n = ++c.count;
    if (n <= kSampleFirst) return true;
    return (n - kSampleFirst) % kSampleThereafter == 0;
  }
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
                 std::source_location where) {
  Write(level, msg, fields, where, true, false);
}

void Logger::LogWithoutStack(Level level, std::string_view msg, const std::vector<LogField>& fields,
                             std::source_location where) {
  Write(level, msg, fields, where, false, true);
}

void Logger::Write(Level level, std::string_view msg, const std::vector<LogField>& fields,
                   const std::source_location& where, bool with_stack, bool keep_breaks) {
  const Options& o = impl_->options;
  if (level < o.min_level && level != Level::kFatal) return;
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(impl_->out_mu);
    now = o.clock ? o.clock() : std::chrono::system_clock::now();
  }
  bool write = !o.sampling || impl_->Sampled(level, msg, now);
  if (write) {
    std::string entry;
    entry.reserve(128 + msg.size());
    std::string stack = with_stack && level >= o.stacktrace_level ? Stacktrace() : std::string();
    if (o.encoding == Options::Encoding::kJson) {
      entry += "{\"level\":\"";
      entry += LevelName(level, o.upper_case_levels);
      entry += "\",\"ts\":";
      if (o.time_form == Options::TimeForm::kEpochSeconds) {
        AppendTime(entry, o, now);
      } else {
        entry.push_back('"');
        AppendTime(entry, o, now);
        entry.push_back('"');
      }
      entry += ",\"caller\":";
      AppendJsonString(entry, CallerAnnotation(where));
      entry += ",\"msg\":";
      AppendJsonString(entry, msg);
      AppendFields(entry, o, fields, false, true);
      if (!stack.empty()) {
        entry += ",\"stacktrace\":";
        AppendJsonString(entry, stack);
      }
      entry += "}\n";
    } else {
      AppendTime(entry, o, now);
      entry.push_back('\t');
      entry += LevelName(level, o.upper_case_levels);
      entry.push_back('\t');
      entry += CallerAnnotation(where);
      entry.push_back('\t');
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
    } else {
      WriteAll(STDERR_FILENO, entry);
    }
  }
  if (level == Level::kFatal) {
    // Quick exit: other threads may still be serving, so no destructors run under them;
    // whatever sits in stdio buffers is still handed out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Logger::Fatal(std::string_view msg, const std::vector<LogField>& fields,
                   std::source_location where) {
  Log(Level::kFatal, msg, fields, where);
  std::_Exit(1);
}

}  // namespace varnholt::log

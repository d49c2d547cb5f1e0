/*
 * Turns a log call into one finished text line and hands it to a sink or to standard output. The
 * header's templates pack the arguments and the call's location, detail::Write drops levels that
 * are too high and joins the values, and mylog::write adds time, level and caller. The caller's
 * name is worked out from the file path and the compiler's signature text. All of this goes
 * through one shared instance without a lock, so its output may be swapped only while nothing
 * logs.
 */
#include "lib/logs/logs.h"

#include "platform/log/plainlog.h"

#include <unistd.h>

#include <ctime>

#include "platform/log/output.h"
#include "platform/text/escape.h"

namespace varnholt::logs {
namespace {

// The source tree's root, from this file's own path, so that a caller's file can be turned
// into its package path.
std::string_view SourceRoot() {
  // Must equal this file's path below the root. "/src/lib/logs/logs.cc" gives the root "/src/"; if
  // the file moves without this text, the root is empty and callers' paths are no longer
  // shortened.
  static constexpr std::string_view kSelf = "lib/logs/logs.cc";
  std::string_view here = SourceLocation::current().file_name();
  if (here.size() >= kSelf.size() && here.substr(here.size() - kSelf.size()) == kSelf) {
    return here.substr(0, here.size() - kSelf.size());
  }
  return {};
}

// Counts nesting so that inner brackets do not end the outer ones: "Box<Pair<int>>::Get" becomes
// "Box::Get".
std::string RemoveTemplateArgs(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

// The function's qualified name from the compiler's pretty signature, without return type,
// parameters and template arguments; a lambda is named after the function it is in.
std::string FunctionPart(std::string_view pretty) {
  // GCC appends the template bindings here; they go first because they may hold blanks and
  // parentheses that would mislead the scans below.
  if (size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  // The parameter list: the first '(' outside template brackets, skipping "operator()".
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && pretty.substr(i, 2) == "()") {
        // Together with the loop's own step this passes both characters of "()", so the next
        // parenthesis is the one that opens the parameters.
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  // Looked up in the whole signature, because head is cut at the enclosing function's parameters
  // and no longer holds the lambda part.
  bool in_lambda = pretty.find("<lambda") != std::string_view::npos;
  std::string_view head = pretty.substr(0, paren);
  // The name starts after the last blank outside template brackets (the return type ends
  // there).
  depth = 0;
  size_t start = 0;
  // Scanning backwards swaps the brackets' roles: '>' opens and '<' closes. In "std::map<int, int>
  // ns::Foo::Bar" the blank inside the brackets is found only if the later one is missing; a
  // constructor has no return type and keeps start 0.
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  std::string name = RemoveTemplateArgs(head.substr(start));
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t next = name.find("::", pos);
    parts.push_back(name.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  // Namespaces (lower-case by convention, or anonymous) are said by the package path.
  size_t first = 0;
  // The last part is never skipped, so a lower-case function keeps its name.
  // "varnholt::data::AppStore::Verify" becomes "AppStore.Verify", but a lower-case class is
  // dropped like a namespace: "varnholt::logs::mylog::write" becomes "write".
  while (first + 1 < parts.size() && (parts[first].empty() || parts[first][0] == '{' ||
                                      (parts[first][0] >= 'a' && parts[first][0] <= 'z'))) {
    ++first;
  }
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out += parts[i];
  }
  if (in_lambda) out += ".func1";
  return out.empty() ? "???" : out;
}

mylog& Instance() {
  static mylog instance(2, "", false);
  return instance;
}

}  // namespace

std::string getLevelString(int level) {
  switch (level) {
    case 0:
      return "ERR";
    case 1:
      return "WRN";
    case 2:
      return "INF";
    case 3:
      return "DBG";
    case 4:
      return "TRC";
    default:
      return "unknown";
  }
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
  // microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::string out = log::SlashDateTime(static_cast<time_t>(secs));
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Zeros are padded in front before the trailing ones are trimmed, or the value would shift:
    // 1500 microseconds is "001500", then "0015". The trimming ends because frac is not zero.
    digits.insert(0, 6 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  return out;
}

std::string QualifiedFunction(const SourceLocation& where) {
  std::string_view file = where.file_name();
  std::string_view root = SourceRoot();
  if (!root.empty() && file.substr(0, root.size()) == root) file.remove_prefix(root.size());
  size_t slash = file.rfind('/');
  std::string pkg = "varnholt";
  // A file directly in the root has no slash left and is reported as plain "varnholt".
  if (slash != std::string_view::npos) {
    std::string_view dir = file.substr(0, slash);
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    if (!dir.empty()) {
      pkg.push_back('/');
      pkg += dir;
    }
  }
  return pkg + "." + FunctionPart(where.function_name());
}

mylog::mylog(int level, std::string prefix, bool save_file, Sink sink, Clock clock)
    : level_(level),
      prefix_(std::move(prefix)),
      save_file_(save_file),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

void mylog::write(int level, std::string_view msg, const SourceLocation& where) const {
  if (level > level_) return;
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  // Declared outside the branch because msg becomes a view into it and is read again when the line
  // is formatted.
  std::string escaped;
  if (text::HasControls(msg)) {
    escaped = text::EscapeControls(msg);
    msg = escaped;
  }
  std::string line = text::Format(
      "%s%-26s [%s] %s(%d): %s\n",
      {prefix_, TimeText(now), getLevelString(level), QualifiedFunction(where), where.line(), msg});
  if (sink_) {
    sink_(line);
  } else {
    log::Emit(STDOUT_FILENO, line);
  }
}

const mylog& Std() { return Instance(); }

void SetOutputForTest(mylog::Sink sink, mylog::Clock clock) {
  mylog& m = Instance();
  // Replaces the whole instance in place, keeping only its level, so references from Std() stay
  // valid.
  m = mylog(m.level(), "", false, std::move(sink), std::move(clock));
}

namespace detail {
void Write(int level, const std::vector<text::Value>& args, const SourceLocation& where) {
  const mylog& m = Instance();
  // Checked before joining so that a dropped call builds no text; write() repeats the test for
  // those who call it directly.
  if (level > m.level()) return;
  m.write(level, text::Join(args), where);
}
}  // namespace detail

}  // namespace varnholt::logs

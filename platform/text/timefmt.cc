/*
 * Breaks an instant into calendar fields and prints them through a small layout language. A
 * time_point is first split into whole seconds and nanoseconds; the C library converts the
 * seconds, and the nanoseconds are put back afterwards because std::tm has no room for them.
 * AppendTime then reads only the finished CivilTime, so printing never consults the time zone.
 */
#include "platform/text/timefmt.h"

namespace varnholt::text {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Width is a minimum: 7 at width 3 becomes "007", while 12345 at width 4 keeps its five digits.
void AppendPadded(std::string& out, long v, size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// std::tm counts years from 1900 and months from 0, hence the two corrections.
CivilTime FromTm(const std::tm& tm, int64_t nanos) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  c.nanos = nanos;
  c.utc_offset = tm.tm_gmtoff;
  return c;
}

// Whole seconds rounded down and the nanoseconds past them.
std::pair<std::time_t, int64_t> Split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a step down: -1.5 s splits into
  // -1 and -500,000,000, which becomes -2 and 500,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), frac};
}

}  // namespace

CivilTime LocalCivil(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FromTm(tm, 0);
}

CivilTime UtcCivil(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return FromTm(tm, 0);
}

CivilTime LocalCivil(std::chrono::system_clock::time_point t) {
  auto [secs, nanos] = Split(t);
  CivilTime c = LocalCivil(secs);
  c.nanos = nanos;
  return c;
}

CivilTime UtcCivil(std::chrono::system_clock::time_point t) {
  auto [secs, nanos] = Split(t);
  CivilTime c = UtcCivil(secs);
  c.nanos = nanos;
  return c;
}

void AppendTime(std::string& out, const CivilTime& t, std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    // A percent sign that ends the layout has no directive after it and is copied.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        AppendPadded(out, t.year, 4);
        break;
      case 'm':
        AppendPadded(out, t.month, 2);
        break;
      case 'd':
        AppendPadded(out, t.day, 2);
        break;
      case 'H':
        AppendPadded(out, t.hour, 2);
        break;
      case 'M':
        AppendPadded(out, t.minute, 2);
        break;
      case 'S':
        AppendPadded(out, t.second, 2);
        break;
      case 'L':
        // Cut, not rounded: 7,999,999 ns prints as "007", so 999 never rolls over into the next
        // second.
        AppendPadded(out, static_cast<long>(t.nanos / 1'000'000), 3);
        break;
      case 'a':
        // The double remainder keeps the index inside the table even for a negative value: -1
        // gives 6, "Sat".
        out += kDays[((t.weekday % 7) + 7) % 7];
        break;
      case 'b':
        out += kMonths[((t.month - 1) % 12 + 12) % 12];
        break;
      default:
        out.push_back(layout[i]);
        break;
    }
  }
}

std::string FormatTime(const CivilTime& t, std::string_view layout) {
  std::string out;
  AppendTime(out, t, layout);
  return out;
}

}  // namespace varnholt::text

// Wall-clock times in the fixed layouts that log lines, headers and identifiers show. Unlike
// strftime the output never depends on the locale, and milliseconds are one directive.
//
// Pure functions apart from reading the time zone; thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace varnholt::text {

// One instant broken into calendar fields.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;      // 0 = Sunday
  int64_t nanos = 0;    // within the second, 0-999999999
  long utc_offset = 0;  // seconds east of UTC
};

// The instant in the local zone or in UTC; a time before the epoch still has nanos >= 0.
CivilTime LocalCivil(std::chrono::system_clock::time_point t);
CivilTime UtcCivil(std::chrono::system_clock::time_point t);
CivilTime LocalCivil(std::time_t secs);
CivilTime UtcCivil(std::time_t secs);

// Appends t in `layout`: %Y year (at least four digits), %m %d %H %M %S two digits, %L
// milliseconds (three digits), %a weekday and %b month as English abbreviations, %% a percent
// sign. Every other byte is copied.
void AppendTime(std::string& out, const CivilTime& t, std::string_view layout);
std::string FormatTime(const CivilTime& t, std::string_view layout);

}  // namespace varnholt::text

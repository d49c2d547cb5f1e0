// Number and duration spellings of configuration values, apart from the YAML reading.
//
// Pure functions; thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::config {

// Signed integer whose base follows its prefix: 0x/0X sixteen, 0o/0O or a leading 0 eight,
// 0b/0B two, else ten. Optional leading sign. nullopt on any other text or on overflow.
std::optional<int64_t> ParseIntAuto(std::string_view s);
// Optionally signed sequence of decimal numbers with optional fractions, each followed by a
// unit ns, us, µs, ms, s, m or h ("1m30s", "1.5m", "-2h", "300ms"); "0" alone is zero.
// nullopt when the text does not parse or overflows 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Float texts as YAML plain scalars write them: [-+]?(.d+|d+(.d*)?)([eE][-+]?d+)? and the
// spellings of infinity and not-a-number.
std::optional<double> ParseYamlFloat(std::string_view s);

// Float cut toward zero; nullopt when the integer part does not fit.
std::optional<int64_t> CutFloat(double d);

// The shortest fixed-point form of d; "NaN", "+Inf" or "-Inf" for those.
std::string FloatText(double d);

}  // namespace varnholt::config

/*
 * Turns configuration text into integers, durations and doubles, and doubles back into text or
 * whole numbers. Each parser strips one leading sign, reads the rest as an unsigned magnitude and
 * applies the sign last; text left over or malformed gives nullopt. The integer and duration
 * parsers share one magnitude limit, 2^63, which only a negative result may reach. Nothing is kept
 * between calls.
 */
#include "platform/config/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace varnholt::config {
namespace {

// One more than INT64_MAX, so accumulation can reach INT64_MIN's magnitude; positive results equal
// to it are turned down at the end.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Any base above 10 is treated as sixteen.
bool IsDigitIn(char c, int base) {
  if (base <= 10) return c >= '0' && c < '0' + base;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for a character that IsDigitIn has accepted.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::optional<double> ParseYamlFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // Compared with s, not body, so a signed ".nan" is no match and fails below for lack of digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++frac_digits;
    // "5." and ".5" pass, a lone "." does not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigitIn(body[i], 10)) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars wants a digit before the point and no "+" in front.
  std::string digits = int_digits == 0 ? "0" + std::string(body) : std::string(body);
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod does.
    v = std::strtod(digits.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  // Negating last keeps the sign of zero: "-0" gives -0.0.
  return neg ? -v : v;
}

std::optional<int64_t> CutFloat(double d) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The
  // upper bound is exclusive because 2^63 itself does not fit in int64_t.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the largest or smallest finite doubles runs past 300 characters, hence the
  // size.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::optional<int64_t> ParseIntAuto(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and stays decimal. "010" reads as 8, while "09" fails
  // because 9 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches empty text, a bare sign and a prefix without digits, such as "0x".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigitIn(c, base)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(DigitValue(c));
    // Tests v * base + d <= 2^63 by division, before the multiplication could wrap.
    if (v > (kMaxMagnitude - d) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + d;
  }
  // 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
  if (neg) return v == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(v);
  if (v == kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // micro sign
      {"\xCE\xBCs", 1000},  // Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are zero as well; any other number needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  // Each round consumes one number and its unit and adds them to total: "1m30s" adds 60 s, then 30
  // s. Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction digits beyond what 63 bits hold add no precision and are skipped.
    uint64_t frac = 0;
    // Ten to the number of fraction digits kept, so the fraction's value is frac / scale.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Keeps counting digits without using them, so that the whole run is removed from s below.
        if (full) continue;
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (frac > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // At least one digit on either side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return std::nullopt;
    // The unit runs up to the next digit or point, so a sign or space inside the text becomes part
    // of the name and matches no unit.
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) return std::nullopt;
    if (whole > kMaxMagnitude / unit->ns) return std::nullopt;
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5m", whole gives 60000000000 and the fraction adds 5 * (60000000000 / 10) =
      // 30000000000, 90 s in all. Parts below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN
                                                           : -static_cast<int64_t>(total));
  }
  if (total == kMaxMagnitude) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace varnholt::config

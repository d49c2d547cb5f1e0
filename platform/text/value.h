// Values in the service's printed forms: the default form ("%v"), the form with field names
// ("%+v"), quoting ("%q"), template formatting and print-style joining.
//
// A Value is cheap to build from texts, integers, floats and truth values; records, lists and
// maps are rendered eagerly into both forms. Nothing here allocates globally or locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnholt::text {

class Value {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kNil, kOther };

  Value() : kind_(Kind::kNil) {}
  Value(std::nullptr_t) : kind_(Kind::kNil) {}                   // NOLINT
  Value(const char* s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT
  Value(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), b_(b) {}                   // NOLINT
  Value(double f) : kind_(Kind::kFloat), f_(f) {}                // NOLINT
  Value(float f) : kind_(Kind::kFloat), f_(f) {}                 // NOLINT
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(i);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(i);
    }
  }

  // A value that is not a text but prints as `plain` under %v and `plus` under %+v
  // (an error, a record, a list, a map, an address).
  static Value Other(std::string plain, std::string plus);
  static Value Other(std::string plain) {
    std::string copy = plain;
    return Other(std::move(plain), std::move(copy));
  }
  // An error value prints as its text but joins like a non-text.
  static Value Error(std::string_view text) { return Other(std::string(text)); }
  // A memory address: 0x followed by lower-case hexadecimal.
  static Value Pointer(const void* p);

  Kind kind() const { return kind_; }
  bool is_text() const { return kind_ == Kind::kText; }

  // Appends the default form (plus = false) or the form with field names (plus = true).
  void AppendTo(std::string& out, bool plus = false) const;
  std::string Plain() const {
    std::string s;
    AppendTo(s, false);
    return s;
  }
  std::string Plus() const {
    std::string s;
    AppendTo(s, true);
    return s;
  }

  // Raw accessors, meaningful for the matching kind only.
  std::string_view text() const { return text_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }

 private:
  Kind kind_ = Kind::kNil;
  std::string_view text_;  // borrowed for kText; for kOther points into plain_/plus_
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string plain_;
  std::string plus_;
};

// One named field of a record.
struct Field {
  std::string_view name;
  Value value;
};

// A record: "{v1 v2}" and "{Name1:v1 Name2:v2}"; with `by_reference` a leading "&".
Value Record(std::initializer_list<Field> fields, bool by_reference = false);
Value Record(std::span<const Field> fields, bool by_reference = false);
// A list: "[a b c]".
Value List(const std::vector<Value>& items);
// A map: "map[k1:v1 k2:v2]" with entries in ascending order of key (numbers numerically,
// texts bytewise).
Value Map(std::vector<std::pair<Value, Value>> entries);

// "%q": double-quoted with backslash escapes for quotes, backslash and control characters,
// \xNN for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// Template formatting with %v %+v %s %d %q %x %% (and a width such as %-26s). With no
// values the template is returned unchanged.
std::string Format(std::string_view tmpl, std::initializer_list<Value> values);
std::string Format(std::string_view tmpl, const std::vector<Value>& values);

// Print-style joining: default forms concatenated, with a blank only between two
// neighbours of which neither is a text.
std::string Join(std::initializer_list<Value> values);
std::string Join(const std::vector<Value>& values);

// Every value's default form separated by single blanks, as a diagnostic line is written.
std::string JoinSpaced(std::initializer_list<Value> values);

// A float in its shortest default form (1.5, 1e+08, 0.0001).
std::string FormatFloat(double f);

}  // namespace varnholt::text

/*
 * Renders typed values as text for templates, joined messages, records, lists and maps. Scalars
 * are turned into text when they are appended, whereas Record, List and Map render their parts at
 * once into two strings, a plain form and one with field names, and hand both to Value::Other.
 * AppendTo later picks one of the two, which is how nested composites keep their names under
 * "%+v". Format and Join each have two overloads that pass a pointer and a count to one shared
 * implementation.
 */
#include "platform/text/value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/text/escape.h"
#include "platform/text/utf8.h"

namespace varnholt::text {
namespace {

// The longest int64_t takes 20 characters with its sign, so the buffer always suffices and the
// error code of to_chars needs no check.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendWithWidth(std::string& out, std::string_view s, int width, bool left) {
  // Width counts characters (code points), as the line formats expect.
  size_t chars = 0;
  // Only bytes that are not UTF-8 continuation bytes count: "né" has three bytes but two
  // characters, so width 5 adds three spaces. Text already wider than the width is never cut.
  for (unsigned char c : Bytes(s)) chars += (c & 0xC0) != 0x80;
  size_t pad =
      width > 0 && chars < static_cast<size_t>(width) ? static_cast<size_t>(width) - chars : 0;
  if (!left) out.append(pad, ' ');
  out.append(s);
  if (left) out.append(pad, ' ');
}

}  // namespace

Value Value::Other(std::string plain, std::string plus) {
  Value v;
  v.kind_ = Kind::kOther;
  v.plain_ = std::move(plain);
  v.plus_ = std::move(plus);
  return v;
}

Value Value::Pointer(const void* p) {
  if (p == nullptr) return Other("<nil>");
  std::string s = "0x";
  auto u = reinterpret_cast<uintptr_t>(p);
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(u), 16);
  s.append(buf, r.ptr);
  return Other(std::move(s));
}

// `plus` matters only for kOther, where both forms were built beforehand. Text goes out raw, with
// no quoting or escaping; Quote is the way to get those.
void Value::AppendTo(std::string& out, bool plus) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      break;
    case Kind::kInt:
      AppendInt(out, i_);
      break;
    case Kind::kUint:
      AppendUint(out, u_);
      break;
    case Kind::kFloat:
      out.append(FormatFloat(f_));
      break;
    case Kind::kBool:
      out.append(b_ ? "true" : "false");
      break;
    case Kind::kNil:
      out.append("<nil>");
      break;
    case Kind::kOther:
      out.append(plus ? plus_ : plain_);
      break;
  }
}

std::string FormatFloat(double f) {
  // NaN is the only value unequal to itself. It and the infinities must leave here, since their
  // text has no exponent for the parsing below.
  if (f != f) return "NaN";
  if (f == __builtin_inf()) return "+Inf";
  if (f == -__builtin_inf()) return "-Inf";
  // Shortest digits; scientific form when the exponent is below -4 or at least 6.
  char buf[64];
  // The scientific form is produced first just to learn the decimal exponent, and its mantissa is
  // reused if that form is kept.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  // 1234567 has exponent 6 and prints as "1.234567e+06"; 100000 has exponent 5 and prints in full,
  // as does 0.0001 with exponent -4. Testing the exponent first also keeps the fixed form below
  // within the buffer, which a value such as 1e300 would overrun.
  if (exp < -4 || exp >= 6) {
    std::string out = mant + "e";
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Value Record(std::initializer_list<Field> fields, bool by_reference) {
  return Record(std::span<const Field>(fields.begin(), fields.size()), by_reference);
}

// Fields id=7 and name=ab give "{7 ab}" and "{id:7 name:ab}". Both are complete copies, so texts
// that the fields borrow, such as the masked ones FormOf holds in a local array, need not outlive
// the call.
Value Record(std::span<const Field> fields, bool by_reference) {
  std::string plain = by_reference ? "&{" : "{";
  std::string plus = plain;
  bool first = true;
  for (const auto& f : fields) {
    if (!first) {
      plain += ' ';
      plus += ' ';
    }
    first = false;
    f.value.AppendTo(plain, false);
    plus.append(f.name);
    plus += ':';
    f.value.AppendTo(plus, true);
  }
  plain += '}';
  plus += '}';
  return Value::Other(std::move(plain), std::move(plus));
}

// An empty list prints as "[]". Each item adds its own matching form to each string, so records
// inside a list keep their field names in the second one.
Value List(const std::vector<Value>& items) {
  std::string plain = "[";
  std::string plus = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) {
      plain += ' ';
      plus += ' ';
    }
    items[i].AppendTo(plain, false);
    items[i].AppendTo(plus, true);
  }
  plain += ']';
  plus += ']';
  return Value::Other(std::move(plain), std::move(plus));
}

Value Map(std::vector<std::pair<Value, Value>> entries) {
  // Sorting makes the output independent of the order in which the entries arrive. Integer keys of
  // the same kind compare as numbers, so 9 comes before 10, where comparing their texts would put
  // "10" first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const Value& x = a.first;
    const Value& y = b.first;
    if (x.kind() == Value::Kind::kInt && y.kind() == Value::Kind::kInt)
      return x.int_value() < y.int_value();
    if (x.kind() == Value::Kind::kUint && y.kind() == Value::Kind::kUint)
      return x.uint_value() < y.uint_value();
    return x.Plain() < y.Plain();
  });
  std::string plain = "map[";
  std::string plus = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) {
      plain += ' ';
      plus += ' ';
    }
    entries[i].first.AppendTo(plain, false);
    plain += ':';
    entries[i].second.AppendTo(plain, false);
    entries[i].first.AppendTo(plus, true);
    plus += ':';
    entries[i].second.AppendTo(plus, true);
  }
  plain += ']';
  plus += ']';
  return Value::Other(std::move(plain), std::move(plus));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    // An invalid byte is escaped alone and the scan moves on by one byte, so a valid character
    // right after it is still recognised.
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      AppendHexByte(out, "\\x", c);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
        // newline.
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHexByte(out, "\\x", static_cast<unsigned char>(cp));
          } else {
            out += c;
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
      // Unprintable code points (C1 controls, soft hyphen, separators, BOM).
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Walks the template once, copying plain bytes and parsing each directive as flags, width and
// verb. Values are taken strictly from left to right. A mismatch between template and values never
// fails; it leaves a "%!" marker in the output instead.
std::string FormatImpl(std::string_view tmpl, const Value* vals, size_t count) {
  // Without values the template is not parsed at all, so "100%" stays as it is and "%%" keeps both
  // signs.
  if (count == 0) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size() + 16 * count);
  size_t arg = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    ++i;
    bool plus = false, left = false;
    // Flags may come in any order and may repeat; '#' is accepted but has no effect. A leading 0
    // is read as part of the width, so "%05d" pads with spaces.
    while (i < tmpl.size() && (tmpl[i] == '+' || tmpl[i] == '-' || tmpl[i] == '#')) {
      if (tmpl[i] == '+') plus = true;
      if (tmpl[i] == '-') left = true;
      ++i;
    }
    int width = 0;
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
      width = width * 10 + (tmpl[i] - '0');
      ++i;
    }
    if (i >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = tmpl[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // No value is left, so "%d" becomes "%!d(MISSING)" and the rest of the template is still
    // processed.
    if (arg >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& v = vals[arg++];
    std::string piece;
    switch (verb) {
      case 'q':
        piece = v.is_text() ? Quote(v.text()) : Quote(v.Plain());
        break;
      case 'x':
        // Integers print as one hexadecimal number with their sign, so -255 gives "-ff". Any other
        // kind is dumped byte by byte from its plain form: "hi" gives "6869".
        if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint) {
          char buf[24];
          auto r = v.kind() == Value::Kind::kInt
                       ? std::to_chars(buf, buf + sizeof buf, v.int_value(), 16)
                       : std::to_chars(buf, buf + sizeof buf, v.uint_value(), 16);
          piece.assign(buf, r.ptr);
        } else {
          std::string p = v.Plain();
          for (unsigned char b : Bytes(p)) {
            AppendHexByte(piece, "", b);
          }
        }
        break;
      default:  // v, s, d and anything else print the default form
        // The form with field names needs both the flag and the verb v; "%+s" prints the plain
        // one.
        v.AppendTo(piece, plus && verb == 'v');
    }
    AppendWithWidth(out, piece, width, left);
  }
  // Surplus values are shown rather than dropped: "%d" with 1 and 2 gives "1%!(EXTRA 2)". After a
  // cut-off directive ended the loop, the values not yet used are listed here as well.
  if (arg < count) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < count; ++k) {
      if (k > arg) out += ", ";
      vals[k].AppendTo(out);
    }
    out += ')';
  }
  return out;
}

std::string JoinImpl(const Value* vals, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // A space goes only between two neighbours that are both not text: 1, 2, "a", 3 joins to "1
    // 2a3". Texts are expected to bring their own spacing.
    if (i > 0 && !vals[i - 1].is_text() && !vals[i].is_text()) out += ' ';
    vals[i].AppendTo(out);
  }
  return out;
}

}  // namespace

std::string Format(std::string_view tmpl, std::initializer_list<Value> values) {
  return FormatImpl(tmpl, values.begin(), values.size());
}
std::string Format(std::string_view tmpl, const std::vector<Value>& values) {
  return FormatImpl(tmpl, values.data(), values.size());
}
std::string Join(std::initializer_list<Value> values) {
  return JoinImpl(values.begin(), values.size());
}
std::string Join(const std::vector<Value>& values) {
  return JoinImpl(values.data(), values.size());
}

// Unlike Join, this separates every pair of values, texts included, so an empty text still leaves
// its space.
std::string JoinSpaced(std::initializer_list<Value> values) {
  std::string out;
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ' ';
    first = false;
    v.AppendTo(out);
  }
  return out;
}

}  // namespace varnholt::text

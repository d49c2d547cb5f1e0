#include "platform/text/escape.h"

#include <cstdint>

#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace varnholt::text {

void AppendHexByte(std::string& out, const char* lead, unsigned char b) {
  out += lead;
  AppendHex(out, b);
}

bool EscapedInLogs(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void AppendCodePointEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0xF]);
}

namespace {

// ASCII controls; bytes from 0x80 up are decoded as UTF-8 first (0xC2 0x80..0x9F is a C1
// control, and a lone 0x80..0x9F is read as one by terminals not in UTF-8 mode).
bool MayBeControl(unsigned char c) { return c < 0x20 || c >= 0x7F; }

}  // namespace

bool HasControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!MayBeControl(c)) continue;
    if (c < 0x7F) return true;
    uint32_t cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      if (c <= 0x9F) return true;
      continue;
    }
    if (n == 1) return true;  // DEL
    if (EscapedInLogs(cp)) return true;
    i += n - 1;
  }
  return false;
}

void AppendControlEscaped(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the run not yet copied
  auto flush = [&](size_t upto) { out.append(s.substr(plain, upto - plain)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!MayBeControl(c)) {
      ++i;
      continue;
    }
    if (c < 0x7F) {
      flush(i);
      switch (c) {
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
          AppendHexByte(out, "\\x", c);
      }
      plain = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      if (c <= 0x9F) {
        flush(i);
        AppendHexByte(out, "\\x", c);
        plain = i + 1;
      }
      ++i;
      continue;
    }
    if (n == 1) {  // DEL
      flush(i);
      AppendHexByte(out, "\\x", c);
      plain = i + 1;
    } else if (EscapedInLogs(cp)) {
      flush(i);
      AppendCodePointEscape(out, cp);
      plain = i + n;
    }
    i += n;
  }
  flush(s.size());
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendControlEscaped(out, s);
  return out;
}

std::string Clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back up to the start of the character that the cut would split.
  size_t back = 0;
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 anyway
  std::string out(s.substr(0, cut));
  out += "...(";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

Value ClipValue(const Value& v, size_t max) {
  return Value::Other(Clip(v.Plain(), max), Clip(v.Plus(), max));
}

}  // namespace varnholt::text

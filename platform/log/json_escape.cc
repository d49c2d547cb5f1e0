#include "platform/log/json_escape.h"

#include <cstdint>

#include "platform/text/escape.h"
#include "platform/text/utf8.h"

namespace varnholt::log {

void AppendJsonEscaped(std::string& out, std::string_view s) {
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
            text::AppendHexByte(out, "\\u00", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = text::Utf8Sequence(s, i, &cp);
    bool ok = n > 0;
    if (ok && text::EscapedInLogs(cp)) {
      // Valid JSON as it is, but a terminal showing the line would obey a C1 control, and
      // U+2028/U+2029 would break the line for a JavaScript reader.
      text::AppendCodePointEscape(out, cp);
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

void AppendLogJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonEscaped(out, s);
  out.push_back('"');
}

}  // namespace varnholt::log

// Making outside text safe to write into a log line: control characters escaped so that a
// value can never start a line of its own or drive a terminal, and long values cut to a
// prefix with their full length noted.
//
// Pure functions; thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/value.h"

namespace varnholt::text {

// How much of an outside answer or byte list a log line carries.
inline constexpr size_t kLogClipBytes = 512;

// True when s holds a byte that AppendControlEscaped would rewrite.
bool HasControls(std::string_view s);

// `lead` then the byte as two lower-case hexadecimal digits ("\\x1b", "\\u0085").
void AppendHexByte(std::string& out, const char* lead, unsigned char b);

// Code points above ASCII that a log line never carries raw: C1 controls (U+0080..U+009F), which
// a terminal obeys, and U+2028/U+2029, which end lines for JavaScript and some viewers.
bool EscapedInLogs(uint32_t cp);
// cp as \uNNNN (lower-case hexadecimal), for a code point below U+10000.
void AppendCodePointEscape(std::string& out, uint32_t cp);

// Appends s with \n, \r and \t written as such, every other C0 control and DEL as \xNN (ESC is
// \x1b), the code points of EscapedInLogs as \uNNNN and bytes 0x80..0x9F outside a valid UTF-8
// sequence as \xNN. Everything else, backslashes included, is copied unchanged, so a line
// without control characters stays byte for byte the same.
void AppendControlEscaped(std::string& out, std::string_view s);
std::string EscapeControls(std::string_view s);

// s itself when it has at most max bytes; otherwise its first max bytes (never splitting a
// UTF-8 character) followed by "...(N bytes)" with N the full length.
std::string Clip(std::string_view s, size_t max = kLogClipBytes);

// A record, list or other non-text value with both its forms clipped; it joins as a non-text.
// (A text borrows its bytes, so texts are clipped with Clip.)
Value ClipValue(const Value& v, size_t max = kLogClipBytes);

}  // namespace varnholt::text

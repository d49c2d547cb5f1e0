/*
 * Builds compact JSON text in one growing string. Values and keys pass through Separate first,
 * which decides on the comma from two pieces of state: a stack with one flag per open container,
 * and a marker that a key was just written. The Begin calls push a flag and the End calls pop it,
 * so the caller pairs them.
 */
#include "platform/http/json_writer.h"

#include <charconv>

#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace varnholt::http {
namespace {

// Bytes from 0x80 up count only to leave the fast path; valid UTF-8 is still copied raw.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  // Copies bytes run to i, so it must run before i passes the escaped byte, and run must then
  // restart behind it. For a<b, the stop at i=1 copies a, the escape follows, run becomes 2 and
  // the last flush copies b.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    unsigned char c = p[i];
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = text::Utf8Sequence(s, i);
      if (len == 0) {
        flush();
        out.append("\\ufffd");
        // Skips one byte only, so a valid sequence starting at the next byte survives.
        ++i;
        run = i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush();
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      i += len;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control characters and < > &
        out.append("\\u00");
        text::AppendHex(out, c);
        break;
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

// In {"a":1,"b":2} the first key finds a true flag and adds no comma, each value only clears
// after_key_, and the second key finds false and adds one.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

}  // namespace varnholt::http

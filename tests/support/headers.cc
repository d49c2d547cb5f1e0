/*
 * Turns raw wire text into header lists and chunked bodies for both ends of a test exchange.
 * Lookups go through the list front to back, so repeated headers stay separate and the first one
 * answers. The parsers do no reading of their own: callers buffer the bytes and call again with
 * more.
 */
#include "tests/support/headers.h"

#include <cstdlib>

#include "platform/text/ascii.h"

namespace varnholt::testing {

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::EqualFold(k, name)) return &v;
  return nullptr;
}

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

HeaderList ParseHeaderLines(std::string_view lines) {
  std::string_view rest = lines;
  HeaderList out;
  // A stray CR before the line end is no part of the value.
  auto trim = [](std::string_view s) { return std::string(text::Trim(s, " \t", " \t\r")); };
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
  }
  return out;
}

std::optional<std::string> DecodeChunked(std::string_view data) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t e = data.find("\r\n", pos);
    if (e == std::string_view::npos) return std::nullopt;
    // strtoul stops at the first character that is no hex digit, so "1a;x=y" gives 26.
    size_t len = std::strtoul(std::string(data.substr(pos, e - pos)).c_str(), nullptr, 16);
    pos = e + 2;
    if (len == 0) {
      return data.find("\r\n", pos) == std::string_view::npos ? std::nullopt : std::optional(out);
    }
    // The 2 is the CRLF after the chunk's data.
    if (data.size() < pos + len + 2) return std::nullopt;
    out.append(data.substr(pos, len));
    pos += len + 2;
  }
}

}  // namespace varnholt::testing

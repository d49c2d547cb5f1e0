/*
 * Extracts the text fields of a multipart body in a single forward pass over string views.
 * MultipartBoundary takes the boundary from the Content-Type header, and ParseMultipart uses it to
 * cut the body into parts, asking DispositionParam for each part's field name and whether it is a
 * file. Any break in the structure makes the whole parse fail, and fields already collected are
 * discarded.
 */
#include "platform/http/multipart.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace varnholt::http {

using text::EqualFold;
using text::TrimSpace;

// Walks the parameters after the first semicolon; the media type itself is not checked. The result
// is a view into the header text, which must outlive it. For multipart/form-data; boundary="x1"
// the quotes are stripped and x1 is returned.
std::string_view MultipartBoundary(std::string_view content_type_header) {
  std::string_view ct = content_type_header;
  size_t semi = ct.find(';');
  while (semi != std::string_view::npos) {
    ct.remove_prefix(semi + 1);
    // The next semicolon is located before any continue, so a skipped parameter still advances the
    // loop.
    semi = ct.find(';');
    std::string_view param = TrimSpace(ct.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFold(TrimSpace(param.substr(0, eq)), "boundary")) continue;
    std::string_view v = TrimSpace(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

namespace {

// Reads one parameter value of a Content-Disposition header (token or quoted text).
std::optional<std::string> DispositionParam(std::string_view header, std::string_view name) {
  size_t semi = header.find(';');
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    header = TrimSpace(header);
    size_t eq = header.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimSpace(header.substr(0, eq));
    std::string_view rest = TrimSpace(header.substr(eq + 1));
    std::string value;
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: "a\"b" yields a"b.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      // Steps past the closing quote, or stops at the end of the text when that quote is missing.
      // A semicolon inside the quotes is thereby not taken for a separator.
      consumed = std::min(i + 1, rest.size());
    } else {
      consumed = std::min(rest.find(';'), rest.size());
      value.assign(TrimSpace(rest.substr(0, consumed)));
    }
    if (EqualFold(key, name)) return value;
    header = rest.substr(consumed);
    semi = header.find(';');
  }
  return std::nullopt;
}

}  // namespace

std::optional<FormValues> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--";
  delim.append(boundary);
  // The CRLF before a delimiter belongs to the delimiter, so a part ending in v, CRLF and the
  // delimiter has the content v.
  std::string inner = "\r\n";
  inner.append(delim);

  // The first delimiter may follow a preamble.
  size_t pos;
  // A delimiter at the very start has no CRLF before it, so the search for inner would miss it.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    size_t found = body.find(inner);
    if (found == std::string_view::npos) return std::nullopt;
    pos = found + inner.size();
  }

  FormValues out;
  while (true) {
    std::string_view rest = body.substr(pos);
    // Whatever follows the closing delimiter is ignored.
    if (rest.substr(0, 2) == "--") return out;  // closing delimiter
    // Transport padding, then the line end of the delimiter line.
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    if (!TrimSpace(rest.substr(0, eol)).empty()) return std::nullopt;
    rest.remove_prefix(eol + 2);

    size_t head_end = rest.find("\r\n\r\n");
    std::string_view head;
    // An empty line right here means no headers, so a blank line found further on belongs to the
    // content.
    if (rest.substr(0, 2) == "\r\n") {  // a part without headers
      rest.remove_prefix(2);
    } else {
      if (head_end == std::string_view::npos) return std::nullopt;
      head = rest.substr(0, head_end);
      rest.remove_prefix(head_end + 4);
    }
    size_t end = rest.find(inner);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = rest.substr(0, end);

    std::optional<std::string> name;
    bool is_file = false;
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFold(TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view disp = TrimSpace(line.substr(colon + 1));
      name = DispositionParam(disp, "name");
      // The mere presence of filename marks a file, even when its value is empty.
      is_file = DispositionParam(disp, "filename").has_value();
    }
    if (name && !name->empty() && !is_file) out.emplace_back(std::move(*name), content);

    // content is a view into body, so pointer distance gives its end offset; pos then lands just
    // after the next boundary, where the loop expects it.
    pos = static_cast<size_t>(content.data() + content.size() - body.data()) + inner.size();
  }
}

}  // namespace varnholt::http

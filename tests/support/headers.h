// What the test peers and the test client both read off the wire: header lists, as received
// and recorded, and chunked bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::testing {

// In the order received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (compared without regard to case), or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);
// The same value as a copy; empty when there is no such header.
std::string HeaderValue(const HeaderList& headers, std::string_view name);
// The "Name: value" lines after the start line of a head, up to its blank line; lines without
// a colon are skipped, names and values trimmed.
HeaderList ParseHeaderLines(std::string_view lines);
// The body of a chunked message starting at `data` (after its head); nullopt until the last
// chunk and its closing line have arrived. Trailers are not expected.
std::optional<std::string> DecodeChunked(std::string_view data);

}  // namespace varnholt::testing

// HTTP header lists as the test peers and the test client read and record them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::testing {

// In the order received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool EqualsNoCase(std::string_view a, std::string_view b);
// The value of the first header of that name (compared without regard to case), or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);
// The "Name: value" lines after the start line of a head, up to its blank line; lines without
// a colon are skipped, names and values trimmed.
HeaderList ParseHeaderLines(std::string_view lines);

}  // namespace varnholt::testing

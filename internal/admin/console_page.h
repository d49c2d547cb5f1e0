// The console page's two files, kept in the binary: no build step, nothing fetched elsewhere.
#pragma once

#include <string_view>

namespace varnholt::admin {

extern const std::string_view kConsoleHtml;
extern const std::string_view kConsoleJs;

}  // namespace varnholt::admin

// JSON string bodies for log entries.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::log {

// JSON string body: quotes, backslash and control characters (C0, DEL, C1) escaped; invalid UTF-8
// bytes become U+FFFD so every line stays valid JSON.
void AppendJsonEscaped(std::string& out, std::string_view s);

// s escaped and in double quotes (the log rule; answers use http::AppendJsonString).
void AppendLogJsonString(std::string& out, std::string_view s);

}  // namespace varnholt::log

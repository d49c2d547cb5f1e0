// The one outbound exchange the forwarding handlers make (POST a JSON text, read the whole
// answer whatever its HTTP status), and their diagnostic lines on standard output.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/text/value.h"

namespace varnholt::services {

// A fresh client per call, no time limit of our own, the default redirect rule. Any answer
// body is returned; building, sending and reading failures are errors.
Result<std::string> PostJson(const std::string& url, std::string_view body);

// One line on standard output in a single write: the default forms separated by blanks, control
// characters escaped.
void PrintLine(std::initializer_list<text::Value> values);

}  // namespace varnholt::services

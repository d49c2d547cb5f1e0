// The handlers' diagnostic lines on standard output.
#pragma once

#include <initializer_list>

#include "platform/text/value.h"

namespace varnholt::services {

// One line on standard output in a single write: the default forms separated by blanks, control
// characters escaped.
void PrintLine(std::initializer_list<text::Value> values);

}  // namespace varnholt::services

// The calling thread's stack for log entries.
#pragma once

#include <string>

namespace varnholt::log {

// One frame per entry: the function on one line, the module and offset on the next after a
// tab. Frames of the logger itself are left out. Names need the program linked with
// -rdynamic; otherwise frames show as "???" with their module offset.
std::string Stacktrace();

}  // namespace varnholt::log

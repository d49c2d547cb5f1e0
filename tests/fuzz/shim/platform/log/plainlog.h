// Fuzz builds only: the plain line log reduced to a line counter.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnholt::log {

void Plain(std::string_view msg);
// Lines written since the last call.
size_t TakePlainCount();

}  // namespace varnholt::log

// Fuzz builds only: the stdout line logger without call locations (Debian's clang has no
// std::source_location); each call just builds its message.
#pragma once

#include <vector>

#include "platform/log/values.h"
#include "platform/text/value.h"

namespace varnholt::logs {

namespace detail {
void Write(int level, const std::vector<text::Value>& args);
}  // namespace detail

template <typename... Ts>
void Error(const Ts&... args) {
  detail::Write(0, {log::AsValue(args)...});
}
template <typename... Ts>
void Info(const Ts&... args) {
  detail::Write(2, {log::AsValue(args)...});
}
template <typename... Ts>
void Debug(const Ts&... args) {
  detail::Write(3, {log::AsValue(args)...});
}

}  // namespace varnholt::logs

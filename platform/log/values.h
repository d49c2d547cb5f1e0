// Turns arguments of the logging operations into printable values: anything text::Value
// takes, plus error values (an Error prints its text and joins like a non-text; a successful
// Status prints "<nil>").
#pragma once

#include "platform/base/error.h"
#include "platform/text/value.h"

namespace varnholt::log {

inline const text::Value& AsValue(const text::Value& v) { return v; }
inline text::Value AsValue(const Error& e) { return text::Value::Error(e.text); }
inline text::Value AsValue(const Status& s) {
  return s.ok() ? text::Value() : text::Value::Error(s.error().text);
}
template <typename T>
text::Value AsValue(const T& v) {
  return text::Value(v);
}

}  // namespace varnholt::log

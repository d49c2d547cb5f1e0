// A described record (platform/base/fields.h) written as one JSON object: its JSON fields in
// declaration order under their keys, straight from the members into the writer.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"
#include "platform/http/json_writer.h"

namespace varnholt::http {

template <fields::Described R>
void WriteRecord(JsonWriter& w, const R& rec);

namespace detail {

template <typename T>
void WriteFieldValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (fields::Described<T>) {
    WriteRecord(w, v);
  } else {
    w.BeginArray();
    for (const auto& item : v) WriteFieldValue(w, item);
    w.EndArray();
  }
}

}  // namespace detail

template <fields::Described R>
void WriteRecord(JsonWriter& w, const R& rec) {
  w.BeginObject();
  fields::ForEach<R, fields::kJson>([&](auto f) {
    using F = decltype(f);
    w.Key(F::key);
    detail::WriteFieldValue(w, rec.*F::pointer);
  });
  w.EndObject();
}

}  // namespace varnholt::http

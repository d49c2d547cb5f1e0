// A described record (platform/base/fields.h) written as one JSON object: its JSON fields in
// declaration order under their keys, straight from the members into the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"
#include "platform/http/json_writer.h"

namespace varnholt::http {

template <fields::Described R>
void WriteRecord(JsonWriter& w, const R& rec);

// One JSON value: a truth value, an integer, a text, a described record, a type with
// `void WriteJson(JsonWriter&) const`, or a range of those as an array.
template <typename T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (fields::Described<T>) {
    WriteRecord(w, v);
  } else if constexpr (requires { v.WriteJson(w); }) {
    v.WriteJson(w);
  } else {
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  }
}

template <fields::Described R>
void WriteRecord(JsonWriter& w, const R& rec) {
  w.BeginObject();
  fields::ForEach<R, fields::kJson>([&](auto f) {
    using F = decltype(f);
    w.Key(F::key);
    WriteValue(w, rec.*F::pointer);
  });
  w.EndObject();
}

}  // namespace varnholt::http

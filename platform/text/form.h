// The printed form of a described record (platform/base/fields.h): its printed fields in
// declaration order under their member names, masked where the record's notes say so.
// Texts are borrowed, not copied; a nested described record prints as "{...}", a list as
// "[...]".
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"
#include "platform/text/value.h"

namespace varnholt::text {

template <fields::Described R>
Value FormOf(const R& rec, bool by_reference = false);

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
Value FieldValue(const T& v) {
  if constexpr (fields::Described<T>) {
    return FormOf(v);
  } else if constexpr (IsVector<T>::value) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(FieldValue(item));
    return List(items);
  } else {
    return Value(v);
  }
}

}  // namespace detail

template <fields::Described R>
Value FormOf(const R& rec, bool by_reference) {
  constexpr std::size_t n = fields::kCount<R, fields::kForm>;
  std::array<std::string, n> masked;  // outlives the fields that borrow it
  std::array<Field, n> out;
  std::size_t i = 0;
  fields::ForEach<R, fields::kForm>([&](auto f) {
    using F = decltype(f);
    out[i].name = F::name;
    if constexpr (F::mask != nullptr) {
      masked[i] = F::mask(rec.*F::pointer);
      out[i].value = Value(masked[i]);
    } else {
      out[i].value = detail::FieldValue(rec.*F::pointer);
    }
    ++i;
  });
  return Record(std::span<const Field>(out), by_reference);
}

}  // namespace varnholt::text

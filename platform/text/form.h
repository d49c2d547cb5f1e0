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

// The value of one field; a masked text is kept in *next (then advanced) for the fields that
// borrow it.
template <typename F, typename R>
Value PrintedValue(const R& rec, std::string*& next) {
  if constexpr (F::mask.set) {
    *next = F::mask.fn(rec.*F::pointer);
    return Value(*next++);
  } else {
    return FieldValue(rec.*F::pointer);
  }
}

// The fields are built in place, as a braced list is: a Value is not cheap to assign.
template <typename R, template <typename...> class L, typename... Ds>
Value Printed(const R& rec, bool by_reference, L<Ds...>) {
  constexpr std::size_t kMasked = ((fields::Field<R, Ds>::mask.set ? 1 : 0) + ... + 0);
  std::array<std::string, kMasked> masked;
  [[maybe_unused]] std::string* next = masked.data();
  const std::array<Field, sizeof...(Ds)> out{
      {Field{fields::Field<R, Ds>::name, PrintedValue<fields::Field<R, Ds>>(rec, next)}...}};
  return Record(std::span<const Field>(out), by_reference);
}

}  // namespace detail

template <fields::Described R>
Value FormOf(const R& rec, bool by_reference) {
  return detail::Printed(rec, by_reference, fields::MembersFor<R, fields::kForm>{});
}

}  // namespace varnholt::text

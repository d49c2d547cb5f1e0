// Binding request parameters into a record.
//
// A bindable record T declares its fields:
//   static auto BindFields() {
//     return std::make_tuple(http::TextField<T>{"uuid", &T::Uuid},
//                            http::IntField<T>{"bean", &T::Bean});
//   }
// Source by method and content type: GET binds the query; "application/json" binds the body
// (keys matched exactly first, then without regard to case); "multipart/form-data" binds its
// fields; anything else binds the urlencoded body (POST/PUT/PATCH) together with the query,
// body values first. A form field binds its first value. Errors are never reported: a field
// that is absent or does not convert keeps its zero value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/context.h"

namespace varnholt::http {

template <typename T>
struct TextField {
  std::string_view key;
  std::string T::*member;
};
template <typename T>
struct IntField {
  std::string_view key;
  int64_t T::*member;
};

// The parameter source chosen for one request; non-template so the work lives in a .cc.
class BindSource {
 public:
  explicit BindSource(Context& c);
  ~BindSource();
  std::optional<std::string> Text(std::string_view key) const;
  std::optional<int64_t> Int(std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
void Bind(Context& c, T& record) {
  BindSource src(c);
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using F = std::decay_t<decltype(field)>;
              if constexpr (std::is_same_v<F, TextField<T>>) {
                if (auto v = src.Text(field.key)) record.*(field.member) = std::move(*v);
              } else {
                if (auto v = src.Int(field.key)) record.*(field.member) = *v;
              }
            }(),
            ...);
      },
      T::BindFields());
}

}  // namespace varnholt::http

// Binding request parameters into a described record (platform/base/fields.h): every member
// not left out of binding binds under its key; only text and signed 64-bit members bind.
//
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
#include <type_traits>

#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace varnholt::http {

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

template <fields::Described T>
void Bind(Context& c, T& record) {
  BindSource src(c);
  fields::ForEach<T, fields::kBind>([&](auto f) {
    using F = decltype(f);
    if constexpr (std::is_same_v<typename F::type, std::string>) {
      if (auto v = src.Text(F::key)) record.*F::pointer = std::move(*v);
    } else {
      static_assert(std::is_same_v<typename F::type, int64_t>, "binds texts and int64_t only");
      if (auto v = src.Int(F::key)) record.*F::pointer = *v;
    }
  });
}

// Binds the text members of `record` from the first value of `values` under each key, and
// nothing else; a key that is absent leaves its member alone.
template <fields::Described T>
void BindFormValues(const FormValues& values, T& record) {
  fields::ForEach<T, fields::kBind>([&](auto f) {
    using F = decltype(f);
    static_assert(std::is_same_v<typename F::type, std::string>, "binds texts only");
    if (const std::string* v = FindValue(values, F::key)) record.*F::pointer = *v;
  });
}

}  // namespace varnholt::http

// Lenient decoding of an outside service's JSON answer into a record: keys matched exactly
// first, then without regard to case; unknown keys ignored; a value of the wrong type leaves
// its field as it was and is reported, while the other fields are still decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace varnholt::services {

class JsonFields {
 public:
  // Parses `text`. Not JSON at all: an error and nothing can be read. A top-level value that
  // is not an object: every read leaves its field alone and error() reports it; null decodes
  // as an empty object.
  static Result<JsonFields> Parse(std::string_view text);

  JsonFields(JsonFields&&) noexcept;
  JsonFields& operator=(JsonFields&&) noexcept;
  ~JsonFields();

  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  // A nested object; absent or null gives an empty reader, another type an error.
  JsonFields Object(std::string_view key);

  // The first type mismatch met so far (including nested readers made by Object).
  const std::optional<Error>& error() const;

 private:
  struct Impl;
  explicit JsonFields(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Reads every JSON field of the described record `rec` under its key, in declaration order;
// a nested described record through Object.
template <fields::Described R>
void DecodeFields(JsonFields& f, R& rec) {
  fields::ForEach<R, fields::kJson>([&](auto d) {
    using D = decltype(d);
    auto& member = rec.*D::pointer;
    using M = typename D::type;
    if constexpr (std::is_same_v<M, std::string>) {
      f.Text(D::key, member);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      f.Int(D::key, member);
    } else {
      static_assert(fields::Described<M>, "decodes texts, int64_t and described records");
      JsonFields nested = f.Object(D::key);
      DecodeFields(nested, member);
    }
  });
}

}  // namespace varnholt::services

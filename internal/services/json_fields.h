// Lenient decoding of an outside service's JSON answer into a record: keys matched exactly
// first, then without regard to case; unknown keys ignored; a value of the wrong type leaves
// its field as it was and is reported, while the other fields are still decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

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

}  // namespace varnholt::services

/*
 * Reads typed fields from a JSON document, collecting errors instead of returning them from each
 * read. Parse itself fails only on malformed text. After that, a field that is absent, null or of
 * the wrong type leaves the output untouched, and a wrong type also records an error. Nested
 * readers share the document and the error slot, so a caller can read everything and then check
 * error() once, on whichever reader it holds.
 */
#include "internal/services/json_fields.h"

#include <boost/json.hpp>

#include "platform/text/ascii.h"

namespace varnholt::services {

namespace json = boost::json;

// `object` points into `*root`, so the two must be kept together; a null `object` reads as a
// record without fields.
struct JsonFields::Impl {
  std::shared_ptr<json::value> root;  // keeps the parsed document alive for nested readers
  const json::object* object = nullptr;
  std::shared_ptr<std::optional<Error>> error;  // shared with nested readers

  void Fail(std::string text) {
    // The first error is kept; later ones are dropped.
    if (!*error) *error = Error(std::move(text));
  }

  const json::value* Find(std::string_view key) const {
    if (object == nullptr) return nullptr;
    if (auto it = object->find(key); it != object->end()) return &it->value();
    // An exact match wins over order: asked for "msg" in {"MSG":1,"msg":2}, the search finds 2.
    // Only without one does the first key equal but for case count.
    for (const auto& kv : *object) {
      if (text::EqualFold(kv.key(), key)) return &kv.value();
    }
    return nullptr;
  }
};

JsonFields::JsonFields(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonFields::JsonFields(JsonFields&&) noexcept = default;
JsonFields& JsonFields::operator=(JsonFields&&) noexcept = default;
JsonFields::~JsonFields() = default;

Result<JsonFields> JsonFields::Parse(std::string_view text) {
  boost::system::error_code ec;
  auto root = std::make_shared<json::value>(json::parse(text, ec));
  if (ec) return Error(ec.message());
  auto impl = std::make_shared<Impl>();
  impl->root = root;
  impl->error = std::make_shared<std::optional<Error>>();
  // A top-level null sets neither `object` nor an error, so it decodes like "{}".
  if (root->is_object()) {
    impl->object = &root->get_object();
  } else if (!root->is_null()) {
    impl->Fail("json: cannot decode a non-object value into a record");
  }
  return JsonFields(std::move(impl));
}

void JsonFields::Text(std::string_view key, std::string& out) {
  const json::value* v = impl_->Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    impl_->Fail("json: cannot decode a non-string value into the text field " + std::string(key));
    return;
  }
  out.assign(v->get_string().data(), v->get_string().size());
}

void JsonFields::Int(std::string_view key, int64_t& out) {
  const json::value* v = impl_->Find(key);
  if (v == nullptr || v->is_null()) return;
  // The parser stores a number as int64 only if it is written as an integer and fits: 7 is
  // accepted, while 7.0 and 9223372036854775808 are recorded as errors.
  if (v->is_int64()) {
    out = v->get_int64();
    return;
  }
  impl_->Fail("json: cannot decode the value of " + std::string(key) + " into a 64-bit integer");
}

// Always returns a usable reader: for an absent, null or mistyped field it has no object, so reads
// through it change nothing and callers need no check in between.
JsonFields JsonFields::Object(std::string_view key) {
  auto impl = std::make_shared<Impl>();
  impl->root = impl_->root;
  impl->error = impl_->error;
  const json::value* v = impl_->Find(key);
  if (v != nullptr && v->is_object()) {
    impl->object = &v->get_object();
  } else if (v != nullptr && !v->is_null()) {
    impl_->Fail("json: cannot decode a non-object value into the field " + std::string(key));
  }
  return JsonFields(std::move(impl));
}

const std::optional<Error>& JsonFields::error() const { return *impl_->error; }

}  // namespace varnholt::services

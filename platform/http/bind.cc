/*
 * Chooses one parameter source for a request when a BindSource is built, then answers typed
 * lookups from it. The constructor goes by method and content type; when a body cannot be used the
 * kind stays kNone, and Text and Int return nothing. Form lookups go through pointers borrowed
 * from the Context, which must therefore outlive the BindSource, while multipart fields and the
 * JSON object are owned by Impl.
 */
#include "platform/http/bind.h"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>

#include "platform/http/multipart.h"
#include "platform/text/ascii.h"

namespace varnholt::http {

using text::EqualFold;
namespace {

// Decimal text as a form field converts: "" is 0, otherwise an optional sign and digits.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return 0;
  // from_chars accepts a minus but no plus, so the plus is removed here; the second check keeps
  // "+-5" from then passing as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Rejects values outside 64 bits as well as trailing characters: "12x" parses 12 but stops
  // before the end, so it gives nothing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Content types whose encodings the service does not read; they bind nothing.
bool IsUnreadEncoding(std::string_view ct) {
  return ct == "text/xml" || ct == "application/xml" || ct == "application/x-yaml" ||
         ct == "application/msgpack" || ct == "application/x-msgpack" ||
         ct == "application/x-protobuf";
}

// The first JSON value of `body`; what follows it is not looked at. Nothing on a syntax error.
std::optional<boost::json::object> ParseJsonObject(std::string_view body) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // An error-free write may still have stopped inside an unfinished value, as with a body cut
  // short, so done() is needed too.
  if (ec || !p.done()) return std::nullopt;
  boost::json::value v = p.release();
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

struct BindSource::Impl {
  enum class Kind { kNone, kForm, kJson };
  Kind kind = Kind::kNone;
  const FormValues* first = nullptr;   // looked at first
  const FormValues* second = nullptr;  // then this
  FormValues multipart;
  boost::json::object json;

  const boost::json::value* JsonMember(std::string_view key) const {
    // The exact match wins whatever its type: with "ID": "7" and "id": 7, Int("ID") finds the text
    // and returns nothing.
    if (auto it = json.find(key); it != json.end()) return &it->value();
    for (const auto& kv : json) {
      if (EqualFold(kv.key(), key)) return &kv.value();
    }
    return nullptr;
  }

  const std::string* FormValue(std::string_view key) const {
    if (first != nullptr) {
      // A key present in `first` hides the one in `second` even when its value is empty or does
      // not convert: body "n=abc" with query "n=5" gives no integer.
      if (const std::string* v = FindValue(*first, key)) return v;
    }
    if (second != nullptr) return FindValue(*second, key);
    return nullptr;
  }
};

BindSource::BindSource(Context& c) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (c.Method() == "GET") {
    s.kind = Impl::Kind::kForm;
    s.first = &c.QueryValues();
    return;
  }
  std::string_view ct = c.ContentType();
  if (ct == "application/json") {
    if (auto obj = ParseJsonObject(c.Body())) {
      s.kind = Impl::Kind::kJson;
      s.json = std::move(*obj);
    }
    return;
  }
  if (ct == "multipart/form-data") {
    if (auto parts = ParseMultipart(c.Body(), MultipartBoundary(c.Header("Content-Type")))) {
      s.kind = Impl::Kind::kForm;
      s.multipart = std::move(*parts);
      // Points into this same Impl, which lives on the heap and stays put.
      s.first = &s.multipart;
    }
    return;
  }
  if (IsUnreadEncoding(ct)) return;
  s.kind = Impl::Kind::kForm;
  if (IsBodyMethod(c.Method()) && EqualFold(ct, "application/x-www-form-urlencoded")) {
    s.first = &c.PostFormValues();
  }
  s.second = &c.QueryValues();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
BindSource::~BindSource() = default;

std::optional<std::string> BindSource::Text(std::string_view key) const {
  const Impl& s = *impl_;
  if (s.kind == Impl::Kind::kForm) {
    if (const std::string* v = s.FormValue(key)) return *v;
    return std::nullopt;
  }
  if (s.kind == Impl::Kind::kJson) {
    const boost::json::value* v = s.JsonMember(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  }
  return std::nullopt;
}

std::optional<int64_t> BindSource::Int(std::string_view key) const {
  const Impl& s = *impl_;
  if (s.kind == Impl::Kind::kForm) {
    if (const std::string* v = s.FormValue(key)) return ParseDecimal(*v);
    return std::nullopt;
  }
  if (s.kind == Impl::Kind::kJson) {
    const boost::json::value* v = s.JsonMember(key);
    if (v == nullptr) return std::nullopt;
    // Numbers are not converted across types: 5.0 and "5" both give nothing, and so does
    // 9223372036854775808, one above the largest int64_t.
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v->get_uint64());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varnholt::http

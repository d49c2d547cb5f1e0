// Binding of query, form, multipart and JSON bodies. Besides surviving any input, the sources
// must agree: the fields a form gives bind the same as the same fields sent as JSON or as a
// multipart body, and ParseForm reads back what was encoded from its own result.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "internal/services/req.h"
#include "platform/http/bind.h"
#include "platform/http/json_writer.h"
#include "platform/http/multipart.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/test_request.h"

namespace {

using varnholt::http::FormValues;
using varnholt::http::TestRequest;
using varnholt::services::Req;

using varnholt::fuzz::Check;
using varnholt::fuzz::IsValidUtf8;

bool operator==(const Req& a, const Req& b) {
  return a.Uuid == b.Uuid && a.Nickname == b.Nickname && a.Token == b.Token && a.Bean == b.Bean &&
         a.Url == b.Url && a.Orderid == b.Orderid;
}

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kTypes[] = {
    "",
    "application/json",
    "application/json; charset=utf-8",
    "application/x-www-form-urlencoded",
    "Application/X-WWW-Form-Urlencoded;charset=utf-8",
    "multipart/form-data; boundary=XyZ",
    "multipart/form-data; boundary=\"a b\"",
    "multipart/form-data",
    "text/xml",
    "text/plain",
};

Req BindWith(std::string_view method, std::string_view ct, std::string_view query,
             std::string_view body) {
  std::string target = "/x";
  if (!query.empty()) target.append("?").append(query);
  TestRequest r{std::string(method), std::move(target)};
  if (!ct.empty()) r.Header("Content-Type", std::string(ct));
  r.Body(std::string(body));
  Req rec;
  varnholt::http::Bind(r.context(), rec);
  // The lazily parsed views must be safe to read after binding too.
  (void)r.context().PostFormValues();
  (void)r.context().QueryValues();
  return rec;
}

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The record's fields as a JSON body; bean as a number.
std::string AsJson(const Req& r) {
  varnholt::http::JsonWriter w;
  w.BeginObject()
      .Key("uuid")
      .String(r.Uuid)
      .Key("nickname")
      .String(r.Nickname)
      .Key("token")
      .String(r.Token)
      .Key("bean")
      .Int(r.Bean)
      .Key("url")
      .String(r.Url)
      .Key("orderid")
      .String(r.Orderid)
      .EndObject();
  return w.Take();
}

std::string AsMultipart(const FormValues& fields, std::string_view boundary) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"");
    b.append(k).append("\"\r\n\r\n").append(v).append("\r\n");
  }
  b.append("--").append(boundary).append("--\r\n");
  return b;
}

void CheckFormRoundTrip(std::string_view text) {
  FormValues first = varnholt::http::ParseForm(text);
  std::string again;
  for (const auto& [k, v] : first) {
    if (!again.empty()) again.push_back('&');
    again.append(FormEncode(k)).append("=").append(FormEncode(v));
  }
  FormValues second = varnholt::http::ParseForm(again);
  Check(second == first);
}

// Fields that a multipart body carries unambiguously: a plain name, a value without the
// delimiter or a line break.
void CheckMultipartAgrees(const FormValues& fields) {
  FormValues plain;
  for (const auto& [k, v] : fields) {
    if (k.empty() || k.find_first_of("\"\\\r\n;") != std::string::npos) continue;
    if (v.find("\r\n--") != std::string::npos || v.find('\r') != std::string::npos) continue;
    plain.emplace_back(k, v);
  }
  auto parsed = varnholt::http::ParseMultipart(AsMultipart(plain, "B0und"), "B0und");
  Check(parsed.has_value());
  Check(*parsed == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view method = kMethods[data[0] % 5];
  std::string_view ct = kTypes[(data[0] / 5) % 10];
  size_t cut = in.find('\n');
  std::string_view query = in.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  BindWith(method, ct, query, body);
  varnholt::http::MultipartBoundary(in);
  varnholt::http::ParseMultipart(body, "XyZ");

  CheckFormRoundTrip(in);
  CheckMultipartAgrees(varnholt::http::ParseForm(in));

  // A form POST and a JSON POST with the same fields bind the same record.
  std::string form(in);
  Req from_form = BindWith("POST", "application/x-www-form-urlencoded", "", form);
  if (IsValidUtf8(from_form.Uuid) && IsValidUtf8(from_form.Nickname) &&
      IsValidUtf8(from_form.Token) && IsValidUtf8(from_form.Url) &&
      IsValidUtf8(from_form.Orderid)) {
    Req from_json = BindWith("POST", "application/json", "", AsJson(from_form));
    Check(from_json == from_form);
  }
  Req from_query = BindWith("GET", "", form, "");
  Check(from_query == from_form);
  return 0;
}

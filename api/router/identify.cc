#include "api/router/identify.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "platform/text/ascii.h"

namespace varnholt::router {
namespace {

using text::EqualFold;

// What a JSON body says about the caller. A body that is not a JSON object says nothing; a
// key whose value is not a string leaves its field as it was, like a partial decode.
struct BodyIdentity {
  std::string token;
  std::string userid;
};

BodyIdentity DecodeBody(std::string_view body) {
  BodyIdentity out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return out;
  // Later keys overwrite earlier ones, so {"userid":"a","USERID":"b"} names "b".
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    std::string* field = nullptr;
    if (EqualFold(key, "token")) {
      field = &out.token;
    } else if (EqualFold(key, "userid")) {
      field = &out.userid;
    }
    if (field == nullptr) continue;
    if (kv.value().is_string()) {
      const auto& s = kv.value().get_string();
      field->assign(s.data(), s.size());
    }
  }
  return out;
}

}  // namespace

Caller FindCaller(http::Context& c) {
  Caller out;
  std::string& userid = out.info.Openid;
  std::optional<BodyIdentity> body;
  auto decoded = [&]() -> const BodyIdentity& {
    if (!body) body = DecodeBody(c.Body());
    return *body;
  };

  userid = std::string(c.Param("userid"));
  if (userid.empty()) userid = std::string(c.Query("userid"));
  if (userid.empty()) userid = std::string(c.PostForm("userid"));
  if (userid.empty()) {
    const BodyIdentity& b = decoded();
    out.info.Token = b.token;
    out.info.Userid = b.userid;
    // Only the decoded userid names the caller; an "openid" key is overwritten here.
    userid = b.userid;
  }
  if (userid.empty()) userid = std::string(c.Header("userid"));

  out.token = std::string(c.Query("token"));
  if (out.token.empty()) out.token = std::string(c.PostForm("token"));
  if (out.token.empty()) out.token = decoded().token;
  if (out.token.empty()) out.token = std::string(c.Header("token"));
  return out;
}

}  // namespace varnholt::router

/*
 * Binds the caller's request, writes it as JSON, POSTs that to the configured service and decodes
 * the answer into a response record that starts out zeroed. A failed exchange and an answer that
 * does not decode both end in Status 99 with the network failure text, sent through the same
 * success path as a good answer. Failure lines show the request through its masked form.
 */
#include "internal/services/cancel.h"

#include "internal/conf/conf.h"
#include "internal/services/identity_mask.h"
#include "internal/services/json_fields.h"
#include "internal/services/outbound.h"
#include "internal/services/print_line.h"
#include "lib/applog/applog.h"
#include "pkg/xnet/xnet.h"
#include "platform/base/bytes.h"
#include "platform/http/json_record.h"
#include "platform/text/escape.h"
#include "platform/text/form.h"

namespace varnholt::services {

void CancelReq::WriteJson(http::JsonWriter& w) const { http::WriteRecord(w, *this); }

text::Value CancelReq::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

void CancelRsp::WriteJson(http::JsonWriter& w) const { http::WriteRecord(w, *this); }

text::Value CancelRsp::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

Result<std::string> cancelUser(const httpclient::Options& bounds, const std::string& base,
                               std::string_view body) {
  // The path is appended as is, so a base ending in a slash would give a double slash.
  return PostJson(bounds, base + "/landing/v1/cancel/account/add", body);
}

namespace {

// The answer's bytes as decimal numbers: the first text::kLogClipBytes of them, then the full
// length when there are more, so a huge answer never becomes a huge line.
text::Value ByteList(std::string_view bytes) {
  const std::string_view shown = bytes.substr(0, text::kLogClipBytes);
  std::vector<text::Value> items;
  items.reserve(shown.size());
  // Read as unsigned char, so a byte above 127 prints as 128 to 255 and not as a negative number.
  for (unsigned char b : Bytes(shown)) items.emplace_back(static_cast<int>(b));
  if (shown.size() == bytes.size()) return text::List(items);
  return text::Value::Other(text::List(items).Plain() + "...(" + std::to_string(bytes.size()) +
                            " bytes)");
}

}  // namespace

void BindCancelReq(http::Context& c, CancelReq& req) {
  // The comparison is exact: a header with a parameter, such as a charset after the type, takes
  // the general binding below.
  if (c.Header("Content-Type") == "application/x-www-form-urlencoded") {
    // Exactly this type: the body's fields alone, never the query string.
    http::BindFormValues(c.PostFormValues(), req);
  } else {
    http::Bind(c, req);
  }
}

void Cancel(http::Context& c, const conf::Deps& deps) {
  CancelReq req;
  CancelRsp rsp;
  BindCancelReq(c, req);
  http::JsonWriter w;
  req.WriteJson(w);

  const std::string& base = deps.settings->cancel_user;
  applog::Debugf(base);
  auto body = cancelUser(deps.outbound, base, w.str());
  if (!body.ok()) {
    applog::Warn("err", body.error());
    PrintLine({"cancel user", req.Form(true), rsp.Form(true), body.error().text});
    rsp.Status = 99;
    rsp.Msg = std::string(kNetworkFailure);
    xnet::Successful(c, rsp);
    return;
  }

  auto fields = JsonFields::Parse(*body);
  std::optional<Error> decode_error;
  // A parsed answer can still hold a value of the wrong type. The other fields are decoded all the
  // same, and the mismatch shows up only in error(), so it has to be read after DecodeFields.
  if (fields.ok()) {
    DecodeFields(*fields, rsp);
    decode_error = fields->error();
  } else {
    decode_error = fields.error();
  }
  // Only Status and Msg are overwritten here; Code and Data go back with whatever was decoded
  // before.
  if (decode_error) {
    applog::Warn("err", *decode_error);
    PrintLine({"cancel user", req.Form(true), ByteList(*body), decode_error->text});
    rsp.Status = 99;
    rsp.Msg = std::string(kNetworkFailure);
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services

/*
 * Answers a real-name verification call: the request is bound, sent on as JSON to the outside
 * service, and the service's answer is decoded into the reply. A reported success is first
 * recorded in MySQL, either as a mark on the player's row or as a separate record, depending on
 * the app id. Each path through the handler sends one answer with xnet::Successful and stops, so
 * the outcome is told by the fields of the body.
 */
#include "internal/services/verify.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "internal/conf/conf.h"
#include "internal/data/auth_user.h"
#include "internal/data/user.h"
#include "internal/services/build_settings.h"
#include "internal/services/identity_mask.h"
#include "internal/services/json_fields.h"
#include "internal/services/outbound.h"
#include "internal/services/print_line.h"
#include "internal/services/store_failure.h"
#include "lib/applog/applog.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/json_record.h"
#include "platform/text/escape.h"
#include "platform/text/form.h"

namespace varnholt::services {

void VerifyReq::WriteJson(http::JsonWriter& w) const { http::WriteRecord(w, *this); }

text::Value VerifyReq::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

void VerifyRsp::WriteJson(http::JsonWriter& w) const { http::WriteRecord(w, *this); }

text::Value VerifyRsp::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

// The digit check runs before the conversion because from_chars stops at the first foreign
// character and would read "12ab" as 12; here it gives 0.
int64_t ParseClampedInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  int64_t v = 0;
  // from_chars accepts a leading minus but not a plus, so only the plus is stepped over: "+7" is
  // read from "7", "-5" whole. Reading s[0] is in bounds because an empty text has already
  // returned.
  auto [ptr, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  (void)ptr;
  // On overflow from_chars leaves v at 0, so the limit is picked by the sign:
  // "9223372036854775808" gives 9223372036854775807.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

Result<std::string> verify(const conf::Deps& deps, const VerifyReq& req) {
  http::JsonWriter w;
  req.WriteJson(w);
  // A configured base (a local stand-in, a staging service) replaces the compiled-in one.
  const std::string& set = deps.settings->verify_base;
  // The path below starts with a slash, so a base is expected without one at its end.
  const std::string& base = set.empty() ? Build().verifyBase : set;
  return PostJson(deps.outbound, base + "/api/auth/add", w.str());
}

namespace {

bool IsSelfHosted(const std::string& app_id) {
  const auto& ids = Build().selfAppIds;
  return std::find(ids.begin(), ids.end(), app_id) != ids.end();
}

}  // namespace

// The values follow the member order Msg, Status, AuthStatus.
VerifyRsp StoreBusyRsp() { return VerifyRsp{std::string(kStoreBusy), 99, 2}; }

void Verify(http::Context& c, const conf::Stores& stores) {
  VerifyReq req;
  http::Bind(c, req);
  applog::Info("verify", req.Form(true));
  const bool diagnostics = Build().diagnostics;

  auto body = verify(stores, req);
  if (!body.ok()) {
    // The player sees a fixed text; the address and the transfer error are for the log.
    applog::Warn("err", body.error());
    xnet::Successful(c, VerifyRsp{std::string(kNetworkFailure), 0, 2});
    return;
  }

  VerifyRsp rsp;
  auto fields = JsonFields::Parse(*body);
  std::optional<Error> decode_error;
  if (fields.ok()) {
    DecodeFields(*fields, rsp);
    // Read only after DecodeFields has run, since decoding reports its failures through the field
    // set.
    decode_error = fields->error();
  } else {
    decode_error = fields.error();
  }
  if (decode_error) {
    if (diagnostics) PrintLine({"err", decode_error->text, "|", text::Clip(*body)});
    // Msg and AuthStatus are overwritten, while Status keeps whatever decoding had put there
    // before it failed.
    rsp.Msg = "认证失败请重新点击";
    rsp.AuthStatus = 2;
    xnet::Successful(c, rsp);
    return;
  }
  if (diagnostics) PrintLine({"rsp1", text::ClipValue(rsp.Form(true))});

  // AuthStatus is 0 by default, so 0 alone does not prove success: an answer that set neither
  // field must not be recorded. Whatever fails this test is passed back as decoded, without a
  // mark.
  if (rsp.AuthStatus == 0 && !rsp.Msg.empty()) {
    const std::string openid = std::to_string(req.UserId);
    data::User user;
    user.Openid = openid;
    // Written for every success, before the kind of app decides which mark is recorded.
    if (diagnostics) PrintLine({"req", req.Form(true), "|", user.Form(true)});
    if (IsSelfHosted(req.AppId)) {
      // Only the mark changes, so a concurrent credit to the same row is never overwritten.
      if (Status err = data::MarkAuthenticated(stores.db, openid); !err.ok()) {
        ReportStoreFailure(kMysql, c, err.error());
        xnet::Successful(c, StoreBusyRsp());
        return;
      }
    } else {
      data::AuthUser auth;
      auth.ChannelId = ParseClampedInt64(req.ChannelId);
      auth.AppId = ParseClampedInt64(req.AppId);
      auth.UserId = req.UserId;
      if (diagnostics) PrintLine({"authUser", auth.Form(false)});
      // The unique key on the three ids answers "already recorded" in the insert itself.
      Result<bool> added = auth.Record(stores.db);
      if (!added.ok()) {
        ReportStoreFailure(kMysql, c, added.error());
        xnet::Successful(c, StoreBusyRsp());
        return;
      }
      // False is not a store failure but an earlier record of the same ids, so the service's
      // success is replaced by AuthStatus 3; Status stays as the service sent it.
      if (!*added) {
        rsp.AuthStatus = 3;
        rsp.Msg = "已经认证过";
        xnet::Successful(c, rsp);
        return;
      }
    }
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services

// Real-name verification: the request is forwarded to the outside service, its answer passed
// back bare, and a success marked for the player.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "internal/conf/conf.h"
#include "internal/services/identity_mask.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/http/bind.h"
#include "platform/http/context.h"
#include "platform/http/json_writer.h"
#include "platform/text/value.h"

namespace varnholt::services {

struct VerifyReq {
  std::string Platform;
  std::string AppId;
  std::string ChannelId;
  int64_t UserId = 0;
  std::string Openid;
  std::string UserName;   // real name
  std::string UserIdNum;  // identity number
  std::string RegTime;

  void WriteJson(http::JsonWriter& w) const;
  // Default form for logs, with the real name and identity number masked.
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(VerifyReq, (),
                      (Platform, AppId, ChannelId, UserId, Openid, UserName, UserIdNum, RegTime))
constexpr auto FieldNotes(const VerifyReq*) {
  return std::array{fields::Note{.member = "UserName", .mask = &MaskName},
                    fields::Note{.member = "UserIdNum", .mask = &MaskIdentityNumber}};
}

struct VerifyRsp {
  std::string Msg;
  int64_t Status = 0;
  int64_t AuthStatus = 0;

  void WriteJson(http::JsonWriter& w) const;
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(VerifyRsp, (), (Msg, Status, AuthStatus))

// Signed decimal with an optional sign; not a number (the empty text included) gives 0, a
// number beyond 64 bits the nearest limit.
int64_t ParseClampedInt64(std::string_view s);

// POST and GET /varnholt/v1/verify. When the outside service reports success but the mark
// cannot be stored, answers StoreBusyRsp() instead of the success.
void Verify(http::Context& c, const conf::Stores& stores);

// The bare answer of the real-name routes when a store failed:
// {"msg":"服务繁忙，请重试","status":99,"auth_status":2}.
VerifyRsp StoreBusyRsp();

// Forwards the request as JSON to the real-name service (verify_base, else the compiled-in
// base) within the outbound bounds of `deps`; returns its raw answer body.
Result<std::string> verify(const conf::Deps& deps, const VerifyReq& req);

}  // namespace varnholt::services

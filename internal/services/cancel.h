// Account cancellation: the application is forwarded to the configured service and its answer
// passed back as decoded; nothing is kept.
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

struct CancelReq {
  std::string Data;
  std::string IdentityName;
  std::string IdentityNumber;

  void WriteJson(http::JsonWriter& w) const;
  // Default form for logs, with the identity name and number masked.
  text::Value Form(bool by_reference) const;
};

// The keys are the cancellation service's own.
BOOST_DESCRIBE_STRUCT(CancelReq, (), (Data, IdentityName, IdentityNumber))
constexpr auto FieldNotes(const CancelReq*) {
  return std::array{
      fields::Note{.member = "IdentityName", .key = "identityName", .mask = &MaskName},
      fields::Note{
          .member = "IdentityNumber", .key = "identityNumber", .mask = &MaskIdentityNumber}};
}

struct CancelRsp {
  struct CancelData {
    int64_t Id = 0;
    std::string OrderNumber;
  };
  int64_t Status = 0;
  int64_t Code = 0;
  CancelData Data;
  std::string Msg;

  void WriteJson(http::JsonWriter& w) const;
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(CancelRsp::CancelData, (), (Id, OrderNumber))
constexpr auto FieldNotes(const CancelRsp::CancelData*) {
  return std::array{fields::Note{.member = "OrderNumber", .key = "orderNumber"}};
}
BOOST_DESCRIBE_STRUCT(CancelRsp, (), (Status, Code, Data, Msg))

// POST and GET /varnholt/v1/wapi/cancel/user.
void Cancel(http::Context& c, const conf::Deps& deps);

// The request as the route reads it: an urlencoded body's fields alone, else every source.
void BindCancelReq(http::Context& c, CancelReq& req);

// POSTs `body` to base + "/landing/v1/cancel/account/add" within `bounds`; returns the raw
// answer body.
Result<std::string> cancelUser(const httpclient::Options& bounds, const std::string& base,
                               std::string_view body);

}  // namespace varnholt::services

// Account cancellation: the application is forwarded to the configured service and its answer
// passed back as decoded; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/http/bind.h"
#include "platform/http/context.h"
#include "platform/http/json_writer.h"
#include "platform/text/value.h"

namespace varnholt::services {

struct CancelReq {
  std::string Data;
  std::string IdentityName;
  std::string IdentityNumber;

  static auto BindFields() {
    using R = CancelReq;
    return std::make_tuple(http::TextField<R>{"data", &R::Data},
                           http::TextField<R>{"identityName", &R::IdentityName},
                           http::TextField<R>{"identityNumber", &R::IdentityNumber});
  }
  void WriteJson(http::JsonWriter& w) const;
  // Default form for logs, with the identity name and number masked.
  text::Value MaskedForm(bool by_reference) const;
};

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

// POST and GET /varnholt/v1/wapi/cancel/user.
void Cancel(http::Context& c);

// POSTs `body` to base + "/landing/v1/cancel/account/add"; returns the raw answer body.
Result<std::string> cancelUser(const std::string& base, std::string_view body);

}  // namespace varnholt::services

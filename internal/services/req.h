// The request record of login, the bean wallet, order creation and settlement. Each field binds
// under the same key from a JSON body and from form or query fields.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/http/bind.h"

namespace varnholt::services {

struct Req {
  std::string Uuid;      // login: device identifier
  std::string Nickname;  // login: nickname of a new player
  std::string Token;     // read by no handler
  int64_t Bean = 0;      // wallet: signed amount; order creation: beans bought
  std::string Url;       // order creation: the client's verification endpoint
  std::string Orderid;   // settlement

  static auto BindFields() {
    using R = Req;
    return std::make_tuple(
        http::TextField<R>{"uuid", &R::Uuid}, http::TextField<R>{"nickname", &R::Nickname},
        http::TextField<R>{"token", &R::Token}, http::IntField<R>{"bean", &R::Bean},
        http::TextField<R>{"url", &R::Url}, http::TextField<R>{"orderid", &R::Orderid});
  }
};

}  // namespace varnholt::services

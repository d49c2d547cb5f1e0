// The request record of login, the bean wallet, order creation and settlement. Each field binds
// under the same key from a JSON body and from form or query fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/base/fields.h"
#include "platform/log/redact.h"
#include "platform/text/value.h"

namespace varnholt::services {

struct Req {
  std::string Uuid;      // login: device identifier
  std::string Nickname;  // login: nickname of a new player
  std::string Token;     // read by no handler
  int64_t Bean = 0;      // wallet: signed amount; order creation: beans bought
  std::string Url;       // order creation: the client's verification endpoint
  std::string Orderid;   // settlement

  // Default form "{Uuid Nickname Token Bean Url Orderid}", "&{...}" by reference; the token
  // masked (log::MaskToken), since the form is logged.
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(Req, (), (Uuid, Nickname, Token, Bean, Url, Orderid))
constexpr auto FieldNotes(const Req*) {
  return std::array{fields::Note{.member = "Token", .mask = &log::MaskToken}};
}

}  // namespace varnholt::services

// Login: derives the player's openid from the device uuid, creates the player on first sight,
// mints a login token and stores its record.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/conf.h"
#include "platform/base/error.h"
#include "platform/http/context.h"

namespace varnholt::services {

// POST /varnholt/v1/login. Binds Req; answers the envelope with token, openid, userid ("")
// and bean (99 "登录失败" only when no token can be made). A store failure (the player row
// cannot be read or written, the token record cannot be stored) answers 99 "服务繁忙，请重试"
// rather than a balance or a token that is not true.
void Login(http::Context& c, const conf::Stores& stores);

// The login token: 128 random bits as 32 upper-case hexadecimal characters (xtoken::New); an
// error only when the system has no random source, and the login then answers 99.
Result<std::string> genToken();

}  // namespace varnholt::services

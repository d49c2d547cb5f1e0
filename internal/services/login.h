// Login: derives the player's openid from the device uuid, creates the player on first sight,
// mints a login token and stores its record.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace varnholt::services {

// POST /varnholt/v1/login. Binds Req; answers the envelope with token, openid, userid ("")
// and bean. Store failures are not reported: a MySQL outage answers bean 0, a Redis outage
// still answers the token.
void Login(http::Context& c);

// The login token: GetMD5Encode(openid + "," + nanoseconds since the Unix epoch).
std::string genToken(std::string_view openid);

}  // namespace varnholt::services

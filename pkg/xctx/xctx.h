// The request identity: what the service knows of the caller during one request, and its login
// token record in Redis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/redis/redis.h"

namespace varnholt::xctx {

// Format of a token record's key; "%v" is the token text unchanged.
inline constexpr std::string_view token = "varnholt_%v";
// Lifetime of a token record from its last write.
inline constexpr int64_t kTokenTTLSeconds = 86400;
// Request-context slot that carries the caller's Info.
inline constexpr std::string_view kUserKey = "user";

// The key of the token record of `tok`: "varnholt_" + tok.
std::string TokenKey(std::string_view tok);

struct Info {
  std::string Token;   // "token"
  std::string Openid;  // "openid"
  std::string Userid;  // "userid"

  // SET varnholt_<Token> = Openid with a 24 h expiry on `rds`, replacing any earlier record.
  // With the client's min_replicas_ack set, fails unless that many replicas confirmed it.
  // Returns the command's error (also for a handle that is not open).
  Status StoreRds(const redis::Client& rds) const;
  // Reads the record of Token from `rds` into Openid (empty on a miss or any failure); when
  // found, writes it again so its 24 hours start anew. True when a non-empty value was found.
  bool LoadRds(const redis::Client& rds);
  // Puts a copy of this Info into the request context under "user".
  void StoreCtx(http::Context& c) const;
  // Copies Openid from the Info under "user", when there is one; otherwise leaves this as is.
  void LoadCtx(const http::Context& c);
};

// An empty Info filled as Info::LoadCtx does.
Info LoadCtx(const http::Context& c);

}  // namespace varnholt::xctx

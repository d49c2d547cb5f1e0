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

// A player's tokens, kept beside the token records so that every token of a player can be
// found and ended. The set is a sorted set of token texts scored by login time (Redis's clock,
// so instances agree on which is newest); it lives as long as its newest use: login and every
// identity check restart its 24 hours, as they do the records'. Its key:
// "varnholt_tokens:" + openid (token texts are hexadecimal, so no token record has this key).
std::string PlayerTokensKey(std::string_view openid);

// Records `tok` as the newest token of `openid` and restarts the set's lifetime, in one round
// trip. Tokens whose records have expired are dropped from the set a few at a time. With
// `max_tokens` > 0, the records of every token of the player but the `max_tokens` newest are
// deleted. Returns how many tokens that ended.
Result<int64_t> RecordToken(const redis::Client& rds, std::string_view openid, std::string_view tok,
                            int64_t max_tokens);
// Info::StoreRds followed by RecordToken for `info`'s player. Without replica acknowledgements
// both go out together and cost one round trip; the first failure is returned.
Result<int64_t> StoreAndRecordToken(const redis::Client& rds, const Info& info, int64_t max_tokens);
// Deletes the record of every token of `openid` and the set itself; the next identity check
// with any of them fails. Returns how many records were deleted.
Result<int64_t> RevokeTokens(const redis::Client& rds, std::string_view openid);
// How many tokens of `openid` still have a record; drops the others from the set.
Result<int64_t> LiveTokens(const redis::Client& rds, std::string_view openid);

}  // namespace varnholt::xctx

/*
 * Keeps login tokens in Redis in two linked forms: a record per token that leads to its player,
 * and a sorted set per player that lists the tokens. A login writes the record and then runs a
 * script that adds the token to the set and ends surplus ones; revoking and counting walk the set
 * and look up each record. Redis runs a script as one atomic step, so two logins cannot interleave
 * within it. During a request the identity travels in the context as a shared, read-only copy.
 */
#include "pkg/xctx/xctx.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/text/value.h"

namespace varnholt::xctx {
namespace {

// In milliseconds, the unit that PX and PEXPIRE take: 86400 s becomes 86400000.
constexpr std::chrono::milliseconds kTokenTTL = std::chrono::seconds(kTokenTTLSeconds);

// The scripts name the token records by the prefix they are given (ARGV[1]) rather than in
// KEYS: the service runs on one primary, never a sharded cluster.
constexpr std::string_view kRecordScript = R"lua(
local t = redis.call('TIME')
local at = t[1] * 1000 + math.floor(t[2] / 1000)
local keep = tonumber(ARGV[4])
if keep > 0 then
  -- Logins within one millisecond still rank by arrival, so the oldest is the one ended.
  local top = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
  if top[2] ~= nil and tonumber(top[2]) >= at then at = tonumber(top[2]) + 1 end
end
redis.call('ZADD', KEYS[1], at, ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
-- Each login adds one token and drops the two oldest if their records have expired.
for _, old in ipairs(redis.call('ZRANGE', KEYS[1], 0, 1)) do
  if redis.call('EXISTS', ARGV[1] .. old) == 0 then redis.call('ZREM', KEYS[1], old) end
end
local ended = 0
if keep > 0 then
  for _, old in ipairs(redis.call('ZRANGE', KEYS[1], 0, -(keep + 1))) do
    redis.call('DEL', ARGV[1] .. old)
    redis.call('ZREM', KEYS[1], old)
    ended = ended + 1
  end
end
return ended
)lua";

// DEL answers 0 for a record that has already expired, so the sum counts only records that this
// call really ended.
constexpr std::string_view kRevokeScript = R"lua(
local n = 0
for _, t in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  n = n + redis.call('DEL', ARGV[1] .. t)
end
redis.call('DEL', KEYS[1])
return n
)lua";

// ZRANGE returns the whole list before the loop starts, so removing members on the way skips none.
constexpr std::string_view kLiveScript = R"lua(
local n = 0
for _, t in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  if redis.call('EXISTS', ARGV[1] .. t) == 1 then n = n + 1 else redis.call('ZREM', KEYS[1], t) end
end
return n
)lua";

// Built through TokenKey so that the scripts and the C++ code agree on the record names. The
// scripts append the token text to it, so "%v" has to stay last in the key format.
std::string RecordPrefix() { return TokenKey(""); }

Result<int64_t> Integer(Result<redis::Reply> got) {
  if (!got.ok()) return got.error();
  // A reply of another type becomes an error here, so it cannot pass for a count.
  if (got->type != redis::Reply::Type::kInteger)
    return Error("redis: unexpected reply to a token script");
  return got->integer;
}

}  // namespace

std::string PlayerTokensKey(std::string_view openid) {
  std::string key = "varnholt_tokens:";
  key.append(openid);
  return key;
}

namespace {

std::vector<std::string> RecordCommand(std::string_view openid, std::string_view tok,
                                       int64_t max_tokens) {
  // The "1" announces one key, the player's set; prefix, token, lifetime and cap follow as ARGV[1]
  // to ARGV[4]. A negative cap becomes 0, which the script takes as no limit. With a cap of 2 and
  // three tokens, the script's range 0 to -3 covers exactly the oldest one.
  return {"EVAL",
          std::string(kRecordScript),
          "1",
          PlayerTokensKey(openid),
          RecordPrefix(),
          std::string(tok),
          std::to_string(kTokenTTL.count()),
          std::to_string(std::max<int64_t>(0, max_tokens))};
}

}  // namespace

Result<int64_t> RecordToken(const redis::Client& rds, std::string_view openid, std::string_view tok,
                            int64_t max_tokens) {
  return Integer(rds.Command(RecordCommand(openid, tok, max_tokens)));
}

Result<int64_t> StoreAndRecordToken(const redis::Client& rds, const Info& info,
                                    int64_t max_tokens) {
  // A wait for replicas must follow the SET alone, so that path keeps its own round trip.
  if (rds.options().min_replicas_ack > 0) {
    // A store that fails or lacks its confirmations returns here, before the token joins the
    // player's set.
    if (Status stored = info.StoreRds(rds); !stored.ok()) return stored.error();
    return RecordToken(rds, info.Openid, info.Token, max_tokens);
  }
  // The SET has to come first: the script drops either of the two oldest members that has no
  // record, and a player's first token is one of them, so it would be removed as soon as it was
  // added.
  return Integer(rds.Sequence(
      {{"SET", TokenKey(info.Token), info.Openid, "PX", std::to_string(kTokenTTL.count())},
       RecordCommand(info.Openid, info.Token, max_tokens)}));
}

Result<int64_t> RevokeTokens(const redis::Client& rds, std::string_view openid) {
  return Integer(rds.Command(
      {"EVAL", std::string(kRevokeScript), "1", PlayerTokensKey(openid), RecordPrefix()}));
}

Result<int64_t> LiveTokens(const redis::Client& rds, std::string_view openid) {
  return Integer(rds.Command(
      {"EVAL", std::string(kLiveScript), "1", PlayerTokensKey(openid), RecordPrefix()}));
}

std::string TokenKey(std::string_view tok) { return text::Format(token, {tok}); }

Status Info::StoreRds(const redis::Client& rds) const {
  return rds.SetAcked(TokenKey(Token), Openid, kTokenTTL);
}

bool Info::LoadRds(const redis::Client& rds) {
  // Cleared first so that a miss or an error cannot leave an earlier identity in place.
  Openid.clear();
  auto got = rds.Get(TokenKey(Token));
  // The outer test catches a Redis failure and the inner one a missing record; both return false,
  // so the caller cannot tell them apart.
  if (!got.ok() || !got->has_value()) return false;
  Openid = std::move(**got);
  if (Openid.empty()) return false;
  // Only the expiry starts anew here: no replica wait on every request. Best effort: if it
  // fails the token keeps its old expiry and this request is still served.
  (void)rds.Set(TokenKey(Token), Openid, kTokenTTL);
  return true;
}

void Info::StoreCtx(http::Context& c) const {
  c.Set(std::string(kUserKey), std::make_shared<const Info>(*this));
}

void Info::LoadCtx(const http::Context& c) {
  const std::any* slot = c.Get(kUserKey);
  if (slot == nullptr) return;
  // The cast needs exactly the pointer type that StoreCtx puts in; for any other type it yields
  // null instead of throwing, and this Info stays unchanged.
  if (const auto* info = std::any_cast<std::shared_ptr<const Info>>(slot)) {
    if (*info) Openid = (*info)->Openid;
  }
}

Info LoadCtx(const http::Context& c) {
  Info out;
  out.LoadCtx(c);
  return out;
}

}  // namespace varnholt::xctx

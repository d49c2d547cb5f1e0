#include "pkg/xlimit/xlimit.h"

#include <string_view>

namespace varnholt::xlimit {
namespace {

// KEYS: the counters' names; ARGV: count and window (ms) of each, in the same order. Returns
// the longest wait until a refusing window ends, 0 when every count is within its rule.
constexpr std::string_view kScript = R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local wait = 0
for i, name in ipairs(KEYS) do
  local count = tonumber(ARGV[2 * i - 1])
  local window = tonumber(ARGV[2 * i])
  local start = now - now % window
  local key = 'varnholt_rl:' .. name .. ':' .. start
  local n = redis.call('INCR', key)
  if n == 1 then redis.call('PEXPIRE', key, window + 1000) end
  if n > count and start + window - now > wait then wait = start + window - now end
end
return wait
)lua";

}  // namespace

Result<Verdict> Hit(const redis::Client& rds, const std::vector<Counted>& counted) {
  std::vector<std::string> args{"EVAL", std::string(kScript), "0"};
  std::vector<std::string> rules;
  size_t keys = 0;
  for (const Counted& c : counted) {
    if (!c.rule.on()) continue;
    args.push_back(c.name);
    rules.push_back(std::to_string(c.rule.count));
    rules.push_back(std::to_string(c.rule.window.count()));
    ++keys;
  }
  if (keys == 0) return Verdict{};
  args[2] = std::to_string(keys);
  args.insert(args.end(), rules.begin(), rules.end());
  auto got = rds.Command(args);
  if (!got.ok()) return got.error();
  if (got->type != redis::Reply::Type::kInteger) {
    return Error("redis: unexpected reply to the rate-limit script");
  }
  Verdict v;
  v.allowed = got->integer <= 0;
  v.retry_after = std::chrono::milliseconds(got->integer);
  return v;
}

}  // namespace varnholt::xlimit

-- Every request logs in a player never seen before.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
local counter = 0
local prefix = os.getenv("BENCH_PREFIX") or "bench"
-- The driver gives every wrk run a prefix of its own, so no uuid comes back in a later run.
request = function()
  counter = counter + 1
  local body = "uuid=" .. prefix .. "-" .. index .. "-" .. counter .. "&nickname=n"
  return wrk.format("POST", nil, {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end

-- Every request logs in a player never seen before.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
local counter = 0
local prefix = os.getenv("BENCH_PREFIX") or "bench"
setup = function(thread) thread:set("tid", tostring(math.random(1, 1e9))) end
request = function()
  counter = counter + 1
  local body = "uuid=" .. prefix .. "-" .. tid .. "-" .. counter .. "&nickname=n"
  return wrk.format("POST", "/varnholt/v1/login",
    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end

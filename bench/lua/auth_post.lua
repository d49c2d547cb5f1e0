-- An authenticated POST that rotates over the logged-in players of BENCH_PLAYERS ("openid token"
-- lines), so the benchmark measures the service rather than one hot wallet row. Body from
-- BENCH_BODY.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
local body = os.getenv("BENCH_BODY") or ""
local players = {}
local pos = 0

function init(args)
  for _, line in ipairs(read_lines(os.getenv("BENCH_PLAYERS"))) do
    local openid, token = split2(line)
    players[#players + 1] = {openid, token}
  end
  pos = index * 7  -- threads start at different players
end

request = function()
  pos = pos + 1
  local p = players[pos % #players + 1]
  return wrk.format(nil, nil, {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["userid"] = p[1],
    ["token"] = p[2],
  }, body)
end
wrk.method = "POST"

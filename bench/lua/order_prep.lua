-- Creates unsettled orders through the order route for the settlement benchmark. Run it with one
-- connection per thread, so each answer belongs to the request just sent: every thread rotates
-- over the players of BENCH_PLAYERS and writes "orderid openid token" lines to
-- BENCH_ORDERS_OUT.<thread>, stopping after BENCH_ORDERS_PER_THREAD orders.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
local players = {}
local pos = 0
local made = 0
local want = tonumber(os.getenv("BENCH_ORDERS_PER_THREAD") or "0")
local sink
local last

function init(args)
  for _, line in ipairs(read_lines(os.getenv("BENCH_PLAYERS"))) do
    local openid, token = split2(line)
    players[#players + 1] = {openid, token}
  end
  pos = index * 7
  sink = io.open(os.getenv("BENCH_ORDERS_OUT") .. "." .. index, "w")
  sink:setvbuf("line")  -- a run cut short by its deadline keeps every order it made
end

request = function()
  pos = pos + 1
  last = players[pos % #players + 1]
  return wrk.format("POST", nil, {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["userid"] = last[1],
    ["token"] = last[2],
  }, "bean=60&url=")
end

response = function(status, headers, body)
  local id = body:match('"orderid":"(%d+)"')
  if status == 200 and id then
    sink:write(id .. " " .. last[1] .. " " .. last[2] .. "\n")
    made = made + 1
  else
    bad = bad + 1
  end
  if made >= want then
    wrk.thread:stop()
  end
end

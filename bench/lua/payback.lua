-- Settlement: each request names an unsettled order of its own from BENCH_ORDERS
-- ("orderid openid token" lines), each thread taking its own slice of the file. Once a slice is
-- used up, its last order is sent again and the refusal counts as a bad answer.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
local orders = {}
local pos = 0

function init(args)
  local all = read_lines(os.getenv("BENCH_ORDERS"))
  local n = tonumber(os.getenv("BENCH_THREADS"))
  local per = math.floor(#all / n)
  for i = index * per + 1, (index + 1) * per do orders[#orders + 1] = all[i] end
end

request = function()
  if pos < #orders then pos = pos + 1 end
  local id, openid, token = split2(orders[pos])
  return wrk.format("POST", nil, {
    ["orderid"] = id,
    ["receipt"] = "bench-receipt",
    ["userid"] = openid,
    ["token"] = token,
  }, "")
end

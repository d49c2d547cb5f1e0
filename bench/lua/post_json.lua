-- The same JSON POST again and again, body from BENCH_BODY.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BENCH_BODY") or ""

-- The same player logs in again and again.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "uuid=" .. (os.getenv("BENCH_PREFIX") or "bench") .. "-returning&nickname=n"

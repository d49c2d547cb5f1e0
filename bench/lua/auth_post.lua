-- An authenticated POST: userid and token from the environment, body from BENCH_BODY.
package.path = package.path .. ";" .. os.getenv("BENCH_LUA") .. "/?.lua"
require("common")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["userid"] = os.getenv("BENCH_OPENID")
wrk.headers["token"] = os.getenv("BENCH_TOKEN")
wrk.body = os.getenv("BENCH_BODY") or ""

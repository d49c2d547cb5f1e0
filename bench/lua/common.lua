-- Shared by every scenario: per-thread index, an optional check of each answer body, and one
-- machine-readable summary line at the end of a run.
--   BENCH_EXPECT  text every answer body must contain (unset: bodies are not read)
local threads = {}
local next_index = 0

function setup(thread)
  thread:set("index", next_index)
  next_index = next_index + 1
  table.insert(threads, thread)
  if thread_setup then thread_setup(thread) end
end

bad = 0
local expect = os.getenv("BENCH_EXPECT")
if expect and expect ~= "" then
  response = function(status, headers, body)
    if status < 200 or status > 299 then return end  -- counted by wrk already
    if not string.find(body, expect, 1, true) then
      bad = bad + 1
      if not bad_sample then bad_sample = body end
    end
  end
end

-- Lines of a file as a table, for the per-thread slices of prepared data.
function read_lines(path)
  local out = {}
  for line in io.lines(path) do out[#out + 1] = line end
  return out
end

function split2(line)
  local a, b, c = line:match("^(%S+)%s+(%S+)%s*(%S*)$")
  return a, b, c
end

function report(summary, latency)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  local bad_total = 0
  for _, t in ipairs(threads) do
    bad_total = bad_total + (t:get("bad") or 0)
    local s = t:get("bad_sample")
    if s then io.write("WRKBAD " .. string.sub(s, 1, 300):gsub("\n", " ") .. "\n") end
  end
  io.write(string.format(
    "WRKJSON {\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"errors\":%d,\"non2xx\":%d," ..
    "\"bad\":%d,\"requests\":%d}\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, errors, e.status, bad_total, summary.requests))
end
done = report

-- wrk script of bench/run.sh: one scenario against the service (or nginx for health).
--   wrk -s bench/load.lua URL -- SCENARIO THREADS [TOKENS_FILE [DOCUMENT_FILE [PART/PARTS]]]
-- SCENARIO is health, me, settings, put or patch (one member of the stored document set to
-- another value of the same length, as a JSON Merge Patch). Each wrk thread takes its own
-- share of the seeded tokens and walks through it request by request, so requests in flight
-- at once belong to different users (for put: as many concurrent writers of different users
-- as connections).
-- PART/PARTS (1/1 unless given) keeps this wrk to one slice of the tokens: two wrk at once,
-- one reading with 1/2 and one writing with 2/2, are readers and writers of different users.
-- The done hook prints one machine-readable line beginning with "wrk ".

local paths = {
  health = "/api/v1/health",
  me = "/api/v1/me",
  settings = "/api/v1/settings",
  put = "/api/v1/settings",
  patch = "/api/v1/settings",
}

-- Requests prepared per thread: all of its share for the small ones, fewer for put, whose
-- bodies carry a whole document each. Either way far more users than connections per thread.
-- patch writes the same users as put, so that the two compare writes of the same documents.
local maxPrepared = { health = 1, me = 4096, settings = 4096, put = 256, patch = 256 }

local nextIndex = 0
function setup(thread)
  thread:set("index", nextIndex)
  nextIndex = nextIndex + 1
end

local function readAll(path)
  local file = assert(io.open(path, "rb"), "cannot open " .. path)
  local text = file:read("*a")
  file:close()
  return text
end

local requests = {}
local position = 0

function init(args)
  local scenario = args[1]
  local threads = tonumber(args[2])
  local path = assert(paths[scenario], "unknown scenario " .. tostring(scenario))
  if scenario == "health" then
    requests[1] = wrk.format("GET", path)
    return
  end
  local tokens = {}
  for line in io.lines(args[3]) do
    if line ~= "" then tokens[#tokens + 1] = line end
  end
  local part, parts = 1, 1
  if args[5] then
    part, parts = string.match(args[5], "^(%d+)/(%d+)$")
    part, parts = tonumber(part), tonumber(parts)
    assert(part and parts and part >= 1 and part <= parts, "bad slice " .. args[5])
  end
  local slice = math.floor(#tokens / parts)
  local share = math.floor(slice / threads)
  assert(share >= 1, "fewer tokens than wrk threads")
  local first = (part - 1) * slice + index * share
  local count = math.min(share, maxPrepared[scenario])
  local body = nil
  if scenario == "put" then
    body = '{"device":"bench","document":' .. readAll(args[4]) .. '}'
  end
  for i = 1, count do
    local headers = { ["Authorization"] = "Bearer " .. tokens[first + i] }
    if scenario == "patch" then
      headers["Content-Type"] = "application/merge-patch+json"
      -- The seeded document's first member, "theme":"dark", set to a value of the same length
      -- (one for each user): as the put's, the written document keeps the stored size, which
      -- SQLite rewrites in place, writing only the pages that changed. A patch that changed
      -- the size (a new key) would rewrite all of a 60 KiB document, several times the cost,
      -- and would do so again in every round after the ceiling's put wrote the seed back.
      requests[i] = wrk.format("PATCH", path, headers, string.format('{"theme":"%04d"}', i % 10000))
    else
      if body then headers["Content-Type"] = "application/json" end
      requests[i] = wrk.format(scenario == "put" and "PUT" or "GET", path, headers, body)
    end
  end
end

function request()
  position = position % #requests + 1
  return requests[position]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "errors_connect=%d errors_read=%d errors_write=%d errors_status=%d errors_timeout=%d\n",
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end

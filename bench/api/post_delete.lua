-- wrk: creates, each answered one followed by the delete of the alarm it made,
-- so that the table keeps its size however long the run; with the argument
-- "creates", creates only. Prints how many creates and deletes were
-- acknowledged, and how many were answered otherwise.
local threads = {}
local body = '{"name":"Bench","time":"07:30","trigger":"30 7 30 2 *"}'

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  createsOnly = args[1] == "creates"
  ids = {}
  created = 0
  deleted = 0
  other = 0
end

function request()
  local id = table.remove(ids)
  if id then
    return wrk.format("DELETE", "/api/alarms/" .. id)
  end
  return wrk.format("POST", "/api/alarms", {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, resp)
  if status == 201 then
    created = created + 1
    local id = resp:match('"id":(%d+)')
    if id and not createsOnly then table.insert(ids, id) end
  elseif status == 204 then
    deleted = deleted + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local c, d, o = 0, 0, 0
  for _, t in ipairs(threads) do
    c = c + t:get("created")
    d = d + t:get("deleted")
    o = o + t:get("other")
  end
  io.write(string.format("acked: created %d deleted %d other %d in %.2f s\n", c, d, o,
                         summary.duration / 1e6))
end

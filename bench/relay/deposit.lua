-- wrk script: 1 KiB deposits spread over 64 mailboxes, as many devices writing at once would.
local body = string.rep("x", 1024)
local paths = {}
math.randomseed(os.time())
for i = 1, 64 do
  local id = {}
  for j = 1, 64 do id[j] = string.format("%x", math.random(0, 15)) end
  paths[i] = "/v2/mailbox/" .. table.concat(id) .. "/deposit?ttl=3600"
end
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", paths[(n % 64) + 1], {["Content-Type"] = "text/plain"}, body)
end

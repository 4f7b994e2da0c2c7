
-- Shared end: decide with every rule, then record with every rule only if
-- all of them admit.
local n = #rules
local cost = tonumber(ARGV[3 * n + 1])
local now = tonumber(ARGV[3 * n + 2])
local op = ARGV[3 * n + 3]

local names = {}
for i, rule in ipairs(rules) do
  for _, field in ipairs(rule.fields) do names[#names + 1] = tags[i] .. field end
end

if op == '2' then
  local gone = redis.call('HDEL', KEYS[1], unpack(names))
  if gone > 0 then gone = 1 end
  return {1, gone}
end

if now < 0 then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local stored = redis.call('HMGET', KEYS[1], unpack(names))
local admitted = true
local least, wait, ttl = nil, 0, 0
local writes = {}
local at = 0
for i, rule in ipairs(rules) do
  local k = #rule.fields
  local ok, left, a, b = rule.decide(tonumber(ARGV[3 * i - 2]), tonumber(ARGV[3 * i - 1]),
                                     tonumber(ARGV[3 * i]), cost, now, unpack(stored, at + 1, at + k))
  if least == nil or left < least then least = left end
  if ok then
    -- the hash lives as long as the longest-lived rule needs it
    if a > ttl then ttl = a end
    for j = 1, k do
      writes[#writes + 1] = names[at + j]
      writes[#writes + 1] = b[j]
    end
  else
    admitted = false
    -- the wait after which every rule admits, if nothing else comes in
    if a > wait then wait = a end
  end
  at = at + k
end

if not admitted then return {-math.max(0, least), wait} end
if op == '1' and cost > 0 then
  redis.call('HSET', KEYS[1], unpack(writes))
  redis.call('PEXPIRE', KEYS[1], ttl)
  return {1, least - cost}
end
return {1, least}

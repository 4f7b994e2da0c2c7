
-- Shared end: decide with every rule, then record with every rule only if
-- all of them admit. limiter_script() fills in the placeholders ($$word) for
-- the rules of one limiter (see algorithms.py), so no loop runs per call.
local cost = tonumber(ARGV[$cost])
local now = tonumber(ARGV[$now])
local op = ARGV[$op]
-- 3 gives back `cost` units a hit recorded: it runs as a hit of -cost, which
-- each rule floors at its empty state
if op == '3' then cost = -cost end
if op == '2' then
  if redis.call('HDEL', KEYS[1], $fields) > 0 then return {1, 1} end
  return {1, 0}
end
if now < 0 then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local stored = redis.call('HMGET', KEYS[1], $fields)
$decide
local least = math.min($lefts)
if not ($admitted) then
  -- the longest wait of the rules that refuse: then every rule admits, if
  -- nothing else comes in
  local wait = 0
$waits
  return {-math.max(0, least), wait, $unchanged}
end
if (op == '1' and cost > 0) or (op == '3' and cost < 0) then
  redis.call('HSET', KEYS[1], $writes)
  -- the hash lives as long as the longest-lived rule needs it
  redis.call('PEXPIRE', KEYS[1], math.max($ttls))
  return {1, least - cost, $recorded}
end
return {1, least, $unchanged}

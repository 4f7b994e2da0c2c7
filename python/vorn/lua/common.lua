-- Shared start of every rule's script (the rule's own part follows).
-- ARGV     limit, period_ms, burst, cost, now_ms (< 0: server clock), consume (1) or peek (0)
-- Reply    admitted: {1, remaining}   refused: {-remaining, ms to wait}
local GRACE = 1000
local limit = tonumber(ARGV[1])
local period = tonumber(ARGV[2])
local burst = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])
local now = tonumber(ARGV[5])
local consume = ARGV[6] == '1'
if now < 0 then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- all operands stay below 2^52, where a double holds integers and their
-- floored quotients exactly
local function ceil_div(a, b)
  local q = math.floor(a / b)
  if q * b < a then q = q + 1 end
  return q
end


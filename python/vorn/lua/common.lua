-- Shared start of every limiter's script. The rules' own parts follow, then
-- the list of the limiter's rules, then the shared end (limiter.lua).
-- KEYS[1]  one hash with every rule's fields; with several rules each field
--          name starts with the rule's position ('1.', '2.', ...)
-- ARGV     for each rule: limit, period_ms, burst; then cost,
--          now_ms (< 0: server clock), and 1 to hit, 0 to peek, 2 to reset
-- Reply    admitted: {1, remaining}   refused: {-remaining, ms to wait}
--          reset: {1, 1 if the key held state for these rules, else 0}
local GRACE = 1000

-- all operands stay below 2^52, where a double holds integers and their
-- floored quotients exactly
local function ceil_div(a, b)
  local q = math.floor(a / b)
  if q * b < a then q = q + 1 end
  return q
end

-- A rule is {fields = {...}, decide = function(limit, period, burst, cost,
-- now, <stored fields>...)}: a stored field is false when absent. decide
-- answers true, capacity left before the cost, key TTL, {fields to store}
-- when the rule admits, and false, capacity left, ms to wait when it does
-- not. It writes nothing.

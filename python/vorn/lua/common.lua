-- Shared start of every limiter's script. The rules' own parts follow, then
-- the shared end (limiter.lua), filled in with the limiter's rules.
-- KEYS[1]  one hash with every rule's fields; with several rules each field
--          name starts with the rule's position ('1.', '2.', ...)
-- ARGV     for each rule: limit, period_ms, burst; then cost,
--          now_ms (< 0: server clock), and 1 to hit, 0 to peek, 2 to reset,
--          3 to refund
-- Reply    admitted: {1, remaining}   refused: {-remaining, ms to wait}
--          then, for each rule, its remaining and the ms until its whole
--          quota is available again (after the request if it was recorded)
--          reset: {1, 1 if the key held state for these rules, else 0}
local GRACE = 1000

-- all operands stay below 2^52, where a double holds integers and their
-- floored quotients exactly
local function ceil_div(a, b)
  local q = math.floor(a / b)
  if q * b < a then q = q + 1 end
  return q
end

-- A rule is a function (limit, period, burst, cost, now, <its stored
-- fields>...), where a field is false when absent. It answers
--   admitted: true, capacity left before the cost, TTL in ms, {fields to store},
--             ms until the whole capacity is back as things stand, and as
--             they would stand with the request recorded
--   refused:  false, capacity left, ms to wait, nil, ms until the whole
--             capacity is back
-- and writes nothing: the shared end records only when every rule admits.
-- A refund comes as a negative cost, which a rule admits and takes off its
-- state no further than empty.

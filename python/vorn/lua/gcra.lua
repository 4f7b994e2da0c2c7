-- GCRA (generic cell rate algorithm): every unit moves the theoretical
-- arrival time (TAT) on by T = period / limit ms; a request is admitted when
-- the TAT it would leave runs at most burst * T ahead of the clock. Times
-- ahead of the clock are kept multiplied by `limit`, so T is exact.
-- KEYS[1]  hash {s = whole ms of the TAT, f = the rest, in 1/limit ms (0 <= f < limit)}

local cap = burst * period           -- burst * T, times limit
local s, f = now, 0
local state = redis.call('HMGET', KEYS[1], 's', 'f')
if state[1] then
  s = tonumber(state[1])
  f = tonumber(state[2])
  -- the last admission was no earlier than TAT - burst * T: a clock further
  -- behind counts as that time
  local earliest = s - ceil_div(cap, limit)
  if now < earliest then now = earliest end
  -- a TAT in the past starts again from the clock
  if s < now then
    s = now
    f = 0
  end
end

local lag = (s - now) * limit + f    -- (max(TAT, now) - now) * limit
local need = cost * period           -- cost * T, times limit
if lag + need <= cap then
  if not consume then return {1, math.floor((cap - lag) / period)} end
  if cost > 0 then
    local total = f + need
    local whole = math.floor(total / limit)
    local ns = s + whole
    local nf = total - whole * limit
    redis.call('HSET', KEYS[1], 's', ns, 'f', nf)
    -- the key means nothing once the clock has passed the TAT
    local ttl = ns - now
    if nf > 0 then ttl = ttl + 1 end
    redis.call('PEXPIRE', KEYS[1], ttl + GRACE)
  end
  return {1, math.floor((cap - lag - need) / period)}
end
return {-math.max(0, math.floor((cap - lag) / period)), ceil_div(lag + need - cap, limit)}

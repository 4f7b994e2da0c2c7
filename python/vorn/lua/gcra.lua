
-- GCRA (generic cell rate algorithm): every unit moves the theoretical
-- arrival time (TAT) on by T = period / limit ms; a request is admitted when
-- the TAT it would leave runs at most burst * T ahead of the clock. Times
-- ahead of the clock are kept multiplied by `limit`, so T is exact.
-- fields: s = whole ms of the TAT, f = the rest, in 1/limit ms (0 <= f < limit)
local function gcra(limit, period, burst, cost, now, s, f)
  local cap = burst * period           -- burst * T, times limit
  if s then
    s = tonumber(s)
    f = tonumber(f)
    -- the last admission was no earlier than TAT - burst * T: a clock further
    -- behind counts as that time
    local earliest = s - ceil_div(cap, limit)
    if now < earliest then now = earliest end
    -- a TAT in the past starts again from the clock
    if s < now then
      s = now
      f = 0
    end
  else
    s, f = now, 0
  end

  local lag = (s - now) * limit + f    -- (max(TAT, now) - now) * limit
  local need = cost * period           -- cost * T, times limit
  local left = math.floor((cap - lag) / period)
  if lag + need <= cap then
    -- a refund moves the TAT back no further than the clock
    if need < -lag then need = -lag end
    local total = f + need
    local whole = math.floor(total / limit)
    local ns = s + whole
    local nf = total - whole * limit
    -- the key means nothing once the clock has passed the TAT
    local ttl = ns - now
    if nf > 0 then ttl = ttl + 1 end
    return true, left, ttl + GRACE, {ns, nf}, ceil_div(lag, limit), ttl
  end
  return false, left, ceil_div(lag + need - cap, limit), nil, ceil_div(lag, limit)
end


-- Fixed window: at most `limit` units per aligned window of `period` ms.
-- fields: w = window start (ms), n = units admitted in it
local function fixed_window(limit, period, burst, cost, now, w, n)
  local start = now - now % period
  local count = 0
  if w then
    w = tonumber(w)
$clock_behind_window
    if w == start then count = tonumber(n) end
  end
  local reset = start + period - now
  local full = 0
  if count > 0 then full = reset end
  if cost < -count then cost = -count end  -- a refund empties the window at most
  if count + cost <= limit then
    return true, limit - count, reset + GRACE, {start, count + cost}, full, reset
  end
  return false, limit - count, reset, nil, full
end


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
  if count + cost <= limit then
    return true, limit - count, reset + GRACE, {start, count + cost}
  end
  return false, limit - count, reset
end

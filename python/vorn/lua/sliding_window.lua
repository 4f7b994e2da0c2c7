
-- Sliding window, weighted two-window counter: the units of the previous
-- aligned window count with the share of it that still lies inside the last
-- `period` ms. Admitted when
--     current + ceil(previous * (period - elapsed) / period) + cost <= limit
-- where elapsed is the time since the current window started.
-- fields: w = current window start (ms), n = its units, p = previous window's units
local function sliding_window(limit, period, burst, cost, now, w, n, p)
  local start = now - now % period
  local cur, prev = 0, 0
  if w then
    w = tonumber(w)
$clock_behind_window
    if w == start then
      cur = tonumber(n)
      prev = tonumber(p)
    elseif w == start - period then
      prev = tonumber(n)
    end
  end

  if cost < -cur then cost = -cur end  -- a refund empties the window at most
  local elapsed = now - start
  local used = cur + ceil_div(prev * (period - elapsed), period)
  -- the current count weighs until the end of the next window, the
  -- previous one's until the end of this one
  local full = 0
  if cur > 0 then full = 2 * period - elapsed elseif prev > 0 then full = period - elapsed end
  if used + cost <= limit then
    return true, limit - used, 2 * period - elapsed + GRACE, {start, cur + cost, prev}, full, 2 * period - elapsed
  end

  -- Refused: the earliest offset in this window where the previous window's
  -- share has shrunk enough, else the earliest offset in the next one (where
  -- this window's count becomes the previous one).
  local wait
  local room = limit - cur - cost
  local at = period
  if room >= 0 and prev > 0 then at = period - math.floor(room * period / prev) end
  if at < period then
    wait = at - elapsed
  else
    local at_next = 0
    if cur > 0 then at_next = math.max(0, period - math.floor((limit - cost) * period / cur)) end
    wait = period - elapsed + at_next
  end
  return false, limit - used, wait, nil, full
end

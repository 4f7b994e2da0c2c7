-- Fixed window: at most `limit` units per aligned window of `period` ms.
-- KEYS[1]  hash {w = window start (ms), n = units admitted in it}

local start = now - now % period
local count = 0
local state = redis.call('HMGET', KEYS[1], 'w', 'n')
if state[1] then
  local w = tonumber(state[1])
  if w > start then
    -- a clock behind the stored window counts as that window's start
    now = w
    start = w
  end
  if w == start then count = tonumber(state[2]) end
end

local reset = start + period - now
if count + cost <= limit then
  if not consume then return {1, limit - count} end
  if cost > 0 then
    redis.call('HSET', KEYS[1], 'w', start, 'n', count + cost)
    redis.call('PEXPIRE', KEYS[1], reset + GRACE)
  end
  return {1, limit - count - cost}
end
return {-math.max(0, limit - count), reset}

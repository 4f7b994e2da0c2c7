-- Token bucket: holds up to `burst` tokens, refilled at `limit` tokens per
-- `period` ms; a request takes `cost` tokens. Tokens are kept multiplied by
-- the period, so a refill of `limit` per ms is exact in integers.
-- KEYS[1]  hash {t = time of the last update (ms), v = tokens * period_ms}

local cap = burst * period
local level = cap
local state = redis.call('HMGET', KEYS[1], 't', 'v')
if state[1] then
  local t = tonumber(state[1])
  level = math.min(cap, tonumber(state[2]))
  -- a clock behind the last update counts as the time of that update
  if now < t then now = t end
  local missing = cap - level
  -- refill, without forming elapsed * limit when it would pass the brim
  if now - t > math.floor(missing / limit) then
    level = cap
  else
    level = level + (now - t) * limit
  end
end

local need = cost * period
if need <= level then
  if not consume then return {1, math.floor(level / period)} end
  local left = level - need
  if cost > 0 then
    redis.call('HSET', KEYS[1], 't', now, 'v', left)
    -- a full bucket is the same as no key
    redis.call('PEXPIRE', KEYS[1], ceil_div(cap - left, limit) + GRACE)
  end
  return {1, math.floor(left / period)}
end
return {-math.floor(level / period), ceil_div(need - level, limit)}

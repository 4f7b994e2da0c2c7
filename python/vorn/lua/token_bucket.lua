
-- Token bucket: holds up to `burst` tokens, refilled at `limit` tokens per
-- `period` ms; a request takes `cost` tokens. Tokens are kept multiplied by
-- the period, so a refill of `limit` per ms is exact in integers.
-- fields: t = time of the last update (ms), v = tokens * period_ms
local function token_bucket(limit, period, burst, cost, now, t, v)
  local cap = burst * period
  local level = cap
  if t then
    t = tonumber(t)
    level = math.min(cap, tonumber(v))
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
  if need < level - cap then need = level - cap end  -- a refund fills the bucket at most
  if need <= level then
    local left = level - need
    -- a full bucket is the same as no key
    local refill = ceil_div(cap - left, limit)
    return true, math.floor(level / period), refill + GRACE, {now, left}, ceil_div(cap - level, limit), refill
  end
  return false, math.floor(level / period), ceil_div(need - level, limit), nil, ceil_div(cap - level, limit)
end

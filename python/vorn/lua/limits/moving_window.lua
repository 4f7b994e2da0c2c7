
local limit = tonumber(ARGV[1])
local expiry = tonumber(ARGV[2])

$now_us

local target = now_us - expiry * 1000000
local low, high, index = 0, limit - 1, nil
while low <= high do
    local mid = math.floor((low + high) / 2)
    local value = tonumber(redis.call('lindex', KEYS[1], mid))
    if value and value >= target then
        index = mid
        low = mid + 1
    else
        high = mid - 1
    end
end
if index then
    return {tonumber(redis.call('lindex', KEYS[1], index)), index + 1}
end
return {now_us, 0}

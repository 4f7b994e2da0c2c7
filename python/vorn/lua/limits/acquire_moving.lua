
local limit = tonumber(ARGV[1])
local expiry = tonumber(ARGV[2])
local amount = tonumber(ARGV[3])
if amount > limit then
    return {0, 0}
end

$now_us

local entry = redis.call('lindex', KEYS[1], limit - amount)
if entry and tonumber(entry) >= now_us - expiry * 1000000 then
    return {0, 0}
end
local stamp = string.format('%.0f', now_us)
local entries = {}
for i = 1, amount do
    entries[i] = stamp
end
for i = 1, #entries, 5000 do
    redis.call('lpush', KEYS[1], unpack(entries, i, math.min(i + 4999, #entries)))
end
redis.call('ltrim', KEYS[1], 0, limit - 1)
redis.call('expire', KEYS[1], expiry)
return {1, 0}

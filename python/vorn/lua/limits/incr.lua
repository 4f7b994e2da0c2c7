
local amount = tonumber(ARGV[2])
local current = redis.call('incrby', KEYS[1], amount)
if current == amount then
    redis.call('expire', KEYS[1], ARGV[1])
end
return {current, 0}

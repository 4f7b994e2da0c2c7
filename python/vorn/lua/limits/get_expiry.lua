
local t = redis.call('time')
local ttl = redis.call('ttl', KEYS[1])
if ttl < 0 then ttl = 0 end
return {tonumber(t[1]) + ttl, tonumber(t[2])}

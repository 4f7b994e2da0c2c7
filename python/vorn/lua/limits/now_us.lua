local t = redis.call('time')
local now_us = tonumber(t[1]) * 1000000 + tonumber(t[2])

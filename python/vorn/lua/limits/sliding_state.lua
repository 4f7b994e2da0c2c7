local expiry = tonumber(ARGV[1]) * 1000
local t = redis.call('time')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local s = redis.call('hmget', KEYS[1], 'c', 'ct', 'p', 'pt')
local c, ct = tonumber(s[1]) or 0, tonumber(s[2]) or 0
local p, pt = tonumber(s[3]) or 0, tonumber(s[4]) or 0
if ct <= now then c, ct = 0, 0 end
if pt <= now then p, pt = 0, 0 end
local shifted = false
if ct > 0 and ct - now < expiry then
    p, pt, c, ct = c, ct, 0, ct + expiry
    shifted = true
end
local function save()
    redis.call('hset', KEYS[1], 'c', c, 'ct', ct, 'p', p, 'pt', pt)
    redis.call('pexpireat', KEYS[1], math.max(ct, pt))
end
-- Times to live in whole milliseconds, rounded down: a window that began
-- within the current millisecond has less than its full time left.
local now_up = math.ceil((tonumber(t[1]) * 1000000 + tonumber(t[2])) / 1000)
local previous_ttl, current_ttl = 0, 0
if pt > now_up then previous_ttl = pt - now_up end
if ct > now_up then current_ttl = ct - now_up end

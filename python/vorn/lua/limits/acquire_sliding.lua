
$sliding_state

local limit = tonumber(ARGV[2])
local amount = tonumber(ARGV[3])
if amount > limit then
    return {0, 0}
end
local weighted = math.floor(p * previous_ttl / expiry) + c
if weighted + amount > limit then
    if shifted then save() end
    return {0, 0}
end
if ct > 0 then
    c = c + amount
else
    c, ct = amount, now + expiry * 2
end
save()
return {1, 0}

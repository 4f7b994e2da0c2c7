
$sliding_state

if shifted then save() end
local m = expiry * 2 + 1
local previous, current = p * m + previous_ttl, c * m + current_ttl
if previous >= 9007199254740992 or current >= 9007199254740992 then
    return {-1, -1}
end
return {previous, current}

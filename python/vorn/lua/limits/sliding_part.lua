
$sliding_state

if shifted then save() end
if tonumber(ARGV[2]) == 0 then
    return {p, previous_ttl}
end
return {c, current_ttl}

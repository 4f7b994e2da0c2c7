
return {tonumber(redis.call('get', KEYS[1])) or 0, 0}

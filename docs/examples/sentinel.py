from vorn import GCRA, RateLimiter, RedisClient

# The login before "@" is the master's; the query's is the sentinels'
client = RedisClient.from_url(
    "redis+sentinel://:master-password@sentinel-1:26379,sentinel-2,sentinel-3/mymaster"
    "?sentinel_password=sentinel-password")
limiter = RateLimiter(client, GCRA(100, 60))

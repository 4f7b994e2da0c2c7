from vorn import GCRA, RateLimiter, RedisClusterClient

# One or more seed nodes; the client reads the slot map and follows MOVED and ASK
client = RedisClusterClient.from_url("redis://redis-1:6379,redis-2:6379,redis-3:6379",
                                     pool_size=5, command_timeout_ms=500)
limiter = RateLimiter(client, GCRA(100, 60))
decision = limiter.hit("user:42")

from vorn import GCRA, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379")
limiter = RateLimiter(client, GCRA(100, 60))  # 100 requests per minute per key

decision = limiter.hit("user:42")
if decision:
    print(f"admitted, {decision.remaining} left")
else:
    print(f"refused, try again in {decision.retry_after:.3f} s")

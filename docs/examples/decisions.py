from vorn import TokenBucket, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379")
limiter = RateLimiter(client, TokenBucket(10, 1, burst=20))  # 10 a second, bursts of 20

first = limiter.hit("user:42", cost=5)   # decides and, admitted, records 5
assert first.allowed and first.remaining == 15 and first.retry_after == 0
left = limiter.peek("user:42", cost=0)   # asks what is left, records nothing
assert left.remaining == 15
big = limiter.peek("user:42", cost=20)   # would 20 more pass now? no: retry_after says when
assert not big and big.retry_after > 0
assert first.source == "redis" and first.rules[0].rule == TokenBucket(10, 1, burst=20)
assert limiter.reset("user:42")          # forgets the key: True, there was something

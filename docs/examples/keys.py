import hashlib

from vorn import GCRA, FixedWindow, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379")


def redis_key(limiter: RateLimiter, key: str) -> str:
    """Where a limiter keeps one key's state: its prefix and the key's SHA-256."""
    return limiter.prefix + hashlib.sha256(key.encode()).hexdigest()


api = RateLimiter(client, GCRA(10, 1))
both = RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)])
shared = RateLimiter(client, GCRA(10, 1), prefix="myapp:api:")  # state shared with every "myapp:api:" limiter

assert api.prefix == "vorn:gcra:10:1000ms:b10:"
assert both.prefix == "vorn:fixed:1000:3600000ms+gcra:10:1000ms:b10:"
# one caller per key: a user, an API key, a tenant, an address... with a name space of its own
api.hit("user:42")
api.hit("ip:203.0.113.7")
print(redis_key(api, "user:42"))

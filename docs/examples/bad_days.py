from vorn import GCRA, RateLimiter, RedisClient
from vorn.metrics import register_prometheus  # pip install 'vorn[prometheus]'

client = RedisClient.from_url("redis://localhost:6379", command_timeout_ms=50)
limiter = RateLimiter(client, GCRA(100, 60),
                      refusal_cache=10_000,  # a hammering key is refused here, without Redis
                      on_error="allow")      # Redis down or slow: admit, and the breaker spares the wait
register_prometheus(limiter, "api")  # on prometheus_client's default registry

decision = limiter.hit("user:42")
print(decision.source)   # "redis", "cache", "policy" or "shadow": how it was made
print(limiter.stats())   # {"allowed": 1, "refused": 0, "refused_locally": 0, "error_allowed": 0, ...}

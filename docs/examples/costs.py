from vorn import TokenBucket, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379")
# A budget of 600 units a minute per API key, in bursts of up to 100 units
budget = RateLimiter(client, TokenBucket(600, 60, burst=100))

# What each endpoint costs: a search is ten lookups, an export fifty
COSTS = {"lookup": 1, "search": 10, "export": 50}


def charge(api_key: str, endpoint: str) -> bool:
    decision = budget.hit(api_key, cost=COSTS[endpoint])
    return decision.allowed


def left(api_key: str) -> int:
    return budget.peek(api_key, cost=0).remaining  # cost 0: what is left, nothing recorded

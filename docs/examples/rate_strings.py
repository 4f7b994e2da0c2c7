from vorn import GCRA, FixedWindow, RateLimiter, RedisClient, parse_rules

client = RedisClient.from_url("redis://localhost:6379")

# the limits as limits, Flask-Limiter, slowapi and django-ratelimit write them
api = RateLimiter(client, "10/second; 1000/day")

assert parse_rules("5/minute") == (GCRA(5, 60),)  # a GCRA rule, its burst the count
assert parse_rules("10 per 2 minutes") == (GCRA(10, 120),)
assert parse_rules("100/5m", kind="fixed") == (FixedWindow(100, 300),)  # Django's shorthand
# a list may mix rate strings and rules
quota = RateLimiter(client, ["10/second", FixedWindow(1000, 86400)])

try:
    parse_rules("5 a minute")
except ValueError as error:
    print(error)

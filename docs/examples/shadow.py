from vorn import GCRA, FixedWindow, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379", command_timeout_ms=250)
enforced = RateLimiter(client, GCRA(100, 60), on_error="allow")
# The stricter limit planned for next week: watched, not enforced
planned = RateLimiter(client, [GCRA(50, 60), FixedWindow(2000, 86400)], shadow=True, on_error="allow")


def admit(user: str) -> bool:
    would = planned.hit(user)
    if would.source == "shadow":  # the planned limit would have refused this request
        print(f"{user} would be refused for {would.retry_after:.1f} s under the planned limit")
    return enforced.hit(user).allowed


def report() -> str:
    stats = planned.stats()
    return f"planned limit: {stats['shadow_refused']} of {stats['allowed'] + stats['shadow_refused']} would be refused"

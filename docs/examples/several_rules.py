from vorn import GCRA, FixedWindow, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379")
# 5 a minute AND 20 a day: both must admit, and then both record; one script call
login = RateLimiter(client, [GCRA(5, 60), FixedWindow(20, 86400)])


def attempt(user: str) -> str:
    decision = login.hit(f"login:{user}")
    per_rule = ", ".join(f"{state.rule.name}: {state.remaining} left, full in {state.reset_after:.0f} s"
                         for state in decision.rules)
    verdict = "admitted" if decision else f"refused for {decision.retry_after:.1f} s"
    return f"{verdict} ({per_rule})"


if __name__ == "__main__":
    for _ in range(6):
        print(attempt("ada"))

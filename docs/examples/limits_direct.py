from limits import RateLimitItemPerMinute
from limits.storage import storage_from_string
from limits.strategies import MovingWindowRateLimiter

import vorn.limits_storage  # noqa: F401  (registers vorn+redis:// and the other schemes)

storage = storage_from_string("vorn+redis://localhost:6379", pool_size=8)
moving = MovingWindowRateLimiter(storage)
per_minute = RateLimitItemPerMinute(100)

if moving.hit(per_minute, "user", "42"):
    print("admitted; the window:", moving.get_window_stats(per_minute, "user", "42"))

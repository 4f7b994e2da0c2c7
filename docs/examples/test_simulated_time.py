"""Testing code that uses vorn: the plugin's redis-server, a fresh prefix
per test, and simulated time (now_ms) instead of sleeping."""

import uuid
from collections.abc import Iterator

import pytest

from vorn import GCRA, RateLimiter, RedisClient


@pytest.fixture
def limiter(vorn_redis_url: str) -> Iterator[RateLimiter]:
    """The application's limiter, on keys no other test sees."""
    with RedisClient.from_url(vorn_redis_url) as client:
        yield RateLimiter(client, GCRA(5, 60), prefix=f"test:{uuid.uuid4().hex}:")


def test_the_sixth_login_in_a_minute_is_refused(limiter: RateLimiter) -> None:
    start = 1_700_000_000_000  # simulated milliseconds: no sleeping, same result every run
    assert all(limiter.hit("ada", now_ms=start + i) for i in range(5))
    refused = limiter.hit("ada", now_ms=start + 5)
    assert not refused and refused.retry_after == pytest.approx(12, abs=0.01)  # one every 12 s
    assert limiter.hit("ada", now_ms=start + 12_000)  # 12 s later, one more


def test_reset_lets_a_user_in_again(limiter: RateLimiter) -> None:
    for _ in range(5):
        limiter.hit("bob")
    assert not limiter.hit("bob")
    assert limiter.reset("bob")
    assert limiter.hit("bob")

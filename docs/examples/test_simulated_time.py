"""Testing code that uses vorn: a redis-server of the tests' own, a fresh
prefix per test, and simulated time (now_ms) instead of sleeping."""

import shutil
import socket
import subprocess
import time
import uuid
from collections.abc import Iterator

import pytest

from vorn import GCRA, RateLimiter, RedisClient


@pytest.fixture(scope="session")
def redis_url(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """A private redis-server on a free loopback port, without persistence."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", str(tmp_path_factory.mktemp("redis"))],
                              stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    yield f"redis://127.0.0.1:{port}"
    server.terminate()
    server.wait()


@pytest.fixture
def limiter(redis_url: str) -> Iterator[RateLimiter]:
    """The application's limiter, on keys no other test sees."""
    with RedisClient.from_url(redis_url) as client:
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

"""vorn.testing: enforcement switched off for a block or a run, the pytest
plugin's fixture, and what `import vorn` leaves out."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import threading

import pytest

from vorn import GCRA, Decision, FixedWindow, RateLimiter, RedisClient
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.testing import disabled, enforcing


def test_disabled_admits_records_nothing_and_keeps_the_fields(make_client):
    limiter = RateLimiter(make_client(pool_size=1), [FixedWindow(2, 3600), GCRA(10, 1)])
    assert [limiter.hit("k").allowed for _ in range(3)] == [True, True, False]
    with disabled():
        assert not enforcing()
        decisions = [limiter.hit("k") for _ in range(3)] + [limiter.peek("k")]
        assert limiter.hit("fresh") == Decision(True, 2, 0.0)  # asked, not counted
    assert enforcing()
    for decision in decisions:
        assert decision.allowed and decision.source == "disabled" and decision.remaining == 0
        assert decision.retry_after > 0 and decision.rules[0].remaining == 0 and decision.rules[0].reset_after > 0
    assert limiter.hit("k").allowed is False
    assert limiter.hit("fresh").remaining == 1  # nothing was recorded while disabled


def test_disabled_on_the_asyncio_limiter_and_with_the_failure_policy(redis_server, private_server):
    async def main():
        client = AsyncRedisClient.from_url(f"redis://{redis_server.host}:{redis_server.port}")
        limiter = AsyncRateLimiter(client, "1/hour", prefix="aio-disabled:")
        try:
            await limiter.reset("k")
            first = await limiter.hit("k")
            with disabled():
                inside = [await limiter.hit("k"), await limiter.peek("k")]
            after = await limiter.hit("k")
        finally:
            client.close()
        return first, inside, after

    first, inside, after = asyncio.run(main())
    assert first.allowed and not after.allowed
    assert all(d.allowed and d.source == "disabled" and d.retry_after > 0 for d in inside)
    # a server that is down: the policy's refusal is admitted too
    gone = RedisClient.from_url(f"redis://{private_server.host}:{private_server.port}", connect_timeout_ms=50)
    private_server.stop()
    deny = RateLimiter(gone, "1/second", on_error="deny")
    try:
        with disabled():
            assert deny.hit("k") == Decision(True, 0, 1.0, "disabled")
        assert deny.hit("k").allowed is False
    finally:
        gone.close()


def test_disabled_nests_and_holds_in_every_thread(make_client):
    limiter = RateLimiter(make_client(pool_size=2), "1/hour")
    limiter.hit("k")
    seen = []
    with disabled():
        with disabled():
            pass
        thread = threading.Thread(target=lambda: seen.append(limiter.hit("k").allowed))
        thread.start()
        thread.join()
    assert seen == [True] and enforcing()


SCRIPT = """
import sys
from vorn import RateLimiter, RedisClient
limiter = RateLimiter(RedisClient.from_url(sys.argv[1]), "1/hour", prefix="env-switch:")
print([limiter.hit("k").allowed for _ in range(3)])
"""


@pytest.mark.parametrize("value, out", [
    ("0", "[True, True, True]"), ("off", "[True, True, True]"), ("1", "[True, False, False]"),
    ("", "[True, False, False]"),
])
def test_vorn_enabled_in_the_environment(redis_server, r, value, out):
    url = f"redis://{redis_server.host}:{redis_server.port}"
    run = subprocess.run([sys.executable, "-c", SCRIPT, url], env={**os.environ, "VORN_ENABLED": value},
                         capture_output=True, text=True, check=True)
    assert run.stdout.strip() == out


def test_a_bad_vorn_enabled_is_refused_at_import():
    run = subprocess.run([sys.executable, "-c", "import vorn"], env={**os.environ, "VORN_ENABLED": "maybe"},
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert "ValueError: VORN_ENABLED must be 1 or 0 (or true/false, yes/no, on/off), not 'maybe'" in run.stderr


def test_import_vorn_imports_no_framework():
    code = ("import sys, vorn, vorn.keys, vorn.testing, vorn.asgi, vorn.wsgi; "
            "print(sorted(m for m in ('fastapi', 'starlette', 'flask', 'django', 'litestar', 'pytest') "
            "if m in sys.modules))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "[]"


@pytest.mark.parametrize("turn", [1, 2])
def test_the_plugins_url_gives_an_empty_database_per_test(vorn_redis_url, turn):
    client = RedisClient.from_url(vorn_redis_url)
    try:
        limiter = RateLimiter(client, "1/hour", prefix="plugin:")
        # each test starts afresh: the first hit is admitted on either turn
        assert [limiter.hit("k").allowed for _ in range(2)] == [True, False]
        assert limiter.reset("k") is True and limiter.hit("k").allowed
    finally:
        client.close()

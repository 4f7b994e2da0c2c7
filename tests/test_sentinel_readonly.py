"""A demoted master met through a pool of stale connections: the first
READONLY reply retires every pooled connection to that address before the
retry, so no error reaches the caller while a master answers, whatever the
size of the pool. Blocking and asyncio clients, on real sentinels
(the deployments of test_sentinel.py)."""

from __future__ import annotations

import asyncio
import hashlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from helpers import log_lines
from test_aio_sentinel import aclient, acount
from test_sentinel import client, count, data_client, demote_quietly, deployment  # noqa: F401
from vorn import FixedWindow, RateLimiter
from vorn.aio import AsyncRateLimiter

POOLS = [1, 3, 8]
READONLY = "READONLY You can't write against a read only replica"


def readonly_warnings(log: Path) -> list[str]:
    return [m for _, level, m in log_lines(log) if level == "warning" and READONLY in m]


def errors(log: Path) -> list[str]:
    return [m for _, level, m in log_lines(log) if level == "error"]


def stored(d, key: str = "n") -> bytes | None:
    return data_client(d.data[1]).get(hashlib.sha256(key.encode()).hexdigest())


@pytest.mark.parametrize("pool", POOLS)
def test_blocking_client_retires_the_whole_pool_on_the_first_readonly(deployment, pool, tmp_path):
    d = deployment
    log = tmp_path / "v.log"
    c = client(d, log, pool_size=pool)  # opens every connection of the pool
    # every connection has carried a call to the master
    with ThreadPoolExecutor(pool) as threads:
        assert sorted(threads.map(lambda _: count(c), range(4 * pool))) == list(range(1, 4 * pool + 1))
    demote_quietly(d)
    start = 4 * pool
    assert [count(c) for _ in range(pool + 2)] == list(range(start + 1, start + pool + 3))
    with ThreadPoolExecutor(pool) as threads:
        got = sorted(threads.map(lambda _: count(c), range(4 * pool)))
    assert got == list(range(start + pool + 3, start + 5 * pool + 3))
    assert RateLimiter(c, FixedWindow(5, 3600)).hit("user").allowed
    assert stored(d) == str(start + 5 * pool + 2).encode()
    # one stale connection met, the others closed with it
    assert len(readonly_warnings(log)) == 1, readonly_warnings(log)
    assert not errors(log)


@pytest.mark.parametrize("pool", POOLS)
def test_asyncio_client_retires_the_whole_pool_on_the_first_readonly(deployment, pool, run, tmp_path):
    d = deployment
    log = tmp_path / "v.log"

    async def main() -> None:
        c = aclient(d, log, pool_size=pool)
        # calls started together open every connection of the pool
        got = await asyncio.gather(*(acount(c) for _ in range(4 * pool)))
        assert sorted(got) == list(range(1, 4 * pool + 1))
        demote_quietly(d)
        start = 4 * pool
        assert [await acount(c) for _ in range(pool + 2)] == list(range(start + 1, start + pool + 3))
        got = await asyncio.gather(*(acount(c) for _ in range(4 * pool)))
        assert sorted(got) == list(range(start + pool + 3, start + 5 * pool + 3))
        assert (await AsyncRateLimiter(c, FixedWindow(5, 3600)).hit("user")).allowed
        await c.aclose()

    run(main)
    assert stored(d) == str(4 * pool + 5 * pool + 2).encode()
    assert len(readonly_warnings(log)) == 1, readonly_warnings(log)
    assert not errors(log)

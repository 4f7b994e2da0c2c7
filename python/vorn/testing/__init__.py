"""Testing an application that uses vorn.

Switch enforcement off for a block of code, in every thread of the process
(a server under test runs in another)::

    from vorn.testing import disabled

    with disabled():
        for _ in range(100):
            assert client.get("/login").status_code == 200

or for a whole run, with ``VORN_ENABLED=0`` in the environment when vorn is
imported. Meanwhile limiters record nothing and admit every request; the
decisions (and so the RateLimit fields) still carry what the server said.

The pytest plugin, registered as ``vorn``, gives the fixture
``vorn_redis_url``: the URL of a private redis-server on a free port of
127.0.0.1, started once per session, its database emptied before each test.

To start a key afresh within a test, reset it on a limiter with the same
rules (and prefix) as the application's: ``limiter.reset(key)``.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from .._switch import SWITCH

__all__ = ["disabled", "enforcing"]


@contextlib.contextmanager
def disabled() -> Iterator[None]:
    """Enforcement off while the block runs, in every thread; blocks nest."""
    SWITCH.enter()
    try:
        yield
    finally:
        SWITCH.leave()


def enforcing() -> bool:
    """Whether limiters enforce their rules now."""
    return not SWITCH.off

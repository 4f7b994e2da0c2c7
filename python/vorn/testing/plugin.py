"""vorn's pytest plugin (registered as ``vorn``): the ``vorn_redis_url``
fixture."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .._local_server import PrivateRedis
from .._resp import Endpoint, command


@pytest.fixture(scope="session")
def vorn_redis_server() -> Iterator[PrivateRedis]:
    """A private redis-server on a free port of 127.0.0.1 for the session."""
    with PrivateRedis() as server:
        yield server


@pytest.fixture
def vorn_redis_url(vorn_redis_server: PrivateRedis) -> str:
    """The URL of the session's private redis-server (database 0), emptied
    before the test."""
    command(Endpoint(vorn_redis_server.host, vorn_redis_server.port), "FLUSHDB")
    return f"redis://{vorn_redis_server.host}:{vorn_redis_server.port}/0"

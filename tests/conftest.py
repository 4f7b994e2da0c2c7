"""Fixtures: the servers and clients tests use. Shared helpers are in helpers.py."""

from __future__ import annotations

import asyncio
import gc
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Iterator, TypeVar

import pytest
import redis
import uvloop

from monitor import Monitor
from servers import ChildFakeServer, RedisServer

pytest_plugins = ["cluster_fixtures"]

# The web frameworks' tests: real HTTP servers (uvicorn, gunicorn, Werkzeug,
# Django) around the middleware and the integrations, Python code on top of
# the clients. The whole suite runs them; the runs that vary only the native
# build or the server (sanitizers, Debian 13's libraries, Valkey) leave them
# out with -m "not web".
WEB_TEST_FILES = {"test_vorn_asgi.py", "test_vorn_wsgi.py", "test_vorn_fastapi.py", "test_vorn_flask.py",
                  "test_vorn_django.py", "test_vorn_litestar.py", "test_vorn_readme_web.py",
                  "test_vorn_docs_examples.py"}


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        if item.path.name in WEB_TEST_FILES:
            item.add_marker(pytest.mark.web)

T = TypeVar("T")


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request) -> Callable[[Callable[[], Awaitable[T]]], T]:
    """run(main) runs the coroutine function on a fresh loop of each kind."""
    factory = uvloop.new_event_loop if request.param == "uvloop" else None

    def go(main: Callable[[], Awaitable[T]]) -> T:
        with asyncio.Runner(loop_factory=factory) as runner:
            return runner.run(main())  # type: ignore[arg-type]

    return go


@pytest.fixture(scope="session")
def redis_server() -> Iterator[RedisServer]:
    """One private redis-server for the whole run."""
    server = RedisServer().start()
    yield server
    server.cleanup()


@pytest.fixture
def private_server() -> Iterator[RedisServer]:
    """A redis-server of the test's own, free to stop, restart or kill."""
    server = RedisServer().start()
    yield server
    server.cleanup()


@pytest.fixture
def admin(private_server: RedisServer) -> Iterator[redis.Redis]:
    """redis-py on the test's own server."""
    client = redis.Redis(host=private_server.host, port=private_server.port)
    yield client
    client.close()


@pytest.fixture
def r(redis_server: RedisServer) -> Iterator[redis.Redis]:
    """redis-py on the shared server, emptied (data and scripts) per test."""
    # Clients of earlier tests that only a reference cycle keeps alive (a
    # caught exception's traceback) go now, not whenever the collector runs,
    # so the server's client list holds this test's clients only.
    gc.collect()
    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    client.flushall()
    client.script_flush()
    yield client
    client.close()


@pytest.fixture
def log_file(tmp_path: Path) -> Path:
    return tmp_path / "vorn.log"


@pytest.fixture
def make_client(redis_server: RedisServer, log_file: Path):
    """Builds clients of the shared server that log to the test's own file."""
    import _vorn_core

    def make(**kwargs):
        kwargs.setdefault("host", redis_server.host)
        kwargs.setdefault("port", redis_server.port)
        kwargs.setdefault("log_file", str(log_file))
        return _vorn_core.RedisClient(**kwargs)

    return make


@pytest.fixture
def monitor(redis_server: RedisServer):
    """monitor() as a context manager: `with monitor() as m: ...; m.stop()`."""
    return lambda: Monitor(redis_server.host, redis_server.port)


@pytest.fixture
def fake_server():
    """fake_server(handler) starts a ChildFakeServer, stopped after the test."""
    started = []

    def start(handler):
        server = ChildFakeServer(handler)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()

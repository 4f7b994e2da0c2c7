from __future__ import annotations

import gc
import re
import socket
import sys
from pathlib import Path
from typing import Iterator

import pytest
import redis

sys.path.insert(0, str(Path(__file__).parent))

from monitor import Monitor  # noqa: E402
from servers import RedisServer  # noqa: E402

_LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[([^\]]*)\] \[(\w+)\] (.*)$")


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


def log_lines(path: Path) -> list[tuple[str, str, str]]:
    """The log file as (logger, level, message) triples, checking the format."""
    out = []
    for raw in path.read_text().splitlines():
        m = _LOG_LINE.match(raw)
        assert m, f"not a log line: {raw!r}"
        out.append((m.group(1), m.group(2), m.group(3)))
    return out


def messages(path: Path) -> list[tuple[str, str]]:
    """(level, message) of every log line but the logging set-up (info) line."""
    return [(level, msg) for _, level, msg in log_lines(path) if level != "info"]


def server_error(port: int, *args: bytes) -> str:
    """The error text the server answers to one command, without the '-'."""
    payload = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        buf = b""
        while not buf.endswith(b"\r\n"):
            buf += s.recv(65536)
    assert buf.startswith(b"-"), buf
    return buf[1:-2].decode()


def client_ports(r: redis.Redis, name_filter: str = "") -> list[int]:
    """Ports of the server's TCP clients, except redis-py's own connection."""
    me = r.client_id()
    ports = []
    for c in r.client_list():
        if int(c["id"]) == me or c.get("flags", "").find("M") >= 0:
            continue
        ports.append(int(c["addr"].rsplit(":", 1)[1]))
    return ports


@pytest.fixture
def fake_server():
    """fake_server(handler) starts a ChildFakeServer, stopped after the test."""
    from servers import ChildFakeServer

    started = []

    def start(handler):
        server = ChildFakeServer(handler)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()

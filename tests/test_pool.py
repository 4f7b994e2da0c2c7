"""The connection pool: opening, failing to open, lending order, closing."""

from __future__ import annotations

import gc
import socket
import time

import pytest

from _vorn_core import RedisClient
from helpers import client_ports, open_fds
from servers import free_port


def wait_until(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


@pytest.mark.parametrize("pool_size", [1, 3, None])
def test_construction_opens_exactly_pool_size_connections(pool_size, make_client, r):
    c = make_client() if pool_size is None else make_client(pool_size=pool_size)
    expected = pool_size or 5
    assert len(client_ports(r)) == expected
    assert r.info("clients")["connected_clients"] == expected + 1  # + redis-py
    assert c.ping() == "PONG"
    assert len(client_ports(r)) == expected  # calls open nothing of their own


def test_unreachable_server_raises_and_leaves_nothing_open(log_file):
    before = open_fds()
    with pytest.raises(RuntimeError) as e:
        RedisClient(port=free_port(), pool_size=3, log_file=str(log_file))
    assert str(e.value) == "Redis Connection Failed: Connection refused"
    assert open_fds() - before == set()


@pytest.mark.parametrize("timeout_ms", [200, 1250])
def test_failing_third_of_five_closes_the_first_two(timeout_ms, log_file):
    # A listener that never accepts, with a backlog of one: the kernel completes
    # two handshakes and drops the SYNs of the third, which times out.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        before = open_fds()
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            RedisClient(port=listener.getsockname()[1], pool_size=5, timeout_ms=timeout_ms, log_file=str(log_file))
        assert time.monotonic() - started >= timeout_ms / 1000
        assert str(e.value) == "Redis Connection Failed: Connection timed out"
        assert open_fds() - before == set()
        listener.settimeout(0.5)
        for _ in range(2):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(2)
                assert conn.recv(16) == b""  # closed by the client
        with pytest.raises(socket.timeout):
            listener.accept()


@pytest.mark.parametrize("kind", ["constructor", "from_url"])
def test_signals_while_connecting_do_not_cut_the_timeout_short(kind, log_file):
    """A timer signal every 20 ms (a sampling profiler's, say) arrives while
    the third connection waits for a handshake that never comes."""
    import signal

    delivered = []
    previous = signal.signal(signal.SIGALRM, lambda *_: delivered.append(1))
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        started = time.monotonic()
        try:
            with pytest.raises(RuntimeError) as e:
                if kind == "constructor":
                    RedisClient(port=port, pool_size=3, timeout_ms=300, log_file=str(log_file))
                else:
                    RedisClient.from_url(f"redis://127.0.0.1:{port}", pool_size=3, connect_timeout_ms=300)
            elapsed = time.monotonic() - started
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
    assert str(e.value) == "Redis Connection Failed: Connection timed out"
    assert elapsed >= 0.3
    assert delivered  # the signals were not lost, only held back


def test_connections_are_lent_first_in_first_out(make_client, r, monitor):
    c = make_client(pool_size=3)
    opened = client_ports(r)
    assert len(opened) == 3
    with monitor() as m:
        for _ in range(6):
            assert c.ping() == "PONG"
        seen = m.stop()
    assert [args for _, args in seen] == [[b"PING"]] * 6
    assert [int(addr.rsplit(":", 1)[1]) for addr, _ in seen] == opened * 2


def test_dropping_the_client_closes_its_connections(make_client, r):
    keep = make_client(pool_size=2)
    kept = set(client_ports(r))
    c = make_client(pool_size=4)
    assert len(client_ports(r)) == 6
    del c
    gc.collect()
    wait_until(lambda: set(client_ports(r)) == kept)
    assert keep.ping() == "PONG"


@pytest.mark.parametrize("field", ["pool_size", "timeout_ms"])
@pytest.mark.parametrize("value", [0, -1, -(2**31)])
def test_count_below_one_is_refused_before_anything(field, value, redis_server, r, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        RedisClient(**{"port": redis_server.port, "pool_size": 2, field: value})
    assert str(e.value) == f"{field} must be at least 1"
    assert client_ports(r) == []
    assert list(tmp_path.iterdir()) == []  # logging was not even set up


@pytest.mark.parametrize(
    "field, kwargs",
    [
        ("host", {"host": "127.0.0.1\0evil"}),
        ("host", {"host": b"\0"}),
        ("log_file", {"log_file": "vorn.log\0.txt"}),
        ("log_file", {"log_file": bytearray(b"x\0")}),
    ],
)
def test_nul_byte_in_host_or_log_file_is_refused(field, kwargs, redis_server, r, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        RedisClient(**{"port": redis_server.port, "pool_size": 2, **kwargs})
    assert str(e.value) == f"embedded null byte in {field}"
    assert client_ports(r) == []
    assert list(tmp_path.iterdir()) == []



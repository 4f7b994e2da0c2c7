"""Pooled connections that the server dropped are reopened before they carry a command."""

from __future__ import annotations

import gc
import hashlib
import os
import resource

import pytest
import redis

from _vorn_core import RedisClient
from helpers import client_ports, failed_three_times, open_fds, problems, reopened, reopenings, socket_fds

REFUSED = "Redis Connection Failed: Connection refused"
SCRIPT = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
SCRIPT_SHA = hashlib.sha1(SCRIPT.encode()).hexdigest()


def kill_all(admin: redis.Redis) -> list[int]:
    """Drops every connection of the server except the admin's own; returns their ports."""
    ports = client_ports(admin)
    for port in ports:
        admin.client_kill(f"127.0.0.1:{port}")
    return ports


def load_on(server) -> None:
    with redis.Redis(port=server.port) as admin:
        admin.script_load(SCRIPT)


# One call through each path that borrows a connection, with its expected result.
CALLS = {
    "ping": (lambda c: c.ping(), "PONG"),
    "load_script": (lambda c: c.load_script(SCRIPT), SCRIPT_SHA),
    "eval_sha": (lambda c: c.eval_sha(SCRIPT_SHA, [], [7, 8]), (7, 8.0)),
}


@pytest.mark.parametrize("call", CALLS)
def test_killed_connections_are_reopened_without_a_failed_attempt(call, private_server, admin, log_file):
    run, expected = CALLS[call]
    admin.script_load(SCRIPT)
    c = RedisClient(port=private_server.port, pool_size=3, log_file=str(log_file))
    old = kill_all(admin)
    assert len(old) == 3
    assert client_ports(admin) == []
    # each call borrows the next connection in line and reopens it first
    assert [run(c) for _ in range(3)] == [expected] * 3
    new = client_ports(admin)
    assert len(new) == 3 and not set(new) & set(old)
    assert problems(log_file) == [reopened(private_server.port)] * 3  # and no "Attempt" line
    assert [run(c) for _ in range(3)] == [expected] * 3
    assert len(problems(log_file)) == 3  # healthy connections are left alone


def test_server_restarted_on_the_same_port(private_server, log_file):
    c = RedisClient(port=private_server.port, pool_size=2, log_file=str(log_file))
    assert c.load_script(SCRIPT) == SCRIPT_SHA
    private_server.restart()
    # the restarted server has an empty script cache, so this shows the command
    # really reached the new process
    with pytest.raises(RuntimeError, match="^NOSCRIPT$"):
        c.eval_sha(SCRIPT_SHA, [], [1, 2])
    assert c.load_script(SCRIPT) == SCRIPT_SHA
    assert [c.eval_sha(SCRIPT_SHA, [], [3, 4]) for _ in range(2)] == [(3, 4.0)] * 2
    assert reopenings(log_file) == [reopened(private_server.port)] * 2


@pytest.mark.parametrize("call", CALLS)
def test_server_down_fails_each_call_after_three_attempts_then_recovers(call, private_server, log_file):
    run, expected = CALLS[call]
    load_on(private_server)
    c = RedisClient(port=private_server.port, pool_size=2, log_file=str(log_file))
    assert run(c) == expected
    private_server.stop()
    gc.collect()
    fds = len(open_fds())
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            run(c)
        assert str(e.value) == REFUSED
    assert len(open_fds()) <= fds  # failed reopenings leave nothing open behind
    assert problems(log_file) == failed_three_times(REFUSED) * 2
    private_server.start()
    load_on(private_server)
    assert [run(c) for _ in range(3)] == [expected] * 3
    assert problems(log_file)[6:] == [reopened(private_server.port)] * 2


def test_kill_and_reopen_cycles_keep_descriptors_and_server_connections_flat(private_server, admin, log_file):
    pool_size, cycles = 2, 300
    admin.script_load(SCRIPT)
    c = RedisClient(port=private_server.port, pool_size=pool_size, log_file=str(log_file))
    calls = [lambda: c.ping(), lambda: c.eval_sha(SCRIPT_SHA, [], [5, 6])]
    seen_ports: set[int] = set()
    most_connections = 0
    baseline = None
    for cycle in range(cycles):
        killed = kill_all(admin)
        assert len(killed) == pool_size
        seen_ports.update(killed)
        assert [call() for call in calls] == ["PONG", (5, 6.0)]
        most_connections = max(most_connections, admin.info("clients")["connected_clients"] - 1)
        if cycle == 20:  # after the interpreter and the log have settled
            gc.collect()
            baseline = len(open_fds())
    gc.collect()
    # other tests' leftovers may be collected meanwhile: fewer is fine
    assert len(open_fds()) <= baseline
    assert most_connections == pool_size
    assert len(client_ports(admin)) == pool_size
    assert len(seen_ports) == pool_size * cycles  # every cycle really reopened both
    lines = problems(log_file)
    assert lines == [reopened(private_server.port)] * (pool_size * cycles)


def test_reopening_without_free_descriptors_fails_cleanly_and_closes_nothing_else(
        private_server, admin, log_file, tmp_path):
    before = socket_fds()
    c = RedisClient(port=private_server.port, pool_size=1, log_file=str(log_file))
    sockets = socket_fds() - before
    assert len(sockets) == 1
    sock_fd = sockets.pop()
    admin.ping()  # its connection is open before the descriptors run out
    kill_all(admin)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers: list[int] = []
    victim_path = tmp_path / "victim"
    victim_path.write_text("mine")
    try:
        # Only numbers below the client's socket are allowed, and all are taken.
        resource.setrlimit(resource.RLIMIT_NOFILE, (sock_fd, hard))
        while True:
            try:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                break
        with pytest.raises(RuntimeError) as e:
            c.ping()
        assert str(e.value).startswith("Redis Connection Failed: ")
        assert "Too many open files" in str(e.value)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # The file opened now takes the number the old socket had.
        victim = os.open(victim_path, os.O_RDONLY)
        assert victim == sock_fd
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        for fd in fillers:
            os.close(fd)
    try:
        assert c.ping() == "PONG"
        assert os.readlink(f"/proc/self/fd/{victim}") == str(victim_path)
        assert os.pread(victim, 4, 0) == b"mine"
    finally:
        os.close(victim)
    assert len(client_ports(admin)) == 1

"""A client built before os.fork() and used on both sides of it.

The child must never read the parent's replies or write into the parent's
connections: it drops what it inherited, unused, and opens its own.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
import time

import pytest

from _vorn_core import RedisClient
from helpers import client_ports, messages

from vorn._local_server import PrivateRedis

SCRIPT = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"


def checked_calls(client: RedisClient, sha: str, tag: int, n: int) -> bool:
    """n calls whose replies name the call they answer."""
    return all(client.eval_sha(sha, [], [tag, i]) == (tag, float(i)) for i in range(n))


def wait_child(pid: int, timeout: float = 30.0) -> int:
    """The child's exit status; a child still running after `timeout` is killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the child hung")


@pytest.fixture(params=["constructor", "from_url"])
def build(request, redis_server, log_file):
    def make(pool_size: int = 4) -> RedisClient:
        if request.param == "constructor":
            return RedisClient(redis_server.host, redis_server.port, pool_size, log_file=str(log_file))
        return RedisClient.from_url(f"redis://{redis_server.host}:{redis_server.port}", pool_size=pool_size,
                                    log_file=str(log_file))
    return make


def test_parent_and_child_each_get_their_own_replies(build, r, log_file):
    client = build(4)
    sha = client.load_script(SCRIPT)
    assert checked_calls(client, sha, 0, 8)
    parent_ports = sorted(client_ports(r))
    pid = os.fork()
    if pid == 0:
        os._exit(0 if checked_calls(client, sha, 2, 2000) else 1)
    ok = checked_calls(client, sha, 1, 2000)
    assert wait_child(pid) == 0
    assert ok
    # The parent still talks over the connections it opened.
    assert sorted(client_ports(r)) == parent_ports
    inherited = [m for level, m in messages(log_file) if "inherited" in m]
    assert len(inherited) == 1
    assert inherited[0].startswith(f"Process {pid} inherited 4 connections to 127.0.0.1:")
    assert inherited[0].endswith(f"from process {os.getpid()}: dropped them unused, opening new ones")


def test_child_sends_nothing_on_inherited_connections(build, r, monitor):
    client = build(2)
    sha = client.load_script(SCRIPT)
    with monitor() as m:
        pid = os.fork()
        if pid == 0:
            os._exit(0 if checked_calls(client, sha, 7, 3) else 1)
        assert wait_child(pid) == 0
        client.eval_sha(sha, [], [8, 0])
        seen = m.stop()
    # Every EVALSHA of the child came from a connection the parent never used.
    parent = {port for port, cmd in seen if cmd[-2:] == [b"8", b"0"]}
    child = {port for port, cmd in seen if cmd[-2:-1] == [b"7"]}
    assert child and parent and not child & parent


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="this libasan has no fork handlers: a child forked while another thread "
                           "allocates can inherit the sanitizer's allocator locked")
def test_fork_while_other_threads_are_inside_calls(redis_server, log_file):
    """Threads of the parent keep calling (and taking the pool's lock) while
    the main thread forks; no child may hang or read a wrong reply."""
    client = RedisClient.from_url(f"redis://{redis_server.host}:{redis_server.port}", pool_size=2,
                                  log_file=str(log_file))
    sha = client.load_script(SCRIPT)
    stop = threading.Event()
    failures = []

    def hammer(tag: int) -> None:
        i = 0
        while not stop.is_set() and i < 200_000:
            if client.eval_sha(sha, [], [tag, i]) != (tag, float(i)):
                failures.append(tag)
            i += 1

    threads = [threading.Thread(target=hammer, args=(tag,)) for tag in (100, 101, 102)]
    for t in threads:
        t.start()
    try:
        for n in range(15):
            time.sleep(0.005)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if checked_calls(client, sha, 200 + n, 50) else 1)
            assert wait_child(pid, timeout=20) == 0
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []


def _worker(args):
    tag, n = args
    return checked_calls(_CLIENT, _SHA, tag, n)


def test_multiprocessing_fork_workers(redis_server, log_file):
    global _CLIENT, _SHA
    _CLIENT = RedisClient(redis_server.host, redis_server.port, 2, log_file=str(log_file))
    _SHA = _CLIENT.load_script(SCRIPT)
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            result = pool.map_async(_worker, [(tag, 300) for tag in range(6)])
            assert result.get(timeout=60) == [True] * 6
        assert checked_calls(_CLIENT, _SHA, 99, 100)
    finally:
        _CLIENT.close()
        del _CLIENT


def test_a_child_forked_while_local_servers_run_ends_on_sigterm():
    # The launchers turn SIGTERM into SystemExit to stop their servers; a
    # child owns none of them, and a Python-level handler cannot wake it
    # from a wait in C (a multiprocessing worker on its queue's lock), so
    # the child gets the default action back.
    with PrivateRedis():
        pid = os.fork()
        if pid == 0:
            os._exit(0 if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL else 1)
        assert wait_child(pid) == 0

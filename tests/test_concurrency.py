"""One client shared by many Python threads, and scripts slower than the connect timeout."""

from __future__ import annotations

import threading
import time

import pytest

from _vorn_core import RedisClient
from helpers import client_ports, problems
from monitor import Monitor

ECHO = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"

# Spins on the server clock for ARGV[1] microseconds, then answers {ARGV[1], 1}.
BUSY = """
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local start = now()
while now() - start < tonumber(ARGV[1]) do end
return {tonumber(ARGV[1]), 1}
"""


def test_threads_sharing_one_client_get_their_own_results(private_server, admin, log_file):
    threads_n, calls_n, pool_size = 8, 500, 2
    sha = admin.script_load(ECHO)
    c = RedisClient(port=private_server.port, pool_size=pool_size, log_file=str(log_file))
    go = threading.Barrier(threads_n)
    wrong: list[tuple[int, int, object]] = []
    done = [0] * threads_n

    def work(t: int) -> None:
        go.wait()
        for i in range(calls_n):
            # distinct per call: a reply that went to the wrong caller shows
            got = c.eval_sha(sha, [f"k{t}"], [t * 1_000_003 + i, -i])
            if got != (t * 1_000_003 + i, float(-i)):
                wrong.append((t, i, got))
            done[t] += 1

    workers = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(threads_n)]
    for w in workers:
        w.start()
    seen_counts = set()
    while any(w.is_alive() for w in workers):
        seen_counts.add(len(client_ports(admin)))
        time.sleep(0.01)
    for w in workers:
        w.join(120)
    assert not [w for w in workers if w.is_alive()], "deadlock: workers still running"
    assert wrong == []
    assert done == [calls_n] * threads_n
    assert seen_counts <= {pool_size}
    assert len(client_ports(admin)) == pool_size
    assert admin.info("commandstats")["cmdstat_evalsha"]["calls"] == threads_n * calls_n
    assert problems(log_file) == []


def test_threads_spread_their_calls_over_every_connection(private_server, admin, log_file):
    sha = admin.script_load(ECHO)
    c = RedisClient(port=private_server.port, pool_size=2, log_file=str(log_file))
    ports = set(client_ports(admin))
    assert len(ports) == 2

    def work(t: int) -> None:
        for i in range(25):
            assert c.eval_sha(sha, [], [t, i]) == (t, float(i))

    with Monitor(private_server.host, private_server.port) as m:
        workers = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        seen = m.stop()
    assert not [w for w in workers if w.is_alive()]
    calls = [(addr, args) for addr, args in seen if args[:1] == [b"EVALSHA"]]
    assert len(calls) == 100
    used = {int(addr.rsplit(":", 1)[1]) for addr, _ in calls}
    assert used == ports


@pytest.mark.parametrize("pool_size", [1, 2])
def test_script_slower_than_the_connect_timeout_completes(pool_size, make_client, r, log_file):
    sha = r.script_load(BUSY)
    c = make_client(pool_size=pool_size, timeout_ms=50)
    r.config_resetstat()
    started = time.monotonic()
    assert c.eval_sha(sha, [], [300_000]) == (300_000, 1.0)
    assert time.monotonic() - started >= 0.3
    assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 1  # one attempt only
    assert problems(log_file) == []
    assert c.ping() == "PONG"  # and the connection is still in step

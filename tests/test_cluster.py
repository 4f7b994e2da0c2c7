"""RedisClusterClient against a real local cluster: routing, redirections,
failovers, scripts that a node never saw, and the rate limiters on top."""

from __future__ import annotations

import hashlib
import signal
import threading
import time

import pytest

import _vorn_core
import vorn
from _vorn_core import RedisClusterClient
from cluster import RedisCluster, key_in_slot, key_slot
from vorn.aio import AsyncRedisClusterClient

# Counts per key and says which call it answers.
COUNT = "return {tonumber(ARGV[1]), redis.call('INCR', KEYS[1])}"
COUNT_SHA = hashlib.sha1(COUNT.encode()).hexdigest()


def derived(prefix: str):
    return lambda key: prefix + hashlib.sha256(key.encode()).hexdigest()


def url_of(cluster: RedisCluster, nodes: int = 2) -> str:
    return "redis://" + ",".join(f"{n.host}:{n.port}" for n in cluster.masters()[:nodes])


def total_errors(cluster: RedisCluster, code: str) -> int:
    return sum(cluster.errorstats(n).get(code, 0) for n in cluster.live_nodes())


@pytest.fixture
def cluster(redis_cluster: RedisCluster) -> RedisCluster:
    for node in redis_cluster.masters():
        node.call("FLUSHALL")
        node.call("SCRIPT", "FLUSH")
        node.call("CONFIG", "RESETSTAT")
    return redis_cluster


@pytest.fixture
def client(cluster: RedisCluster) -> RedisClusterClient:
    c = RedisClusterClient.from_url(url_of(cluster), pool_size=2, command_timeout_ms=5000)
    assert c.load_script(COUNT) == COUNT_SHA
    return c


def test_keys_spread_over_every_master_and_land_where_they_belong(cluster, client):
    for i in range(3000):
        assert client.eval_script(COUNT_SHA, COUNT, [f"user:{i}"], [i], "rl:") == (i, 1.0)
    for i in range(0, 3000, 7):
        assert client.eval_script(COUNT_SHA, COUNT, [f"user:{i}"], [i], "rl:") == (i, 2.0)
    sizes = [int(m.call("DBSIZE")) for m in cluster.masters()]
    assert sum(sizes) == 3000 and min(sizes) > 800
    # Every call went straight to the owner: the client hashes as the server does.
    assert total_errors(cluster, "MOVED") == 0 and total_errors(cluster, "ASK") == 0
    # Hash tags decide the slot.
    keys = [b"{tag}a", b"{tag}b", b"x{tag}"]
    assert client.eval_sha(COUNT_SHA, keys[:2], [1]) == (1, 1.0)
    owner = cluster.node_for_slot(key_slot(b"tag"))
    assert owner.call("GET", "{tag}a") == b"1"


def test_keys_of_two_slots_are_refused_before_sending(cluster, client):
    with pytest.raises(ValueError, match="must hash to one cluster slot"):
        client.eval_sha(COUNT_SHA, ["a", "b"], [1])
    assert all("cmdstat_evalsha" not in m.call("INFO", "commandstats") for m in cluster.masters())


def test_a_call_without_keys_goes_to_some_master(client):
    script = "return {1, 2}"
    sha = client.load_script(script)
    assert [client.eval_sha(sha, [], []) for _ in range(6)] == [(1, 2.0)] * 6


def test_moved_after_a_slot_migrates(cluster, client):
    key = "mover"
    slot = key_slot(derived("m:")(key))
    src = cluster.node_for_slot(slot)
    dst = next(m for m in cluster.masters() if m is not src)
    assert client.eval_script(COUNT_SHA, COUNT, [key], [1], "m:") == (1, 1.0)
    cluster.migrate_slot(slot, src, dst)
    try:
        for n in range(2, 12):
            assert client.eval_script(COUNT_SHA, COUNT, [key], [n], "m:") == (n, float(n))
        # One redirection, then the map knows the new owner.
        assert cluster.errorstats(src).get("MOVED", 0) == 1
    finally:
        cluster.migrate_slot(slot, dst, src)


def test_ask_during_a_half_migrated_slot(cluster, client):
    key = "asker"
    slot = key_slot(derived("a:")(key))
    src = cluster.node_for_slot(slot)
    dst = next(m for m in cluster.masters() if m is not src)
    dst.call("SCRIPT", "FLUSH")  # the target must get the script on the way
    cluster.half_migrate(slot, src, dst)
    try:
        for n in range(1, 4):
            assert client.eval_script(COUNT_SHA, COUNT, [key], [n], "a:") == (n, float(n))
        # Each call is asked on (the map still names the source) and served by the target.
        assert cluster.errorstats(src).get("ASK", 0) == 3
        assert cluster.errorstats(dst).get("NOSCRIPT", 0) == 1
    finally:
        cluster.migrate_slot(slot, src, dst)
    try:
        assert dst.call("GET", derived("a:")(key)) == b"3"
    finally:
        cluster.migrate_slot(slot, dst, src)


def test_a_redirect_loop_ends_after_five_redirections(private_cluster):
    # A cluster of its own: a repaired loop can leave a node's view of the
    # slot behind for a while, which would hold up the tests that follow.
    cluster = private_cluster(replicas=0)
    client = RedisClusterClient.from_url(url_of(cluster), pool_size=1, command_timeout_ms=5000)
    slot = 4242
    cluster.make_redirect_loop(slot)
    key = key_in_slot(slot)
    with pytest.raises(_vorn_core.RedisConnectionError, match="^Redirection loop: slot 4242 was redirected 5 times"):
        client.eval_sha(COUNT_SHA, [key], [1])
    assert total_errors(cluster, "MOVED") == 6


def test_noscript_on_a_promoted_replica(cluster, client):
    key = "promoted"
    slot = key_slot(derived("p:")(key))
    old_master = cluster.node_for_slot(slot)
    replica = cluster.replicas_of(old_master)[0]
    assert client.eval_script(COUNT_SHA, COUNT, [key], [1], "p:") == (1, 1.0)
    cluster.failover(replica)
    try:
        with pytest.raises(_vorn_core.NoScriptError):
            client.eval_sha(COUNT_SHA, [derived("p:")(key)], [2])
        assert client.eval_script(COUNT_SHA, COUNT, [key], [3], "p:") == (3, 2.0)
    finally:
        cluster.failover(old_master)


@pytest.mark.parametrize("rule", [vorn.FixedWindow(5, 60), vorn.SlidingWindow(5, 60), vorn.TokenBucket(5, 60),
                                  vorn.GCRA(5, 60)], ids=lambda r: type(r).__name__)
def test_rate_limiters_on_the_cluster(client, rule):
    limiter = vorn.RateLimiter(client, [rule, vorn.FixedWindow(1000, 3600)])
    for user in range(20):
        admitted = [limiter.hit(f"user:{user}", now_ms=1_000_000).allowed for _ in range(7)]
        assert admitted == [True] * 5 + [False] * 2
    assert limiter.reset("user:0") and limiter.hit("user:0", now_ms=1_000_000).allowed


def test_threads_share_a_cluster_client(client):
    wrong: list[tuple[int, int]] = []

    def work(t: int) -> None:
        for i in range(300):
            first, count = client.eval_script(COUNT_SHA, COUNT, [f"t{t}:{i}"], [i], "th:")
            if (first, count) != (i, 1.0):
                wrong.append((t, i))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_ping_and_close(cluster):
    c = RedisClusterClient.from_url(url_of(cluster, 1), pool_size=1)
    assert c.ping() == "PONG"
    with c:
        pass
    with pytest.raises(_vorn_core.RedisConnectionError, match="client is closed"):
        c.ping()


@pytest.mark.parametrize("url, message", [
    ("unix:///tmp/x.sock", "a cluster is reached over TCP"),
    ("redis://127.0.0.1:1/2", "a cluster has only database 0"),
    ("redis://127.0.0.1:1,127.0.0.1:x", "the port must be a number"),
])
@pytest.mark.parametrize("client_class", [RedisClusterClient, AsyncRedisClusterClient],
                         ids=["blocking", "asyncio"])
def test_bad_cluster_urls(client_class, url, message):
    with pytest.raises(ValueError, match=message):
        client_class.from_url(url)


def test_a_plain_server_is_not_a_cluster(redis_server):
    with pytest.raises(_vorn_core.ResponseError, match="cluster support disabled"):
        RedisClusterClient.from_url(f"redis://{redis_server.host}:{redis_server.port}")


def test_a_killed_master_is_replaced(private_cluster):
    cluster = private_cluster(node_timeout_ms=500)
    c = RedisClusterClient.from_url(url_of(cluster, 3), pool_size=2, command_timeout_ms=2000)
    sha = c.load_script(COUNT)
    victim = cluster.masters()[0]
    keys = [key_in_slot(s, "k", derive=derived("f:")) for s in (0, 8000, 16000)]  # one on each master
    counts = {k: 0 for k in keys}
    for k in keys:
        counts[k] = int(c.eval_script(sha, COUNT, [k], [0], "f:")[1])
    cluster.wait_replicated(victim)  # else the replica may be promoted without the last count
    cluster.kill(victim, signal.SIGKILL)
    with pytest.raises(_vorn_core.RedisError, match=rf"^127\.0\.0\.1:{victim.port}: "):
        c.ping()
    deadline = time.monotonic() + 15
    failures = 0
    served_again = False
    while time.monotonic() < deadline and not served_again:
        served_again = True
        for n, k in enumerate(keys):
            try:
                # The promoted replica never saw the script: eval_script loads it there.
                first, count = c.eval_script(sha, COUNT, [k], [n], "f:")
            except _vorn_core.RedisError:
                failures += 1
                served_again = False
                continue
            assert first == n
            # An admission the client reported is one the server counted.
            assert int(count) == counts[k] + 1
            counts[k] = int(count)
        time.sleep(0.05)
    assert served_again, "the promoted replica never took over"
    assert failures > 0
    assert c.ping() == "PONG"


def test_async_limiter_on_the_cluster(client):
    import asyncio

    from vorn.aio import AsyncRateLimiter

    limiter = AsyncRateLimiter(client, [vorn.GCRA(3, 1), vorn.FixedWindow(100, 60)])

    async def run() -> list[bool]:
        hits = [limiter.hit(f"u{n % 10}", now_ms=1_000_000) for n in range(50)]
        return [d.allowed for d in await asyncio.gather(*hits)]

    assert sum(asyncio.run(run())) == 30  # 3 for each of 10 keys


def test_a_forked_child_opens_its_own_connections(cluster, client):
    import os

    assert client.eval_script(COUNT_SHA, COUNT, ["f"], [1], "fk:") == (1, 1.0)
    pid = os.fork()
    if pid == 0:
        ok = all(client.eval_script(COUNT_SHA, COUNT, [f"c{i}"], [i], "fk:") == (i, 1.0) for i in range(200))
        os._exit(0 if ok else 1)
    ok = all(client.eval_script(COUNT_SHA, COUNT, [f"p{i}"], [i], "fk:") == (i, 1.0) for i in range(200))
    _, status = os.waitpid(pid, 0)
    assert ok and os.waitstatus_to_exitcode(status) == 0

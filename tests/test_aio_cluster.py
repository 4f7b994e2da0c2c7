"""AsyncRedisClusterClient against a real local cluster: replies matched to
their callers over every master, migrations (MOVED, ASK and a target without
the script), the redirection bound, failovers, and AsyncRateLimiter on top;
on the standard loop and on uvloop."""

from __future__ import annotations

import asyncio
import hashlib
import os
import signal
import time

import pytest

import vorn
from _vorn_core import NoScriptError, RedisConnectionError, RedisError, ResponseError
from cluster import RedisCluster, key_in_slot, key_slot
from helpers import ERROR, WARN, problems
from vorn.aio import AsyncRateLimiter, AsyncRedisClusterClient

# Counts per key and says which call it answers.
COUNT = "return {tonumber(ARGV[1]), redis.call('INCR', KEYS[1])}"
COUNT_SHA = hashlib.sha1(COUNT.encode()).hexdigest()


def derived(prefix: str, key: str) -> str:
    return prefix + hashlib.sha256(key.encode()).hexdigest()


def url_of(cluster: RedisCluster, nodes: int = 2) -> str:
    return "redis://" + ",".join(f"{n.host}:{n.port}" for n in cluster.masters()[:nodes])


def total_errors(cluster: RedisCluster, code: str) -> int:
    return sum(cluster.errorstats(n).get(code, 0) for n in cluster.live_nodes())


def slot_reads(nodes: list) -> int:
    return sum(int(n.call("INFO", "commandstats").get("cmdstat_cluster|slots", {}).get("calls", 0)) for n in nodes)


@pytest.fixture
def cluster(redis_cluster: RedisCluster) -> RedisCluster:
    for node in redis_cluster.masters():
        node.call("FLUSHALL")
        node.call("CONFIG", "RESETSTAT")
    for node in redis_cluster.live_nodes():
        node.call("SCRIPT", "FLUSH")
    return redis_cluster


def client_of(cluster: RedisCluster, nodes: int = 2, **options) -> AsyncRedisClusterClient:
    options.setdefault("command_timeout_ms", 5000)
    return AsyncRedisClusterClient.from_url(url_of(cluster, nodes), **options)


def test_thousands_of_keys_over_every_master_each_reply_its_own(run, cluster):
    client = client_of(cluster, pool_size=2)
    nodes = cluster.live_nodes()
    reads = slot_reads(nodes)

    async def main() -> None:
        async with client:
            assert await client.ping() == "PONG"
            assert await client.load_script(COUNT) == COUNT_SHA
            replies = await asyncio.gather(*(client.eval_script(COUNT_SHA, COUNT, [f"user:{i}"], [i], "rl:")
                                             for i in range(3000)))
            assert replies == [(i, 1.0) for i in range(3000)]
            again = await asyncio.gather(*(client.eval_script_ints(COUNT_SHA, COUNT, [f"user:{i}"], [-i], "rl:")
                                           for i in range(0, 3000, 7)))
            assert again == [[-i, 2] for i in range(0, 3000, 7)]
            assert await client.eval_sha_ints(COUNT_SHA, [derived("rl:", "user:1")], [5]) == [5, 2]
            # Calls without keys go to the masters in turn.
            sha = await client.load_script("return {1, 2}")
            assert await asyncio.gather(*(client.eval_sha(sha, [], []) for _ in range(6))) == [(1, 2.0)] * 6

    run(main)
    assert slot_reads(nodes) == reads + 1  # one map, read once, by the first call
    sizes = [int(m.call("DBSIZE")) for m in cluster.masters()]
    assert sum(sizes) == 3000 and min(sizes) > 800
    assert total_errors(cluster, "MOVED") == 0 and total_errors(cluster, "ASK") == 0


def test_cancelled_calls_never_hand_their_replies_to_others(run, cluster):
    async def main() -> None:
        async with client_of(cluster, pool_size=1) as client:
            await client.load_script(COUNT)
            calls = [asyncio.ensure_future(client.eval_script(COUNT_SHA, COUNT, [f"c:{i % 50}"], [i], "x:"))
                     for i in range(2000)]
            await asyncio.sleep(0)
            for call in calls[::3]:
                call.cancel()
            done = await asyncio.gather(*calls, return_exceptions=True)
            for i, reply in enumerate(done):
                if i % 3 == 0:
                    assert isinstance(reply, asyncio.CancelledError) or reply[0] == i
                else:
                    assert reply[0] == i
            # Every connection is still in step: the next calls get their own replies.
            assert await asyncio.gather(*(client.eval_script(COUNT_SHA, COUNT, [f"n:{i}"], [i], "x:")
                                          for i in range(300))) == [(i, 1.0) for i in range(300)]

    run(main)


def test_keys_of_two_slots_are_refused_before_sending(cluster):
    async def main() -> None:
        client = client_of(cluster)
        with pytest.raises(ValueError, match="must hash to one cluster slot"):
            await client.eval_sha(COUNT_SHA, ["a", "b"], [1])
        with pytest.raises(ValueError, match="must hash to one cluster slot"):
            await client.eval_script(COUNT_SHA, COUNT, ["a", "b"], [1], "p:")
        await client.aclose()

    asyncio.run(main())
    assert all("cmdstat_evalsha" not in m.call("INFO", "commandstats") for m in cluster.masters())


def test_moved_after_a_slot_migrates(run, cluster):
    key = "mover"
    slot = key_slot(derived("m:", key))
    src = cluster.node_for_slot(slot)
    dst = next(m for m in cluster.masters() if m is not src)

    async def main() -> None:
        async with client_of(cluster) as client:
            assert await client.eval_script(COUNT_SHA, COUNT, [key], [1], "m:") == (1, 1.0)
            cluster.migrate_slot(slot, src, dst)
            try:
                for n in range(2, 12):
                    assert await client.eval_script(COUNT_SHA, COUNT, [key], [n], "m:") == (n, float(n))
                # One redirection, then the map knows the new owner.
                assert cluster.errorstats(src).get("MOVED", 0) == 1
            finally:
                cluster.migrate_slot(slot, dst, src)

    run(main)


def test_ask_and_noscript_during_a_half_migrated_slot(run, cluster):
    key = "asker"
    slot = key_slot(derived("a:", key))
    src = cluster.node_for_slot(slot)
    dst = next(m for m in cluster.masters() if m is not src)

    async def main() -> None:
        async with client_of(cluster) as client:
            await client.ping()
            dst.call("SCRIPT", "FLUSH")  # the target must get the script on the way
            cluster.half_migrate(slot, src, dst)
            try:
                for n in range(1, 4):
                    assert await client.eval_script(COUNT_SHA, COUNT, [key], [n], "a:") == (n, float(n))
                # Each call is asked on (the map still names the source) and served by the target.
                assert cluster.errorstats(src).get("ASK", 0) == 3
                assert cluster.errorstats(dst).get("NOSCRIPT", 0) == 1
                assert cluster.errorstats(dst).get("MOVED", 0) == 0  # ASKING went again after the load
            finally:
                cluster.migrate_slot(slot, src, dst)
        assert dst.call("GET", derived("a:", key)) == b"3"
        cluster.migrate_slot(slot, dst, src)

    run(main)


def test_a_redirect_loop_ends_after_five_redirections(private_cluster):
    cluster = private_cluster(replicas=0)
    slot = 4242
    cluster.make_redirect_loop(slot)

    async def main() -> None:
        async with client_of(cluster, pool_size=1) as client:
            with pytest.raises(RedisConnectionError, match="^Redirection loop: slot 4242 was redirected 5 times"):
                await client.eval_sha(COUNT_SHA, [key_in_slot(slot)], [1])

    asyncio.run(main())
    assert total_errors(cluster, "MOVED") == 6


def test_clusterdown_follows_the_retry_policy(private_cluster, log_file):
    cluster = private_cluster(replicas=0)
    slot = 777
    owner = cluster.node_for_slot(slot)
    key = key_in_slot(slot)

    async def main() -> None:
        async with client_of(cluster, pool_size=1, log_file=str(log_file)) as client:
            assert await client.eval_script(COUNT_SHA, COUNT, [key], [1], "") == (1, 1.0)
            for master in cluster.masters():
                master.call("CLUSTER", "DELSLOTS", slot)
            began = time.monotonic()
            with pytest.raises(ResponseError, match="^Lua error: CLUSTERDOWN"):
                await client.eval_script(COUNT_SHA, COUNT, [key], [2], "")
            assert time.monotonic() - began >= 0.15  # paused 50 ms, then 100 ms

    asyncio.run(main())
    # three attempts, all refused: two retried, then given up
    seen = [(level, message) for level, message in problems(log_file) if "CLUSTERDOWN" in message]
    assert [level for level, _ in seen] == [WARN, WARN, ERROR], seen
    stats = cluster.errorstats(owner)
    if "CLUSTERDOWN" in stats:  # Redis 7 counts each refusal; Redis 8 counts them otherwise
        assert stats["CLUSTERDOWN"] == 3


def test_noscript_on_a_promoted_replica(cluster):
    # Once: a failover and its way back leave the nodes' views settling for
    # a while, which a second run straight after would trip over.
    key = "promoted"
    slot = key_slot(derived("p:", key))
    old_master = cluster.node_for_slot(slot)
    replica = cluster.replicas_of(old_master)[0]

    async def main() -> None:
        async with client_of(cluster) as client:
            assert await client.eval_script(COUNT_SHA, COUNT, [key], [1], "p:") == (1, 1.0)
            cluster.failover(replica)
            try:
                with pytest.raises(NoScriptError):
                    await client.eval_sha(COUNT_SHA, [derived("p:", key)], [2])
                assert await client.eval_script(COUNT_SHA, COUNT, [key], [3], "p:") == (3, 2.0)
            finally:
                cluster.failover(old_master)
                replica.call("SCRIPT", "FLUSH")  # as the other tests expect of replicas

    asyncio.run(main())


def test_a_killed_master_is_replaced(private_cluster):
    cluster = private_cluster(node_timeout_ms=500)
    victim = cluster.masters()[0]
    keys = [key_in_slot(s, "k", derive=lambda k: derived("f:", k)) for s in (0, 8000, 16000)]  # one per master

    async def main() -> tuple[int, float]:
        async with client_of(cluster, 3, pool_size=2, command_timeout_ms=2000) as client:
            counts = {k: (await client.eval_script(COUNT_SHA, COUNT, [k], [0], "f:"))[1] for k in keys}
            cluster.wait_replicated(victim)  # else the replica may be promoted without the last count
            cluster.kill(victim, signal.SIGKILL)
            with pytest.raises(RedisError, match=rf"^127\.0\.0\.1:{victim.port}: "):
                await client.ping()
            ticks = 0

            async def ticker() -> None:
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            ticking = asyncio.ensure_future(ticker())
            started = time.monotonic()
            failures = 0
            served_again = False
            while time.monotonic() < started + 15 and not served_again:
                served_again = True
                for n, k in enumerate(keys):
                    try:
                        # The promoted replica never saw the script: eval_script loads it there.
                        first, count = await client.eval_script(COUNT_SHA, COUNT, [k], [n], "f:")
                    except RedisError:
                        failures += 1
                        served_again = False
                        continue
                    assert first == n
                    # An admission the client reported is one the server counted.
                    assert count == counts[k] + 1
                    counts[k] = count
                await asyncio.sleep(0.05)
            ticking.cancel()
            assert served_again, "the promoted replica never took over"
            assert failures > 0
            assert await client.ping() == "PONG"
            # The loop kept running all along.
            return ticks, time.monotonic() - started

    ticks, took = asyncio.run(main())
    assert ticks > took / 0.01 / 4


def test_async_rate_limiter_with_several_rules(run, cluster):
    async def main() -> None:
        async with client_of(cluster) as client:
            limiter = AsyncRateLimiter(client, [vorn.GCRA(3, 1), vorn.FixedWindow(100, 60), vorn.TokenBucket(5, 60)])
            decisions = await asyncio.gather(*(limiter.hit(f"u{n % 10}", now_ms=1_000_000) for n in range(50)))
            assert sum(d.allowed for d in decisions) == 30  # 3 for each of 10 keys
            assert not (await limiter.peek("u0", now_ms=1_000_000)).allowed
            assert await limiter.reset("u0") and (await limiter.hit("u0", now_ms=1_000_000)).allowed

    run(main)
    assert min(int(m.call("DBSIZE")) for m in cluster.masters()) > 0


def test_a_second_event_loop(cluster):
    client = client_of(cluster)
    first = asyncio.new_event_loop()
    try:
        assert first.run_until_complete(client.ping()) == "PONG"
        with pytest.raises(RuntimeError, match="this AsyncRedisClusterClient is in use on another event loop"):
            asyncio.run(client.eval_script(COUNT_SHA, COUNT, ["k"], [1], "l:"))
        assert first.run_until_complete(client.eval_script(COUNT_SHA, COUNT, ["k"], [1], "l:")) == (1, 1.0)
    finally:
        first.close()
    # Once the first loop is closed, the next one takes the client over.
    assert asyncio.run(client.eval_script(COUNT_SHA, COUNT, ["k"], [2], "l:")) == (2, 2.0)


def test_a_forked_child_and_a_closed_client(cluster):
    client = client_of(cluster)
    loop = asyncio.new_event_loop()

    async def counts(tag: str, n: int) -> bool:
        for i in range(n):
            if await client.eval_script(COUNT_SHA, COUNT, [f"{tag}{i}"], [i], "fk:") != (i, 1.0):
                return False
        return True

    try:
        assert loop.run_until_complete(counts("w", 10))
        pid = os.fork()
        if pid == 0:
            ok = asyncio.run(counts("c", 200))
            os._exit(0 if ok else 1)
        ok = loop.run_until_complete(counts("p", 200))
        _, status = os.waitpid(pid, 0)
        assert ok and os.waitstatus_to_exitcode(status) == 0
        loop.run_until_complete(client.aclose())
        with pytest.raises(RedisConnectionError, match="client is closed"):
            loop.run_until_complete(client.ping())
    finally:
        loop.close()

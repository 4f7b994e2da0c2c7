"""AsyncRedisClient against real servers: replies matched to their callers
under load, cancellation and lost connections, timeouts, a stalled server,
a second event loop, fork, and uvloop as well as the standard loop."""

from __future__ import annotations

import asyncio
import hashlib
import os
import random
import time
from typing import Any

import pytest
import redis

from _vorn_core import (AuthenticationError, NoScriptError, RedisClient, RedisConnectionError, RedisError,
                        RedisTimeoutError, ResponseError)
from helpers import client_ports, messages, ticking
from vorn.aio import AsyncRedisClient

#: Every call's reply names the call: its own arguments, back.
ECHO = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"


def url(server: Any, *, db: str = "") -> str:
    return f"redis://{server.host}:{server.port}{db}"


async def echoes(client: AsyncRedisClient, sha: str, tag: int, n: int) -> bool:
    """n calls in a row whose replies each name the call they answer."""
    for i in range(n):
        if await client.eval_sha(sha, [], [tag, i]) != (tag, float(i)):
            return False
    return True


def test_many_tasks_share_one_connection_and_each_gets_its_own_reply(run, redis_server, r, log_file):
    async def main() -> None:
        async with AsyncRedisClient.from_url(url(redis_server), pool_size=1, log_file=str(log_file)) as client:
            assert await client.ping() == "PONG"
            sha = await client.load_script(ECHO)
            replies = await asyncio.gather(*(client.eval_sha(sha, [], [i, -i]) for i in range(3000)))
            assert replies == [(i, float(-i)) for i in range(3000)]
            assert all(await asyncio.gather(*(echoes(client, sha, t, 50) for t in range(64))))
            assert len(client_ports(r)) == 1

    run(main)


def test_methods_answer_as_the_blocking_client_does(run, redis_server, r, log_file):
    blocking = RedisClient.from_url(url(redis_server), log_file=str(log_file))
    script = "redis.call('SET', KEYS[1], ARGV[1]); return {tonumber(ARGV[1]), 2, 3}"
    sha = blocking.load_script(script)

    async def main() -> None:
        client = AsyncRedisClient.from_url(url(redis_server), log_file=str(log_file))
        assert await client.load_script(script) == sha
        assert await client.eval_sha(sha, ["k"], [5]) == blocking.eval_sha(sha, ["k"], [5]) == (5, 2.0)
        assert await client.eval_sha_ints(sha, ["k"], [6]) == [6, 2, 3]
        r.script_flush()
        # eval_script loads the script again once the server has lost it
        assert await client.eval_script(sha, script, ["user:1"], [7], "rl:") == (7, 2.0)
        assert r.get("rl:" + hashlib.sha256(b"user:1").hexdigest()) == b"7"
        r.script_flush()
        assert await client.eval_script_ints(sha, script, [b"user:1"], [8], b"rl:") == [8, 2, 3]
        with pytest.raises(NoScriptError, match="^NOSCRIPT$"):
            await client.eval_sha("0" * 40, [], [])
        bad = await client.load_script("return {1, 'x'}")
        with pytest.raises(RedisError, match="^Unexpected reply type$"):
            await client.eval_sha_ints(bad, [], [])
        oops = await client.load_script("return redis.call('NOPE')")
        with pytest.raises(ResponseError, match="^Lua error: "):
            await client.eval_sha(oops, [], [])
        with pytest.raises(ResponseError, match="^SCRIPT LOAD error: "):
            await client.load_script("return {")
        await client.aclose()
        with pytest.raises(RedisConnectionError, match="client is closed"):
            await client.ping()
        await client.aclose()

    run(main)


@pytest.mark.parametrize("bad", [
    "http://127.0.0.1:6379", "redis://127.0.0.1:0", "redis://h:1,h:2", "redis://127.0.0.1/x", "unix://",
])
def test_from_url_refuses_what_the_blocking_one_refuses_and_connects_on_first_use(bad):
    with pytest.raises(ValueError) as blocking:
        RedisClient.from_url(bad)
    with pytest.raises(ValueError) as awaited:
        AsyncRedisClient.from_url(bad)
    assert str(awaited.value) == str(blocking.value)


def test_nothing_is_connected_before_the_first_call(run, log_file):
    client = AsyncRedisClient.from_url("redis://127.0.0.1:1", log_file=str(log_file))  # nothing listens there
    for option in ({"pool_size": 0}, {"connect_timeout_ms": 0}, {"command_timeout_ms": 0}):
        with pytest.raises(ValueError):
            AsyncRedisClient.from_url("redis://127.0.0.1:1", **option)  # type: ignore[arg-type]

    async def main() -> None:
        with pytest.raises(RedisConnectionError, match="Redis Connection Failed"):
            await client.ping()

    run(main)
    # the retry policy of the blocking client: three attempts, then give up
    assert [level for level, _ in messages(log_file) if level in ("warning", "error")] == [
        "warning", "warning", "error"]


def test_auth_and_select_on_every_new_connection(run, log_file):
    from servers import RedisServer
    server = RedisServer(extra_args=("--requirepass", "s3cret")).start()
    try:
        admin = redis.Redis(host=server.host, port=server.port, password="s3cret", db=3)

        async def main() -> None:
            client = AsyncRedisClient.from_url(f"redis://:s3cret@{server.host}:{server.port}/3", pool_size=1,
                                               log_file=str(log_file))
            sha = await client.load_script("redis.call('SET', KEYS[1], ARGV[1]); return {1, 1}")
            await client.eval_sha(sha, ["k"], [1])
            admin.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
            await client.eval_sha(sha, ["k2"], [2])  # on a new connection
            assert admin.get("k") == b"1" and admin.get("k2") == b"2"
            wrong = AsyncRedisClient.from_url(f"redis://:nope@{server.host}:{server.port}", log_file=str(log_file))
            with pytest.raises(AuthenticationError, match="^Authentication failed: WRONGPASS"):
                await wrong.ping()
            none = AsyncRedisClient.from_url(url(server), log_file=str(log_file))
            with pytest.raises(AuthenticationError, match="NOAUTH"):
                await none.ping()

        run(main)
        admin.close()
    finally:
        server.cleanup()


def test_cancelled_calls_and_killed_connections_never_cross_replies(run, redis_server, r, log_file):
    async def main() -> None:
        client = AsyncRedisClient.from_url(url(redis_server), pool_size=2, log_file=str(log_file))
        sha = await client.load_script(ECHO)
        rng = random.Random(7)
        wrong: list[object] = []

        killing = True

        async def worker(tag: int) -> None:
            i = 0
            while killing or i < 150:
                i += 1
                call = asyncio.ensure_future(client.eval_sha(sha, [], [tag, i]))
                if rng.random() < 0.2:
                    await asyncio.sleep(0)
                    call.cancel()
                try:
                    reply = await call
                except asyncio.CancelledError:
                    continue
                if reply != (tag, float(i)):
                    wrong.append((tag, i, reply))

        def retried() -> bool:
            return any(text.startswith("Attempt 1/3 failed") for _, text in messages(log_file))

        async def killer() -> None:
            nonlocal killing
            # At least five kills, and more until one has caught a call in
            # flight (a kill that comes between replies closes idle
            # connections only). Each kill runs on a thread, so the loop
            # goes on sending meanwhile.
            for n in range(100):
                await asyncio.sleep(0.02)
                await asyncio.to_thread(r.execute_command, "CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
                if n >= 4 and retried():
                    break
            killing = False

        await asyncio.gather(killer(), *(worker(t) for t in range(40)))
        assert wrong == []
        assert await echoes(client, sha, 99, 100)

    run(main)
    # the killed connections' calls were tried again
    assert any(text.startswith("Attempt 1/3 failed") for _, text in messages(log_file))


def test_a_command_timeout_fails_the_call_and_resets_its_connection(run, private_server, log_file):
    async def main() -> None:
        client = AsyncRedisClient.from_url(url(private_server), pool_size=1, command_timeout_ms=100,
                                           log_file=str(log_file))
        sha = await client.load_script(ECHO)
        waker = private_server.stall(0.5)
        began = time.monotonic()
        calls = [asyncio.ensure_future(client.eval_sha(sha, [], [1, i])) for i in range(5)]
        for call in calls:
            with pytest.raises(RedisTimeoutError, match="timed out after 100 ms"):
                await call
        assert time.monotonic() - began < 0.4
        waker.wait(10)
        # the late replies went with the old connection
        assert await echoes(client, sha, 2, 50)

    run(main)


def test_a_stalled_server_never_stops_the_loop(run, private_server, log_file):
    async def main() -> tuple[int, object]:
        client = AsyncRedisClient.from_url(url(private_server), log_file=str(log_file))
        sha = await client.load_script(ECHO)
        async with ticking() as ticks:
            waker = private_server.stall(1.0)
            began = time.monotonic()
            reply = await asyncio.wait_for(client.eval_sha(sha, [], [3, 4]), 30)
            ended = time.monotonic()
            waker.wait(10)
        return sum(began < t < ended for t in ticks), reply

    during, reply = run(main)
    assert reply == (3, 4.0)
    assert during >= 20  # about 100 in the second the server stood still


def test_a_second_loop_is_refused_until_the_first_is_closed(redis_server, log_file):
    client = AsyncRedisClient.from_url(url(redis_server), log_file=str(log_file))
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        assert first.run_until_complete(client.ping()) == "PONG"
        with pytest.raises(RuntimeError, match="another event loop"):
            second.run_until_complete(client.ping())
        assert first.run_until_complete(client.ping()) == "PONG"
        first.close()
        assert second.run_until_complete(client.ping()) == "PONG"
    finally:
        first.close()
        second.close()
    with pytest.raises(RuntimeError, match="no running event loop"):
        client._core.ping()


def test_a_forked_child_drops_the_inherited_connections(redis_server, r, log_file):
    client = AsyncRedisClient.from_url(url(redis_server), pool_size=2, log_file=str(log_file))
    loop = asyncio.new_event_loop()
    try:
        sha = loop.run_until_complete(client.load_script(ECHO))
        assert loop.run_until_complete(echoes(client, sha, 0, 10))
        parent_ports = set(client_ports(r))
        pid = os.fork()
        if pid == 0:
            ok = asyncio.run(echoes(client, sha, 2, 1000))
            os._exit(0 if ok else 1)
        ok = loop.run_until_complete(echoes(client, sha, 1, 1000))
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0 and ok
        assert parent_ports <= set(client_ports(r))
    finally:
        loop.close()
    assert any("inherited" in text for _, text in messages(log_file))


def test_a_unix_socket_and_a_database(run, log_file):
    from servers import RedisServer
    server = RedisServer(unix_socket=True).start()
    try:
        async def main() -> None:
            async with AsyncRedisClient.from_url(f"unix://{server.unix_path}?db=2", log_file=str(log_file)) as client:
                sha = await client.load_script("redis.call('SET', KEYS[1], ARGV[1]); return {1, 1}")
                await client.eval_sha(sha, ["k"], [9])

        run(main)
        assert redis.Redis(unix_socket_path=server.unix_path, db=2).get("k") == b"9"
    finally:
        server.cleanup()

"""PING and the retry policy every command runs under."""

from __future__ import annotations

import queue
import threading
import time

import pytest
import redis

from _vorn_core import AuthenticationError, RedisClient, ResponseError
from helpers import DEBUG, attempt_failed, failed_three_times, messages, reopened
from servers import peer, read_command, replying

NETWORK = "Redis command failed (Network error?)"
REFUSED = "Redis Connection Failed: Connection refused"
PING_LINE = (DEBUG, "Executing PING command")
BROKEN = {"close": (b"", "close"), "garbage": (b"?not a reply\r\n", "keep")}


def test_ping_answers_pong_with_one_debug_line(make_client, log_file, monitor):
    c = make_client(pool_size=1)
    with monitor() as m:
        assert c.ping() == "PONG"
        seen = m.stop()
    assert [args for _, args in seen] == [[b"PING"]]
    assert messages(log_file) == [PING_LINE]


@pytest.mark.parametrize("how", ["close", "garbage"])
def test_failed_first_attempt_is_retried_once(how, fake_server, log_file):
    fake = fake_server(peer(1, *BROKEN[how]))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    started = time.monotonic()
    assert c.ping() == "PONG"
    assert time.monotonic() - started >= 0.05
    assert fake.events(2) == [(1, [b"PING"]), (2, [b"PING"])]
    assert messages(log_file) == [PING_LINE, attempt_failed(1, NETWORK), reopened(fake.port)]


def test_three_failures_give_up_and_every_call_starts_over(fake_server, log_file):
    fake = fake_server(peer(10**6))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    for _ in range(2):
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            c.ping()
        assert time.monotonic() - started >= 0.15
        assert str(e.value) == NETWORK
    assert [cmd for _, cmd in fake.events(6)] == [[b"PING"]] * 6
    with pytest.raises(queue.Empty):
        fake.events(1, timeout=0.2)
    one_call = failed_three_times(NETWORK, fake.port)
    # the second call starts on the connection the first one left broken
    assert messages(log_file) == [PING_LINE, *one_call, PING_LINE, reopened(fake.port), *one_call]


def test_server_gone_then_back(private_server, log_file):
    c = RedisClient(port=private_server.port, pool_size=2, log_file=str(log_file))
    assert c.ping() == "PONG"
    private_server.stop()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        c.ping()
    assert time.monotonic() - started >= 0.15
    assert str(e.value) == REFUSED
    private_server.start()
    assert [c.ping() for _ in range(3)] == ["PONG"] * 3
    port = private_server.port
    assert messages(log_file) == [
        PING_LINE,
        PING_LINE, *failed_three_times(REFUSED),
        PING_LINE, reopened(port), PING_LINE, reopened(port), PING_LINE,
    ]


def test_error_reply_from_a_server_demanding_auth_raises(private_server, log_file):
    admin = redis.Redis(port=private_server.port)
    admin.config_set("requirepass", "s3cret")
    admin.close()
    c = RedisClient(port=private_server.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(AuthenticationError) as e:
        c.ping()
    assert str(e.value) == "NOAUTH Authentication required."
    assert messages(log_file) == [PING_LINE]
    authed = redis.Redis(port=private_server.port, password="s3cret")
    assert authed.info("errorstats")["errorstat_NOAUTH"]["count"] == 1  # one attempt, not retried
    authed.close()


@pytest.mark.parametrize(
    "reply, result",
    [
        (b"+HELLO there\r\n", "HELLO there"),
        (b"+\r\n", ""),
        (b"$4\r\nPONG\r\n", "UNKNOWN"),
        (b":1\r\n", "UNKNOWN"),
        (b"*1\r\n+PONG\r\n", "UNKNOWN"),
        (b"$-1\r\n", "UNKNOWN"),
        # an error reply raises with the server's text, after one attempt
        (b"-ERR nope\r\n", ResponseError("ERR nope")),
        (b"-WRONGPASS invalid username-password pair\r\n",
         AuthenticationError("WRONGPASS invalid username-password pair")),
    ],
)
def test_ping_result_by_reply_shape(reply, result, fake_server, log_file):
    fake = fake_server(replying(reply))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    for _ in range(2):
        if isinstance(result, Exception):
            with pytest.raises(RuntimeError) as e:
                c.ping()
            assert type(e.value) is type(result) and str(e.value) == str(result)
        else:
            assert c.ping() == result
    assert fake.events(2) == [[b"PING"], [b"PING"]]
    assert messages(log_file) == [PING_LINE, PING_LINE]


def test_calls_from_two_threads_run_one_after_the_other(fake_server, log_file):
    def slow(conn, events):
        buf = bytearray()
        while read_command(conn, buf) is not None:
            events.put(("command", time.monotonic()))
            time.sleep(0.3)
            # stamped before it is sent: the other call may start as soon as it arrives
            events.put(("reply", time.monotonic()))
            conn.sendall(b"+PONG\r\n")

    fake = fake_server(slow)
    c = RedisClient(port=fake.port, pool_size=2, log_file=str(log_file))
    go = threading.Barrier(2)
    results = []

    def call():
        go.wait()
        results.append(c.ping())

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert results == ["PONG", "PONG"]
    events = sorted(fake.events(4), key=lambda e: e[1])
    assert [kind for kind, _ in events] == ["command", "reply", "command", "reply"]

"""Peers that break off, lie about lengths, answer nonsense or nothing at all.

Every case ends in a clear RuntimeError (never a crash or a hang), and the
connection it left behind is reopened, so the client works again as soon as
the peer does.
"""

from __future__ import annotations

import hashlib
import threading
import time
from typing import Any, Callable, NamedTuple

import pytest

from _vorn_core import RedisClient
from helpers import failed_three_times, problems, reopened
from servers import good_reply, peer, read_command

SCRIPT = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
SHA = hashlib.sha1(SCRIPT.encode()).hexdigest()


class CallPath(NamedTuple):
    call: Callable[[RedisClient], Any]
    expected: object  # the result from a good peer
    lost: str  # the message when the reply is lost
    command: list[bytes]  # what the peer reads


PATHS = {
    "ping": CallPath(lambda c: c.ping(), "PONG", "Redis command failed (Network error?)", [b"PING"]),
    "load_script": CallPath(lambda c: c.load_script(SCRIPT), SHA,
                            "Redis SCRIPT LOAD command failed (Network error?)",
                            [b"SCRIPT", b"LOAD", SCRIPT.encode()]),
    "eval_sha": CallPath(lambda c: c.eval_sha(SHA, ["k"], [41, 42]), (41, 42.0),
                         "Redis EVALSHA command failed (Network error?)",
                         [b"EVALSHA", SHA.encode(), b"1", b"k", b"41", b"42"]),
}

LOST_REPLIES = {
    # name: (payload, then, delay)
    "closed before answering": (b"", "close", 0.0),
    "closed mid bulk": (b"$40\r\n0123456789", "close", 0.0),
    "closed mid array": (b"*2\r\n:1\r\n", "close", 0.0),
    "closed mid line": (b"+PO", "close", 0.0),
    "unknown type byte": (b"?not a reply\r\n", "keep", 0.0),
    "negative array length": (b"*-5\r\n", "keep", 0.0),
    "huge bulk length": (b"$9999999999999\r\n", "close", 0.0),
    "bulk length 2^63-1": (b"$9223372036854775807\r\n", "close", 0.0),
    "array length 2^31-1": (b"*2147483647\r\n", "close", 0.0),
    "array length 2^63-1": (b"*9223372036854775807\r\n", "close", 0.0),
    "nested array length 2^31-1": (b"*2\r\n:1\r\n*2147483647\r\n", "close", 0.0),
    "silent, then closed": (b"", "close", 0.2),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", LOST_REPLIES)
def test_lost_reply_fails_clearly_then_the_reopened_connection_works(case, path, fake_server, log_file):
    payload, then, delay = LOST_REPLIES[case]
    call, expected, lost, command = PATHS[path]
    fake = fake_server(peer(3, payload, then, delay))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        call(c)
    assert time.monotonic() - started >= 0.15 + 3 * delay
    assert str(e.value) == lost
    assert call(c) == expected
    # one command per connection: each broken one was reopened before reuse
    assert fake.events(4) == [(nth, command) for nth in (1, 2, 3, 4)]
    assert problems(log_file) == [*failed_three_times(lost, fake.port), reopened(fake.port)]


WRONG_TYPES = [
    ("load_script", b":1\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("load_script", b"*1\r\n$40\r\n" + b"0" * 40 + b"\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("load_script", b"$-1\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("load_script", b"*0\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("load_script", b"*-1\r\n", "Unexpected reply type from SCRIPT LOAD"),
    ("eval_sha", b"+OK\r\n", "Unexpected reply type"),
    ("eval_sha", b":7\r\n", "Unexpected reply type"),
    ("eval_sha", b"*1\r\n:7\r\n", "Unexpected reply type"),
    ("eval_sha", b"*0\r\n", "Unexpected reply type"),
    ("eval_sha", b"*-1\r\n", "Unexpected reply type"),
]


@pytest.mark.parametrize("path, payload, message", WRONG_TYPES)
def test_reply_of_the_wrong_type_fails_once_but_keeps_the_connection(path, payload, message, fake_server, log_file):
    call, expected, _, command = PATHS[path]
    fake = fake_server(peer(1, payload, "keep"))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(RuntimeError) as e:
        call(c)
    assert str(e.value) == message
    assert call(c) == expected
    # asked once, and a complete reply leaves the connection in step: no reopening
    assert fake.events(2) == [(1, command)] * 2
    assert problems(log_file) == []


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("arrival", ["with the reply", "after the reply"])
def test_unasked_bytes_are_never_taken_for_the_next_reply(arrival, path, fake_server, log_file):
    """The peer sends a second, decoy reply nobody asked for."""
    call, expected = PATHS[path].call, PATHS[path].expected

    decoy_left = threading.Event()
    decoy_left.set()

    def handler(conn, events):
        buf = bytearray()
        while (cmd := read_command(conn, buf)) is not None:
            if not decoy_left.is_set():
                conn.sendall(good_reply(cmd))
                continue
            decoy_left.clear()
            if arrival == "with the reply":
                conn.sendall(good_reply(cmd) + good_reply(cmd, bump=1))
            else:
                conn.sendall(good_reply(cmd))
                time.sleep(0.05)
                conn.sendall(good_reply(cmd, bump=1))
            events.put("decoy sent")

    fake = fake_server(handler)
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    assert call(c) == expected
    assert fake.events(1) == ["decoy sent"]
    time.sleep(0.05)  # let the decoy reach the client's socket
    assert call(c) == expected
    assert call(c) == expected
    assert problems(log_file) == [reopened(fake.port)]


def test_a_long_honest_array_is_still_read(make_client, r):
    sha = r.script_load("local t = {} for i = 1, 200000 do t[i] = i + 6 end return t")
    c = make_client(pool_size=1)
    assert c.eval_sha(sha, [], []) == (7, 8.0)
    assert c.ping() == "PONG"

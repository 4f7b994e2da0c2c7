"""An error reply is the server's final word: the call ends after that one
attempt. Only refusals in which the server ran nothing are tried again."""

from __future__ import annotations

import hashlib
import threading

import pytest
import redis

import _vorn_core
from _vorn_core import RedisClient
from helpers import messages
from servers import read_command

COUNTING = "redis.call('INCR', KEYS[1]) return redis.error_reply(ARGV[1])"
PAIR = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
PAIR_SHA = hashlib.sha1(PAIR.encode()).hexdigest()


def stats(r: redis.Redis, section: str) -> dict:
    return r.info(section)


def calls(r: redis.Redis, command: str) -> int:
    return int(stats(r, "commandstats").get(f"cmdstat_{command}", {}).get("calls", 0))


@pytest.fixture(params=["constructor", "from_url"])
def client_of(request, log_file):
    def make(server) -> RedisClient:
        if request.param == "constructor":
            return RedisClient(server.host, server.port, 2, log_file=str(log_file))
        return RedisClient.from_url(f"redis://{server.host}:{server.port}", pool_size=2, log_file=str(log_file))
    return make


@pytest.mark.parametrize("text", ["boom", "ERR something about NOSCRIPT", "NOSCRIPTED is not NOSCRIPT"])
def test_failing_script_runs_once(client_of, redis_server, r, log_file, text):
    c = client_of(redis_server)
    sha = c.load_script(COUNTING)
    r.config_resetstat()
    with pytest.raises(_vorn_core.ResponseError) as e:
        c.eval_sha(sha, ["counter"], [0])
    assert str(e.value).startswith("Lua error: ")
    assert type(e.value) is _vorn_core.ResponseError
    with pytest.raises(_vorn_core.ResponseError):
        c.eval_script(sha, COUNTING, ["counter"], [0])
    # eval_script hashes the key: its counter is another one.
    assert r.get("counter") == b"1"
    assert calls(r, "evalsha") == 2 and calls(r, "script|load") == 0
    assert not [m for _, m in messages(log_file) if m.startswith(("Attempt", "All "))]


def test_noscript_from_eval_sha_and_the_reload_of_eval_script(client_of, redis_server, r, monitor, log_file):
    c = client_of(redis_server)
    with pytest.raises(_vorn_core.NoScriptError) as e:
        c.eval_sha(PAIR_SHA, [], [1, 2])
    assert str(e.value) == "NOSCRIPT"
    with monitor() as m:
        assert c.eval_script(PAIR_SHA, PAIR, ["k"], [3, 4]) == (3, 4.0)
        seen = m.stop()
    assert [cmd[:2] for _, cmd in seen] == [[b"EVALSHA", PAIR_SHA.encode()], [b"SCRIPT", b"LOAD"],
                                            [b"EVALSHA", PAIR_SHA.encode()]]
    assert [msg for level, msg in messages(log_file) if level == "warning"] == [
        "NOSCRIPT received, re-loading script..."]


@pytest.fixture
def server_with(private_server):
    """The private server, put into a state in which it refuses commands."""
    def configure(state: str):
        admin = redis.Redis(host=private_server.host, port=private_server.port)
        if state == "oom":
            admin.config_set("maxmemory-policy", "noeviction")
            admin.config_set("maxmemory", 1)
        elif state == "readonly":
            # A replica of a master that is not there stays read-only.
            admin.replicaof("127.0.0.1", 1)
        elif state == "noauth":
            admin.config_set("requirepass", "pw")
        return private_server
    return configure


@pytest.mark.parametrize("state, code, error", [
    ("oom", "OOM", _vorn_core.ResponseError),
    ("readonly", "READONLY", _vorn_core.ResponseError),
    ("noauth", "NOAUTH", _vorn_core.AuthenticationError),
])
def test_refusing_server_is_asked_once(server_with, state, code, error, log_file):
    server = server_with(state)
    c = RedisClient(server.host, server.port, 1, log_file=str(log_file))
    with pytest.raises(error) as e:
        c.eval_sha(hashlib.sha1(COUNTING.encode()).hexdigest(), ["counter"], [0])
    # NOAUTH comes before the script lookup; the others need the script.
    if state != "noauth":
        admin = redis.Redis(host=server.host, port=server.port)
        sha = admin.script_load(COUNTING)
        admin.config_resetstat()
        with pytest.raises(error) as e:
            c.eval_sha(sha, ["counter"], [0])
    assert str(e.value).startswith(f"Lua error: {code} ")
    admin = redis.Redis(host=server.host, port=server.port, password="pw" if state == "noauth" else None)
    assert admin.info("errorstats")[f"errorstat_{code}"]["count"] == 1
    assert not [m for _, m in messages(log_file) if m.startswith("Attempt")]


def scripted(replies: list[bytes]):
    """A fake peer answering its n-th command (over all connections) with
    replies[n], and the right answer after the list runs out."""
    lock = threading.Lock()
    count = [0]

    def handler(conn, events):
        buf = bytearray()
        while (cmd := read_command(conn, buf)) is not None:
            with lock:
                n = count[0]
                count[0] += 1
            events.put(cmd)
            if n < len(replies):
                conn.sendall(replies[n])
            elif cmd[0].upper() == b"PING":
                conn.sendall(b"+PONG\r\n")
            else:
                conn.sendall(b"*2\r\n:%s\r\n:%s\r\n" % (cmd[-2], cmd[-1]))

    return handler


@pytest.mark.parametrize("refusal", [
    b"BUSY Redis is busy running a script.", b"LOADING Redis is loading the dataset in memory",
    b"TRYAGAIN Multiple keys request during rehashing of slot", b"CLUSTERDOWN The cluster is down",
    b"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
])
def test_refusals_in_which_nothing_ran_are_retried(fake_server, log_file, refusal):
    fake = fake_server(scripted([b"-" + refusal + b"\r\n"] * 2))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    assert c.eval_sha(PAIR_SHA, [], [5, 6]) == (5, 6.0)
    assert len(fake.events(3)) == 3
    text = refusal.decode()
    assert [m for level, m in messages(log_file) if level == "warning"] == [
        f"Attempt 1/3 failed: Lua error: {text}. Retrying in 50ms...",
        f"Attempt 2/3 failed: Lua error: {text}. Retrying in 100ms..."]


def test_a_refusal_that_persists_ends_as_a_response_error(fake_server, log_file):
    fake = fake_server(scripted([b"-LOADING not yet\r\n"] * 5))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(_vorn_core.ResponseError, match="^Lua error: LOADING not yet$"):
        c.eval_sha(PAIR_SHA, [], [5, 6])
    assert len(fake.events(3)) == 3


@pytest.mark.parametrize("reply, error, message", [
    (b"-ERR max number of clients reached\r\n", _vorn_core.ResponseError, "ERR max number of clients reached"),
    (b"-NOAUTH Authentication required.\r\n", _vorn_core.AuthenticationError, "NOAUTH Authentication required."),
    (b"-BUSYKEY Target key name already exists.\r\n", _vorn_core.ResponseError,
     "BUSYKEY Target key name already exists."),
])
def test_ping_raises_the_servers_error_reply(fake_server, log_file, reply, error, message):
    fake = fake_server(scripted([reply]))
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(error) as e:
        c.ping()
    assert str(e.value) == message and isinstance(e.value, RuntimeError)
    assert c.ping() == "PONG"
    assert len(fake.events(2)) == 2

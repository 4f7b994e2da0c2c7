"""eval_sha_ints and eval_script_ints: a script's whole reply as a list of
integers, with eval_sha's errors, retries and NOSCRIPT fallback, on every
kind of client."""

from __future__ import annotations

import hashlib

import pytest

import _vorn_core
from helpers import captured, command_name, server_error

I64_MIN = -(2**63)

REPLIES = {
    "pair": ("return {1, 2}", [1, 2]),
    "many": ("return {1, -2, 3, 4, 5, 6, 7, 8}", [1, -2, 3, 4, 5, 6, 7, 8]),
    "one": ("return {7}", [7]),
    "empty": ("return {}", []),
    # Lua numbers are doubles: -2^63 is exact, 2^63 - 1 is not
    "extremes": ("return {-9223372036854775808, 9007199254740993}", [I64_MIN, 2**53]),
    "string_element": ("return {1, '2'}", "Unexpected reply type"),
    "nested_element": ("return {1, {2}}", "Unexpected reply type"),
    "nil_cut_short": ("return {1, nil, 3}", [1]),  # Lua tables end at the first nil
    "integer": ("return 5", "Unexpected reply type"),
    "string": ("return 'x'", "Unexpected reply type"),
    "status": ("return redis.status_reply('OK')", "Unexpected reply type"),
    "error_reply": ("return redis.error_reply('boom')", None),
    "runtime_error": ("error('bad')", None),
}


@pytest.fixture(params=["constructor", "from_url"])
def client(request, make_client, redis_server, r):
    if request.param == "constructor":
        return make_client(pool_size=1)
    return _vorn_core.RedisClient.from_url(f"redis://{redis_server.host}:{redis_server.port}", pool_size=1)


@pytest.mark.parametrize("script, result", REPLIES.values(), ids=REPLIES.keys())
def test_reply_decoding(client, monitor, redis_server, r, script, result):
    sha = r.script_load(script)
    if result is None:
        result = "Lua error: " + server_error(redis_server.port, b"EVALSHA", sha.encode(), b"0")
    with monitor() as m:
        if isinstance(result, list):
            out = client.eval_sha_ints(sha, [], [])
            assert out == result and all(type(v) is int for v in out)
        else:
            with pytest.raises(_vorn_core.RedisError) as exc:
                client.eval_sha_ints(sha, [], [])
            assert str(exc.value) == result
            expected = _vorn_core.RedisError if result == "Unexpected reply type" else _vorn_core.ResponseError
            assert type(exc.value) is expected
        seen = m.stop()
    assert len(captured(seen, "EVALSHA")) == 1  # a reply is final: asked once


def test_unknown_digest_is_noscript(client):
    with pytest.raises(_vorn_core.NoScriptError):
        client.eval_sha_ints("0" * 40, [], [])


ECHO = "return {#KEYS, tonumber(ARGV[1]), tonumber(ARGV[2]), redis.call('INCR', KEYS[1])}"
ECHO_SHA = hashlib.sha1(ECHO.encode()).hexdigest()


def test_eval_script_ints_derives_keys_and_reloads_a_lost_script(client, r, monitor):
    derived = "rl:" + hashlib.sha256(b"user:42").hexdigest()
    with monitor() as m:
        assert client.eval_script_ints(ECHO_SHA, ECHO, ["user:42"], [10, -3], "rl:") == [1, 10, -3, 1]
        seen = m.stop()
    assert [command_name(args) for args in captured(seen, "EVALSHA", "SCRIPT LOAD")] == [
        "EVALSHA", "SCRIPT LOAD", "EVALSHA"]
    assert r.get(derived) == b"1"
    assert client.eval_script_ints(ECHO_SHA, ECHO, ["user:42"], [1, 2], "rl:") == [1, 1, 2, 2]


def test_cluster_client_routes_them_like_eval_sha(redis_cluster):
    url = "redis://" + ",".join(f"{n.host}:{n.port}" for n in redis_cluster.masters()[:2])
    with _vorn_core.RedisClusterClient.from_url(url, pool_size=1, command_timeout_ms=5000) as c:
        for i in range(20):
            assert c.eval_script_ints(ECHO_SHA, ECHO, [f"k{i}"], [i, 0], "ci:")[:3] == [1, i, 0]
        c.load_script(ECHO)
        assert c.eval_sha_ints(ECHO_SHA, ["{t}a"], [5, 6])[:3] == [1, 5, 6]
        with pytest.raises(_vorn_core.RedisError, match="^Unexpected reply type$"):
            c.eval_sha_ints(c.load_script("return 'x'"), ["k"], [])

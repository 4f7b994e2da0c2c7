"""eval_sha: the EVALSHA command as sent, the decoding of replies, and the
errors that end a call after one attempt."""

from __future__ import annotations

import pytest

import _vorn_core
from helpers import DEBUG, as_bytes, captured, messages, server_error
from servers import received, replying

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def evalshas(seen) -> list[list[bytes]]:
    return captured(seen, "EVALSHA")


@pytest.fixture
def pair_sha(r) -> str:
    return r.script_load("return {1, 2}")


AWKWARD_KEYS = ["a b", " lead", "tab\there", "line\r\nbreak", b"x\x00y", b"\x00", "", "é€😀", b"\xff\xfe",
                "%s %n %d", '"quoted"']

ARGUMENTS = {
    "none": ([], []),
    "keys_and_args": (["a", "b"], [10, -3, 0]),
    "int64_extremes": (["k"], [I64_MIN, I64_MAX, 0, -1, 1, -(2**31), 2**32]),
    "awkward_keys": (AWKWARD_KEYS, [5]),
    "bools": ([], [True, False, True]),
    "100_args": ([], [I64_MIN + i if i % 2 else I64_MAX - i for i in range(100)]),
    "100_keys_100_args": ([f"key:{i}" for i in range(100)], list(range(-50, 50))),
    # Around the 16 arguments (and 16 integer texts) kept without the heap.
    "16_total_keys": ([f"k{i}" for i in range(13)], []),
    "17_total_keys": ([f"k{i}" for i in range(14)], []),
    "16_total_args": ([], [I64_MIN] * 13),
    "17_total_args": ([], [I64_MIN] * 14),
    "16_texts": ([], [I64_MIN] * 15),
    "17_texts": ([], [I64_MIN] * 16),
    "16_total_mixed": (["a", "b"], [I64_MAX] * 11),
    "17_total_mixed": (["a", "b"], [I64_MAX] * 12),
}


@pytest.mark.parametrize("keys, args", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_command_carries_every_argument_in_order(make_client, monitor, pair_sha, keys, args):
    c = make_client()
    with monitor() as m:
        assert c.eval_sha(pair_sha, keys, args) == (1, 2.0)
        seen = m.stop()

    assert evalshas(seen) == [expected_command(pair_sha, keys, args)]


def expected_command(sha: str, keys, args) -> list[bytes]:
    return [b"EVALSHA", sha.encode(), str(len(keys)).encode(), *map(as_bytes, keys),
            *(str(int(a)).encode() for a in args)]


def test_commands_of_every_size_arrive_intact(make_client, monitor, pair_sha):
    # A sweep over key length, key count and argument count, so that every
    # size at which the command's buffers change shape is crossed.
    calls = ([(["k" * n], []) for n in range(600, 1100)]
             + [([f"{i:03}" * 7 for i in range(k)], []) for k in range(65)]
             + [([], [I64_MIN + a] * a) for a in range(65)]
             + [([b"\x00" * 40] * k, [I64_MAX] * k) for k in range(33)]
             + [([b"x" * (1 << 20)], [1]), (["y" * 100_000] * 3, [I64_MIN] * 100)])
    c = make_client()
    with monitor() as m:
        for keys, args in calls:
            assert c.eval_sha(pair_sha, keys, args) == (1, 2.0)
        seen = m.stop()
    assert evalshas(seen) == [expected_command(pair_sha, keys, args) for keys, args in calls]


def test_script_sees_keys_and_args_unchanged(make_client, r):
    sha = r.script_load(
        "local ok = #KEYS == 3 and KEYS[1] == 'a b' and KEYS[2] == 'x\\0y' and KEYS[3] == ''"
        " and ARGV[1] == '-9223372036854775808' and ARGV[2] == '9223372036854775807'"
        " return {ok and 1 or 0, #ARGV}")
    assert make_client().eval_sha(sha, ["a b", b"x\x00y", ""], [I64_MIN, I64_MAX]) == (1, 2.0)


# (script, result) pairs: a tuple is the decoded pair, a str the error message
# (None: the server's own error text after "Lua error: "). Only an error whose
# first word is NOSCRIPT is the missing-script error; one that merely
# mentions it is the script's own error.
REPLIES = {
    "two_integers": ("return {1, 2}", (1, 2.0)),
    "string_second": ("return {1, '2.5'}", (1, 0.0)),
    "three_elements": ("return {1, 2, 3}", (1, 2.0)),
    "negative": ("return {-5, -7}", (-5, -7.0)),
    "int64_min_first": ("return {-9223372036854775808, 0}", (I64_MIN, 0.0)),
    "string_first": ("return {'12', 5}", (0, 5.0)),
    "nil_second": ("return {7, false}", (7, 0.0)),
    "nested_first": ("return {{9}, 5}", (0, 5.0)),
    "one_element": ("return {1}", "Unexpected reply type"),
    "empty_array": ("return {}", "Unexpected reply type"),
    "integer": ("return 5", "Unexpected reply type"),
    "nil": ("return nil", "Unexpected reply type"),
    "string": ("return 'x'", "Unexpected reply type"),
    "status": ("return redis.status_reply('OK')", "Unexpected reply type"),
    "error_reply": ("return redis.error_reply('boom')", None),
    "runtime_error": ("error('bad')", None),
    "redis_call_error": ("return redis.call('GET')", None),
    "lower_case_noscript": ("return redis.error_reply('x noscript y')", None),
    "noscript_inside": ("return redis.error_reply('x NOSCRIPT y')", None),
    "noscript_alone": ("return redis.error_reply('NOSCRIPT')", None),  # the server sends "ERR NOSCRIPT"
    "noscript_at_end": ("return redis.error_reply('ERR see NOSCRIPT')", None),
    # On the wire this is the server's own NOSCRIPT: nothing tells them apart.
    "noscript_first_word": ("return redis.error_reply('NOSCRIPT x')", "NOSCRIPT"),
}


@pytest.mark.parametrize("script, result", REPLIES.values(), ids=REPLIES.keys())
def test_reply_decoding(make_client, monitor, redis_server, r, log_file, script, result):
    sha = r.script_load(script)
    if result is None:
        text = server_error(redis_server.port, b"EVALSHA", sha.encode(), b"0")
        assert not text.startswith("NOSCRIPT")
        result = "Lua error: " + text
    c = make_client()
    with monitor() as m:
        if isinstance(result, tuple):
            out = c.eval_sha(sha, [], [])
        else:
            with pytest.raises(RuntimeError) as exc:
                c.eval_sha(sha, [], [])
        seen = m.stop()

    debug = (DEBUG, f"eval_sha: keys=0, args=0, sha={sha}")
    if isinstance(result, tuple):
        assert out == result and type(out[0]) is int and type(out[1]) is float
        assert len(evalshas(seen)) == 1
        assert messages(log_file) == [debug]
    else:
        assert str(exc.value) == result
        assert type(exc.value) is ERROR_TYPES.get(result, _vorn_core.ResponseError)
        # the reply is final: asked once, no retry lines
        assert len(evalshas(seen)) == 1
        assert messages(log_file) == [debug]


ERROR_TYPES = {"Unexpected reply type": _vorn_core.RedisError, "NOSCRIPT": _vorn_core.NoScriptError}


def test_lua_error_names_the_script(make_client, r):
    sha = r.script_load("error('bad')")
    with pytest.raises(RuntimeError, match=r"^Lua error: ERR user_script:1: bad script: " + sha):
        make_client().eval_sha(sha, [], [])


def test_script_with_an_unexpected_reply_runs_once(make_client, r):
    sha = r.script_load("redis.call('INCR', KEYS[1]) return {1}")
    with pytest.raises(RuntimeError, match="^Unexpected reply type$"):
        make_client().eval_sha(sha, ["runs"], [])
    assert r.get("runs") == b"1"


def test_lua_error_text_that_is_not_utf8_is_still_a_runtime_error(make_client, r):
    sha = r.script_load("return redis.error_reply('bad \\255 byte')")
    with pytest.raises(RuntimeError) as info:
        make_client().eval_sha(sha, [], [])
    assert str(info.value) == "Lua error: bad \\xff byte"


@pytest.mark.parametrize("sha", ["0" * 40, "not a digest \x00 at all", ""])
def test_unknown_digest_is_noscript_after_one_attempt(make_client, monitor, log_file, sha):
    c = make_client()
    with monitor() as m:
        with pytest.raises(_vorn_core.NoScriptError) as exc:
            c.eval_sha(sha, ["secret-key-1", "secret-key-2"], [11, 22, 33])
        seen = m.stop()

    assert str(exc.value) == "NOSCRIPT"
    command = [b"EVALSHA", sha.encode(), b"2", b"secret-key-1", b"secret-key-2", b"11", b"22", b"33"]
    assert evalshas(seen) == [command]
    assert messages(log_file) == [(DEBUG, f"eval_sha: keys=2, args=3, sha={sha}")]
    assert "secret-key" not in log_file.read_text()


def test_debug_line_shows_counts_not_values(make_client, r, log_file):
    sha = r.script_load("return {#KEYS, #ARGV}")
    assert make_client().eval_sha(sha, ["user:42", "user:43"], [10, 60, 99]) == (2, 3.0)
    assert messages(log_file) == [(DEBUG, f"eval_sha: keys=2, args=3, sha={sha}")]
    assert "user:4" not in log_file.read_text()


# Replies no Lua script can give: its numbers are doubles.
@pytest.mark.parametrize("reply, pair", [
    (b"*2\r\n:9223372036854775807\r\n:9007199254740993\r\n", (I64_MAX, 2.0**53)),
    (b"*2\r\n:-9223372036854775808\r\n:-9223372036854775808\r\n", (I64_MIN, -(2.0**63))),
    (b"*2\r\n:9223372036854775807\r\n:9223372036854775807\r\n", (I64_MAX, 2.0**63)),
    (b"*3\r\n:0\r\n:-9007199254740993\r\n$1\r\nx\r\n", (0, -(2.0**53))),
])
def test_full_integer_range(fake_server, log_file, reply, pair):
    import _vorn_core

    fake = fake_server(replying(reply))
    c = _vorn_core.RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    out = c.eval_sha("f" * 40, ["k"], [I64_MAX])
    assert out == pair and type(out[0]) is int and type(out[1]) is float
    assert received(fake) == [[b"EVALSHA", b"f" * 40, b"1", b"k", b"9223372036854775807"]]

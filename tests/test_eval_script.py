"""eval_script: derived keys as the server sees them, and the reload fallback."""

from __future__ import annotations

import hashlib
import re

import pytest

from _vorn_core import NoScriptError, RedisError, ResponseError
from helpers import DEBUG, WARN, as_bytes, captured, command_name, messages

RELOADING = (WARN, "NOSCRIPT received, re-loading script...")

# Reports how many keys it got and the sum of its arguments.
SCRIPT = "local s = 0 for _, a in ipairs(ARGV) do s = s + tonumber(a) end return {#KEYS, s}"
SCRIPT_SHA = hashlib.sha1(SCRIPT.encode()).hexdigest()


def derived(key, prefix: str | bytes = "") -> bytes:
    return as_bytes(prefix) + hashlib.sha256(as_bytes(key)).hexdigest().encode()


def commands(seen) -> list[list[bytes]]:
    """EVALSHA and SCRIPT LOAD commands of a capture, in order."""
    return captured(seen, "EVALSHA", "SCRIPT LOAD")


def names(seen) -> list[str]:
    return [command_name(args) for args in commands(seen)]


def pattern(n: int) -> bytes:
    return bytes((i * 31 + n) % 256 for i in range(n))


# Lengths around SHA-256's padding: the length field fits after 55 bytes of a
# block but not after 56, and blocks end at 64 and 128.
PADDING_LENGTHS = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128]
KEYS = (
    ["k" * n for n in PADDING_LENGTHS]
    + [pattern(n) for n in PADDING_LENGTHS]
    + [b"\x00", b"a\x00b", b"\x00" * 64, "é", "ключ", "😀" * 20, "mixé\x00d", bytearray(b"\xff\x00\xfe"),
       b"x" * (1 << 20)]
)


@pytest.mark.parametrize("prefix", ["", "rl:", "é:", b"p \x00\xff", "x" * 300],
                         ids=["none", "ascii", "non_ascii", "raw_bytes", "long"])
def test_derived_keys_are_prefix_and_sha256_hex(make_client, monitor, r, prefix):
    r.script_load(SCRIPT)
    c = make_client()
    with monitor() as m:
        assert c.eval_script(SCRIPT_SHA, SCRIPT, KEYS, [4, 5], prefix) == (len(KEYS), 9.0)
        seen = m.stop()

    expected = [derived(k, prefix) for k in KEYS]
    assert commands(seen) == [[b"EVALSHA", SCRIPT_SHA.encode(), str(len(KEYS)).encode(), *expected, b"4", b"5"]]


def test_known_digests(make_client, monitor, r):
    r.script_load(SCRIPT)
    c = make_client()
    with monitor() as m:
        c.eval_script(SCRIPT_SHA, SCRIPT, ["", "abc", "a" * 56], [])
        seen = m.stop()
    assert commands(seen)[0][3:] == [
        b"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        b"b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
    ]


def test_default_prefix_gives_bare_lowercase_hex(make_client, monitor, r):
    r.script_load(SCRIPT)
    c = make_client()
    with monitor() as m:
        c.eval_script(script_sha=SCRIPT_SHA, script_content=SCRIPT, keys=["user:42", "User:42"], args=[])
        seen = m.stop()
    keys = commands(seen)[0][3:]
    assert all(re.fullmatch(rb"[0-9a-f]{64}", k) for k in keys)
    assert keys == [derived("user:42"), derived("User:42")]


def test_duplicates_keep_their_positions_and_case_counts(make_client, monitor, r):
    r.script_load(SCRIPT)
    c = make_client()
    keys = ["User", "user", "User", "USER", "user"]
    with monitor() as m:
        assert c.eval_script(SCRIPT_SHA, SCRIPT, keys, [], "rl:") == (5, 0.0)
        seen = m.stop()
    sent = commands(seen)[0][3:]
    assert sent == [derived(k, "rl:") for k in keys]
    assert sent[0] == sent[2] and sent[1] == sent[4]
    assert len({sent[0], sent[1], sent[3]}) == 3
    assert all(len(k) == len("rl:") + 64 for k in sent)


def test_no_keys(make_client, monitor, r):
    r.script_load(SCRIPT)
    c = make_client()
    with monitor() as m:
        assert c.eval_script(SCRIPT_SHA, SCRIPT, [], [-3, 10], "rl:") == (0, 7.0)
        seen = m.stop()
    assert commands(seen) == [[b"EVALSHA", SCRIPT_SHA.encode(), b"0", b"-3", b"10"]]


def test_cached_script_runs_once_without_loading(make_client, monitor, r, log_file):
    r.script_load(SCRIPT)
    c = make_client()
    with monitor() as m:
        assert c.eval_script(SCRIPT_SHA, SCRIPT, ["a"], [3, 4]) == (1, 7.0)
        seen = m.stop()
    assert names(seen) == ["EVALSHA"]
    assert messages(log_file) == [(DEBUG, f"eval_sha: keys=1, args=2, sha={SCRIPT_SHA}")]


def test_missing_script_is_loaded_once_and_run_again(make_client, monitor, r, log_file):
    c = make_client()
    keys, args = ["user:42", b"bin\x00key"], [10, 60, -2**63]  # the sum is rounded as a Lua number
    r.script_load(SCRIPT)
    assert c.eval_script(SCRIPT_SHA, SCRIPT, keys, args, "rl:") == (2, float(10 + 60 - 2**63))
    r.script_flush()
    earlier = len(messages(log_file))
    with monitor() as m:
        result = c.eval_script(SCRIPT_SHA, SCRIPT, (k for k in keys), (a for a in args), "rl:")
        seen = m.stop()

    assert result == (2, float(10 + 60 - 2**63))
    evalsha = [b"EVALSHA", SCRIPT_SHA.encode(), b"2", derived("user:42", "rl:"), derived(b"bin\x00key", "rl:"),
               b"10", b"60", b"-9223372036854775808"]
    # NOSCRIPT is final for the first EVALSHA: no retry before the reload
    assert commands(seen) == [evalsha, [b"SCRIPT", b"LOAD", SCRIPT.encode()], evalsha]
    debug = (DEBUG, f"eval_sha: keys=2, args=3, sha={SCRIPT_SHA}")
    assert messages(log_file)[earlier:] == [
        debug,
        RELOADING,
        (DEBUG, f"load_script: content_len={len(SCRIPT)}"),
        (DEBUG, f"load_script: Cached successfully. SHA={SCRIPT_SHA}"),
        debug,
    ]
    assert r.script_exists(SCRIPT_SHA) == [True]


def test_after_reload_next_call_needs_no_fallback(make_client, monitor, r):
    c = make_client()
    assert c.eval_script(SCRIPT_SHA, SCRIPT, [], [1]) == (0, 1.0)
    with monitor() as m:
        assert c.eval_script(SCRIPT_SHA, SCRIPT, [], [2]) == (0, 2.0)
        seen = m.stop()
    assert names(seen) == ["EVALSHA"]


OTHER = "return {1, 2}"
# sha, source, whether the server holds the source first, exception, its
# message, commands sent: each error reply is final, so every command is sent
# once, and only a NOSCRIPT leads to the reload
FAILURES = {
    "lua_error": (None, "error('bad')", True, ResponseError, r"^Lua error: ERR user_script:1: bad ", ["EVALSHA"]),
    "unexpected_reply": (None, "return 5", True, RedisError, r"^Unexpected reply type$", ["EVALSHA"]),
    "digest_not_of_source": (hashlib.sha1(b"return 0").hexdigest(), OTHER, False, NoScriptError, r"^NOSCRIPT$",
                             ["EVALSHA", "SCRIPT LOAD", "EVALSHA"]),
    "script_reports_noscript": (None, "return redis.error_reply('x NOSCRIPT y')", True, ResponseError,
                                r"^Lua error: x NOSCRIPT y$", ["EVALSHA"]),
    "reload_does_not_compile": (None, "return +", False, ResponseError,
                                r"^SCRIPT LOAD error: ERR Error compiling script \(new function\): user_script:1: ",
                                ["EVALSHA", "SCRIPT LOAD"]),
}


@pytest.mark.parametrize("sha, source, cached, kind, error, sent", FAILURES.values(), ids=FAILURES.keys())
def test_failures_reach_the_caller(make_client, monitor, r, log_file, sha, source, cached, kind, error, sent):
    sha = sha or hashlib.sha1(source.encode()).hexdigest()
    if cached:
        r.script_load(source)
    c = make_client()
    with monitor() as m:
        with pytest.raises(RuntimeError, match=error) as e:
            c.eval_script(sha, source, ["k"], [1])
        seen = m.stop()

    assert type(e.value) is kind
    assert names(seen) == sent
    evals = [args for args in commands(seen) if args[0] == b"EVALSHA"]
    assert evals == [[b"EVALSHA", sha.encode(), b"1", derived("k"), b"1"]] * len(evals)
    assert messages(log_file).count(RELOADING) == ("SCRIPT LOAD" in sent)


def test_digest_not_of_source_logs_one_reload(make_client, log_file):
    sha = hashlib.sha1(b"return 0").hexdigest()
    with pytest.raises(NoScriptError, match="^NOSCRIPT$"):
        make_client().eval_script(sha, OTHER, [], [])
    debug = (DEBUG, f"eval_sha: keys=0, args=0, sha={sha}")
    assert messages(log_file) == [
        debug, RELOADING,
        (DEBUG, f"load_script: content_len={len(OTHER)}"),
        (DEBUG, f"load_script: Cached successfully. SHA={hashlib.sha1(OTHER.encode()).hexdigest()}"),
        debug,
    ]


# The keys and args of both calls are checked in test_module.py.
REFUSED = {
    "prefix_none": dict(key_prefix=None),
    "sha_none": dict(script_sha=None),
    "content_int": dict(script_content=5),
}


@pytest.mark.parametrize("change", REFUSED.values(), ids=REFUSED.keys())
def test_unconvertible_arguments_are_refused_before_sending(make_client, monitor, log_file, change):
    call = dict(script_sha=SCRIPT_SHA, script_content=SCRIPT, keys=["a"], args=[1], key_prefix="p:") | change
    c = make_client()
    with monitor() as m:
        with pytest.raises(TypeError):
            c.eval_script(**call)
        seen = m.stop()
    assert seen == []
    assert messages(log_file) == []

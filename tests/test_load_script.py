"""load_script: what reaches the server, how each reply is read, and the
compile error that ends a call after one attempt."""

from __future__ import annotations

import hashlib

import pytest

from _vorn_core import ResponseError
from helpers import DEBUG, as_bytes, captured, messages, server_error
from servers import received, replying


def script_loads(seen) -> list[list[bytes]]:
    return captured(seen, "SCRIPT LOAD")


# Each is valid Lua, so the server compiles it and answers with its digest.
SCRIPTS = {
    "plain": "return 1",
    "empty": "",
    "whitespace": "  \treturn\t1 \n\n-- trailing\r\n  ",
    "percent": "-- %s %n %d %b %% %\nreturn string.match('a12b', '%d+') .. string.format('%s', '%n')",
    "non_ascii": "return 'é€😀 ünïcode'",
    "raw_bytes": b"return '\xff\xfe\x80 not utf-8'",
    "nul_in_string": b"return string.len('a\x00b\x00c')",
    "nul_in_comment": b"return 7 -- \x00 the rest must still arrive",
    "long": "return 1\n" + "-- " + "x" * 200_000 + "\n",
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_script_reaches_server_whole_and_digest_is_servers(make_client, r, monitor, log_file, script):
    c = make_client()
    body = as_bytes(script)
    with monitor() as m:
        digest = c.load_script(script)
        seen = m.stop()

    assert script_loads(seen) == [[b"SCRIPT", b"LOAD", body]]
    assert digest == hashlib.sha1(body).hexdigest()
    assert r.script_exists(digest) == [True]
    assert messages(log_file) == [
        (DEBUG, f"load_script: content_len={len(body)}"),
        (DEBUG, f"load_script: Cached successfully. SHA={digest}"),
    ]


def test_script_with_nul_bytes_is_compiled_whole(make_client, r):
    digest = make_client().load_script(SCRIPTS["nul_in_string"])
    assert r.evalsha(digest, 0) == 5


def test_each_call_sends_the_command_again(make_client, monitor):
    c = make_client()
    with monitor() as m:
        first = c.load_script("return 2")
        second = c.load_script("return 2")
        seen = m.stop()
    assert first == second == hashlib.sha1(b"return 2").hexdigest()
    assert script_loads(seen) == [[b"SCRIPT", b"LOAD", b"return 2"]] * 2


@pytest.mark.parametrize("script", ["return +", "local = 1", "return 'é", b"\x00return 1"])
def test_compile_error_after_one_attempt(make_client, redis_server, r, monitor, log_file, script):
    body = as_bytes(script)
    text = server_error(redis_server.port, b"SCRIPT", b"LOAD", body)
    assert text.startswith("ERR Error compiling script")
    c = make_client()
    with monitor() as m:
        with pytest.raises(ResponseError) as exc:
            c.load_script(script)
        seen = m.stop()

    assert str(exc.value) == "SCRIPT LOAD error: " + text
    # the server's answer is final: sent once, no retry lines
    assert script_loads(seen) == [[b"SCRIPT", b"LOAD", body]]
    assert messages(log_file) == [(DEBUG, f"load_script: content_len={len(body)}")]


@pytest.fixture
def fake_client(fake_server, log_file):
    """A peer answering `reply` to everything, and a one-connection client of it."""
    import _vorn_core

    def make(reply: bytes):
        fake = fake_server(replying(reply))
        return fake, _vorn_core.RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))

    return make


@pytest.mark.parametrize("script, length", [("é", 2), ("€", 3), ("😀", 4), ("aé\x00", 4), (b"\xff", 1)])
def test_content_len_counts_bytes(fake_client, log_file, script, length):
    fake, c = fake_client(b"+ok\r\n")
    c.load_script(script)
    assert received(fake) == [[b"SCRIPT", b"LOAD", as_bytes(script)]]
    assert messages(log_file)[0] == (DEBUG, f"load_script: content_len={length}")


def test_compile_error_text_that_is_not_utf8_is_still_a_runtime_error(make_client):
    # Lua names the offending byte, so the server's text holds half of "é",
    # which reaches Python as a backslash escape.
    with pytest.raises(RuntimeError, match=r"^SCRIPT LOAD error: ERR Error compiling script") as info:
        make_client(pool_size=1).load_script("é")
    assert "\\xc3" in str(info.value)


@pytest.mark.parametrize("reply, digest", [
    (b"+not-a-real-digest\r\n", "not-a-real-digest"),
    (b"$5\r\nab\x00cd\r\n", "ab"),  # the digest is read as text, up to its first NUL
])
def test_status_or_string_reply_is_the_digest(fake_client, log_file, reply, digest):
    fake, c = fake_client(reply)
    assert c.load_script("return 1") == digest
    assert received(fake) == [[b"SCRIPT", b"LOAD", b"return 1"]]
    assert messages(log_file)[-1] == (DEBUG, f"load_script: Cached successfully. SHA={digest}")


@pytest.mark.parametrize("script", [None, 1, ["return 1"], 1.5])
def test_unconvertible_script_is_refused_before_sending(make_client, monitor, script):
    c = make_client()
    with monitor() as m:
        with pytest.raises(TypeError):
            c.load_script(script)
        seen = m.stop()
    assert seen == []


def test_bytearray_script_is_taken_unchanged(make_client, monitor):
    c = make_client()
    with monitor() as m:
        digest = c.load_script(bytearray(b"return 'a\x00\xff'"))
        seen = m.stop()
    assert script_loads(seen) == [[b"SCRIPT", b"LOAD", b"return 'a\x00\xff'"]]
    assert digest == hashlib.sha1(b"return 'a\x00\xff'").hexdigest()

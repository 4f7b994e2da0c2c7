"""The MONITOR parser the tests rely on, on both servers' quoting."""

from __future__ import annotations

import pytest

from monitor import parse_args

ARGS = [b"EVALSHA", b'"quoted"', b'a"b', b"tab\there", b"x\x00y", b"\xff", b"", b"5"]


@pytest.mark.parametrize("server, line", [
    # Redis escapes a quote inside an argument
    ("redis", rb'"EVALSHA" "\"quoted\"" "a\"b" "tab\there" "x\x00y" "\xff" "" "5"'),
    # Valkey 8.1 leaves it as it is
    ("valkey 8.1", rb'"EVALSHA" ""quoted"" "a"b" "tab\there" "x\x00y" "\xff" "" "5"'),
])
def test_monitor_lines_parse_back_into_the_arguments(server, line):
    assert parse_args(line) == ARGS

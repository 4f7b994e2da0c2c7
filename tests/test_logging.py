"""The process-wide log: file, console, format, replacement and failed setups."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from _vorn_core import RedisClient
from helpers import LOG_LINE, failed_three_times, log_lines, open_fds

TESTS = Path(__file__).parent
# spdlog's start-up default logger has no name, so its lines carry no name field.
_UNNAMED_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] (.*)$")


def info(text: str):
    return ("vorn", "info", f"Vorn logging initialized. Writing to {text}")


def debug(text: str):
    return ("vorn", "debug", text)


def run_python(code: str, **fmt) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter (its own process-wide logger)."""
    src = "import sys\nsys.path.insert(0, %r)\n" % str(TESTS) + textwrap.dedent(code).format(**fmt)
    return subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, timeout=60)


def parse(text: str, pattern: re.Pattern[str]) -> list[tuple[str, ...]]:
    out = []
    for raw in text.splitlines():
        m = pattern.match(raw)
        assert m, f"not a log line: {raw!r}"
        out.append(m.groups())
    return out


def file_is_open(path: Path) -> bool:
    return any(os.path.realpath(f"/proc/self/fd/{fd}") == str(path) for fd in open_fds())


def test_default_log_file_in_working_directory_flushed_at_once(redis_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = RedisClient(port=redis_server.port, pool_size=1)
    path = tmp_path / "vorn_debug.log"
    assert log_lines(path) == [info("vorn_debug.log")]
    assert c.ping() == "PONG"
    # read while the client and its logger are alive: the debug line is already on disk
    assert log_lines(path) == [info("vorn_debug.log"), debug("Executing PING command")]


def test_constructing_again_appends(make_client, log_file):
    log_file.write_text("[2020-01-02 03:04:05.678] [older] [info] kept\n")
    make_client(pool_size=1)
    make_client(pool_size=1).ping()
    assert log_lines(log_file) == [("older", "info", "kept"), info(log_file), info(log_file),
                                   debug("Executing PING command")]


@pytest.mark.parametrize("name, as_bytes", [("a/b/vorn.log", False), ("журнал é.log", False), ("x y.log", True)])
def test_log_file_path_is_used_unchanged(name, as_bytes, make_client, tmp_path):
    path = tmp_path / name  # missing directories are created
    make_client(pool_size=1, log_file=os.fsencode(path) if as_bytes else str(path))
    assert log_lines(path) == [info(path)]


def test_newest_client_takes_over_the_log(make_client, tmp_path):
    first, second = tmp_path / "first.log", tmp_path / "second.log"
    c1 = make_client(pool_size=1, log_file=str(first))
    assert file_is_open(first)
    c2 = make_client(pool_size=1, log_file=str(second))
    assert c1.ping() == "PONG"
    assert log_lines(first) == [info(first)]
    assert log_lines(second) == [info(second), debug("Executing PING command")]
    assert not file_is_open(first)
    assert file_is_open(second)
    del c1, c2
    assert file_is_open(second)  # the logger outlives the clients


@pytest.mark.parametrize("console", [True, False])
def test_console_logging_writes_the_same_lines_to_stdout(console, redis_server, log_file):
    proc = run_python(
        """
        from _vorn_core import RedisClient
        c = RedisClient(port={port}, log_file={log!r}, enable_console_logging={console})
        assert c.ping() == "PONG"
        """,
        port=redis_server.port, log=str(log_file), console=console)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    if console:
        expected = [info(f"console and {log_file}"), debug("Initializing RedisClient with pool_size=5"),
                    debug("Executing PING command")]
        assert parse(proc.stdout, LOG_LINE) == expected
        assert "\x1b[" not in proc.stdout  # no colour when stdout is not a terminal
        assert log_file.read_text() == proc.stdout
    else:
        assert proc.stdout == ""
        assert log_lines(log_file) == [info(log_file), debug("Executing PING command")]


def _unusable(tmp_path: Path, kind: str) -> Path:
    if kind == "under a regular file":
        (tmp_path / "file.txt").write_text("")
        return tmp_path / "file.txt" / "log"
    return tmp_path  # a directory


@pytest.mark.parametrize("kind", ["under a regular file", "a directory"])
def test_unusable_log_path_is_reported_and_client_still_works(kind, redis_server, tmp_path):
    bad = _unusable(tmp_path, kind)
    proc = run_python(
        """
        from _vorn_core import RedisClient
        c = RedisClient(port={port}, pool_size=2, log_file={bad!r})
        print(c.ping())
        """,
        port=redis_server.port, bad=str(bad))
    assert proc.returncode == 0, proc.stderr
    err = proc.stderr.splitlines()
    assert len(err) == 1 and err[0].startswith("Log init failed: ") and str(bad) in err[0]
    # spdlog's start-up logger stays: level info, so the debug line goes nowhere
    assert proc.stdout == "PONG\n"


def test_failed_setup_after_a_good_one_keeps_logging_safe(tmp_path):
    good, again = tmp_path / "good.log", tmp_path / "again.log"
    bad = _unusable(tmp_path, "under a regular file")
    proc = run_python(
        """
        from _vorn_core import RedisClient
        from servers import RedisServer
        server = RedisServer().start()
        try:
            c1 = RedisClient(port=server.port, pool_size=1, log_file={good!r})
            c2 = RedisClient(port=server.port, pool_size=1, log_file={bad!r}, enable_console_logging=True)
            print(c1.ping(), c2.ping(), flush=True)
            server.stop()
            try:
                c1.ping()
            except RuntimeError as e:
                print("raised:", e, flush=True)
            server.start()
            c3 = RedisClient(port=server.port, pool_size=1, log_file={again!r})
            c1.ping()
        finally:
            server.cleanup()
        """,
        good=str(good), bad=str(bad), again=str(again))
    assert proc.returncode == 0, proc.stderr
    err = proc.stderr.splitlines()
    assert len(err) == 1 and err[0].startswith("Log init failed: ") and str(bad) in err[0]
    out = proc.stdout.splitlines()
    assert out[0] == "PONG PONG"
    assert out[-1] == "raised: Redis Connection Failed: Connection refused"
    refused = "Redis Connection Failed: Connection refused"
    assert parse("\n".join(out[1:-1]), _UNNAMED_LINE) == failed_three_times(refused)
    # the first logger was dropped with its file: nothing after its own setup
    assert log_lines(good) == [info(good)]
    # and a later good setup takes over again, debug lines included
    assert log_lines(again)[:2] == [info(again), debug("Executing PING command")]

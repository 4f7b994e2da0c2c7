"""Helpers the tests and the benchmarks share: the client's log, what the
server saw, its client list, this process's descriptors, pybind11 signatures.

Fixtures live in conftest.py; the servers the tests talk to in servers.py.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, AsyncIterator, Iterable

DEBUG, WARN, ERROR = "debug", "warning", "error"

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[([^\]]*)\] \[(\w+)\] (.*)$")

# --- the log --------------------------------------------------------------


def log_lines(path: Path) -> list[tuple[str, str, str]]:
    """The log file as (logger, level, message) triples, checking the format."""
    out = []
    for raw in path.read_text().splitlines():
        m = LOG_LINE.match(raw)
        assert m, f"not a log line: {raw!r}"
        out.append((m.group(1), m.group(2), m.group(3)))
    return out


def messages(path: Path) -> list[tuple[str, str]]:
    """(level, message) of every line of the client's logger but the set-up
    (info) line."""
    out = []
    for logger, level, msg in log_lines(path):
        assert logger == "vorn", (logger, msg)
        if level != "info":
            out.append((level, msg))
    return out


def problems(path: Path) -> list[tuple[str, str]]:
    """(level, message) of the warning and error lines only."""
    return [(level, msg) for level, msg in messages(path) if level in (WARN, ERROR)]


def attempt_failed(n: int, what: str) -> tuple[str, str]:
    return (WARN, f"Attempt {n}/3 failed: {what}. Retrying in {50 * n}ms...")


def gave_up(what: str) -> tuple[str, str]:
    return (ERROR, f"All 3 attempts failed. Final error: {what}")


def reopened(port: int) -> tuple[str, str]:
    return (WARN, f"Reopened broken connection to 127.0.0.1:{port}")


def failed_three_times(what: str, port: int | None = None) -> list[tuple[str, str]]:
    """The lines of a call that failed all three attempts with `what`; with a
    `port`, each later attempt first reopened the connection it lost."""
    between = [reopened(port)] if port is not None else []
    return [attempt_failed(1, what), *between, attempt_failed(2, what), *between, gave_up(what)]


def reopenings(path: Path) -> list[tuple[str, str]]:
    """The "Reopened broken connection" lines."""
    return [(level, msg) for level, msg in messages(path) if msg.startswith("Reopened broken connection")]


# --- the server -----------------------------------------------------------


def as_bytes(value: str | bytes | bytearray) -> bytes:
    return value.encode() if isinstance(value, str) else bytes(value)


def command_name(args: list[bytes]) -> str:
    """"SCRIPT LOAD" for that subcommand, else the upper-cased command name."""
    if [a.upper() for a in args[:2]] == [b"SCRIPT", b"LOAD"]:
        return "SCRIPT LOAD"
    return args[0].upper().decode() if args else ""


def captured(seen: Iterable[tuple[str, list[bytes]]], *names: str) -> list[list[bytes]]:
    """Arguments of every command named one of `names` in a MONITOR capture, in order."""
    return [args for _, args in seen if command_name(args) in names]


def server_error(port: int, *args: bytes) -> str:
    """The error text the server answers to one command, without the '-'."""
    payload = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        buf = b""
        while not buf.endswith(b"\r\n"):
            buf += s.recv(65536)
    assert buf.startswith(b"-"), buf
    return buf[1:-2].decode()


def client_ports(r: Any) -> list[int]:
    """Ports of the server's TCP clients in the order they connected, except
    redis-py's own connection `r` and MONITOR connections."""
    me = r.client_id()
    clients = sorted(r.client_list(), key=lambda c: int(c["id"]))
    return [int(c["addr"].rsplit(":", 1)[1]) for c in clients
            if int(c["id"]) != me and "M" not in c.get("flags", "")]


# --- this process ---------------------------------------------------------


def open_fds() -> set[int]:
    """This process's open descriptors (the listing's own one included)."""
    return {int(name) for name in os.listdir("/proc/self/fd")}


def socket_fds() -> set[int]:
    """This process's open socket descriptors."""
    out = set()
    for fd in open_fds():
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                out.add(fd)
        except OSError:  # the listing's own descriptor, gone already
            pass
    return out


# --- pybind11 signatures --------------------------------------------------


def signature(method: object) -> tuple[list[tuple[str, str, str | None]], str]:
    """[(parameter, type, default text or None)], self included, and the
    return type, from pybind11's signature line
    `name(self: T, a: X = default, ...) -> R`."""
    line = (getattr(method, "__doc__", None) or "").split("\n", 1)[0]
    assert "(" in line and ") -> " in line, line
    inner, ret = line[line.index("(") + 1:].rsplit(") -> ", 1)
    params = []
    for part in re.split(r", (?=\w+: )", inner):
        name, rest = part.split(": ", 1)
        ptype, _, default = rest.partition(" = ")
        params.append((name, ptype, default or None))
    return params, ret


def mypy_strict(directory: Path, source: str) -> list[str]:
    """What mypy --strict says of `source` (as use.py in `directory`): its
    errors and revealed types, each without the file name."""
    (directory / "use.py").write_text(source)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                         capture_output=True, text=True, cwd=directory)
    return [line.removeprefix("use.py:") for line in run.stdout.splitlines()
            if line.startswith("use.py:") and ("error:" in line or "Revealed" in line)]


@contextlib.asynccontextmanager
async def ticking(period: float = 0.01) -> AsyncIterator[list[float]]:
    """A task that notes the time every `period` seconds while the block
    runs: a loop that something stops notes nothing meanwhile."""
    ticks: list[float] = []
    stop = asyncio.Event()

    async def ticker() -> None:
        while not stop.is_set():
            ticks.append(time.monotonic())
            await asyncio.sleep(period)

    task = asyncio.create_task(ticker())
    try:
        yield ticks
    finally:
        stop.set()
        await task


def largest_gap(ticks: list[float]) -> float:
    """The longest time between two ticks of `ticking`."""
    return max(b - a for a, b in zip(ticks, ticks[1:]))


async def idle_gap(seconds: float = 1.0, period: float = 0.01) -> float:
    """The largest gap of a ticker on a loop with nothing else to do: what
    other processes on a busy machine make a loop wait anyway."""
    async with ticking(period) as ticks:
        await asyncio.sleep(seconds)
    return largest_gap(ticks)


def gap_allowed(bound: float, idle: float) -> float:
    """A loop-pause bound `bound` (met on a quiet machine), widened to twice
    the pauses an idle loop suffers on this machine now: a loop that
    something blocks pauses for the whole wait, far beyond either."""
    return max(bound, 2 * idle)

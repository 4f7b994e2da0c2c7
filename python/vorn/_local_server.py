"""Local redis-server processes for the command line, the tests and the
benchmarks: a private server on a free loopback port (`PrivateRedis`), and
what every such launcher shares (`LocalServers`, `spawn_redis`,
`free_port`)."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable, Sequence
from types import FrameType, TracebackType
from typing import Self

from ._resp import Endpoint, Reply, commands, listening

__all__ = ["LocalServers", "PrivateRedis", "cli_program", "free_port", "log_tail", "replicas_acknowledged",
           "server_program", "spawn_redis", "stop_process"]

HOST = "127.0.0.1"
SERVER_VARIABLE = "VORN_SERVER"
CLI_VARIABLE = "VORN_SERVER_CLI"


def server_program() -> str:
    """The server program local servers run: $VORN_SERVER (a name on PATH or
    a path, e.g. valkey-server), else redis-server."""
    return os.environ.get(SERVER_VARIABLE) or "redis-server"


def cli_program() -> str:
    """The command-line tool that joins local clusters: $VORN_SERVER_CLI, else
    the server program's name with -server replaced by -cli (valkey-cli
    beside valkey-server, redis-cli beside redis-server)."""
    explicit = os.environ.get(CLI_VARIABLE)
    if explicit:
        return explicit
    head, base = os.path.split(server_program())
    if base.endswith("-server"):
        return os.path.join(head, base[: -len("-server")] + "-cli")
    return "redis-cli"


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return int(s.getsockname()[1])


def spawn_redis(exe: str, port: int, directory: str, args: Sequence[str] = (),
                preexec_fn: Callable[[], object] | None = None) -> subprocess.Popen[bytes]:
    """A redis-server on HOST:`port` in `directory` (its log in redis.log
    there), without persistence, in the foreground; `args` go to it last."""
    return subprocess.Popen(
        [exe, "--bind", HOST, "--port", str(port), "--save", "", "--appendonly", "no", "--dir", directory,
         "--daemonize", "no", "--protected-mode", "yes", "--logfile", os.path.join(directory, "redis.log"), *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)


def stop_process(proc: subprocess.Popen[bytes]) -> None:
    """Terminates `proc` and waits for it (kills it after 10 s)."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def log_tail(directory: str) -> str:
    """The last line a server in `directory` logged."""
    try:
        with open(os.path.join(directory, "redis.log"), encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return "no log written"
    return lines[-1] if lines else "no log written"


def replicas_acknowledged(master: Endpoint, replicas: int, marker: str, timeout: float) -> Reply:
    """How many of `replicas` acknowledged, within `timeout` seconds, every
    write `master` has taken (replication is asynchronous: a master killed
    before that takes the rest with it).

    WAIT counts the replicas that acknowledged the asking connection's own
    writes: on a connection that wrote nothing it returns at once, however
    far behind they are. So `marker` (a key this server serves) is written
    and removed on the connection that waits."""
    *_, acked = commands(master, ("SET", marker, "1"), ("DEL", marker),
                         ("WAIT", str(replicas), str(int(timeout * 1000))), timeout=timeout + 2.0)
    return acked


class LocalServers:
    """Local redis-server processes run as a context manager: `start()` on
    entry, `cleanup()` on every way out (also when `start()` fails halfway).
    While they run in the main thread, SIGTERM is turned into SystemExit, so
    they are also stopped when the process is told to terminate.
    """

    _old_term: object = None

    def __enter__(self) -> Self:
        if threading.current_thread() is threading.main_thread():
            self._old_term = signal.getsignal(signal.SIGTERM)
            signal.signal(signal.SIGTERM, _exit_on_term)
        try:
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        try:
            self.cleanup()
        finally:
            if self._old_term is not None:
                signal.signal(signal.SIGTERM, self._old_term)  # type: ignore[arg-type]
                self._old_term = None

    def start(self) -> Self:
        raise NotImplementedError

    def cleanup(self) -> None:
        """Stops every server and removes its directory."""
        raise NotImplementedError


class PrivateRedis(LocalServers):
    """A redis-server of our own on a free loopback port, without
    persistence, in a temporary directory.

    `extra_args` go to redis-server; with `unix_socket` it also listens on
    a Unix socket (`unix_path`) in its directory. `stop()` stops the process
    only: `start()` runs it again on the same port and directory.
    `cleanup()` stops it and removes the directory.
    """

    host = HOST

    def __init__(self, exe: str | None = None, start_timeout: float = 10.0, extra_args: Sequence[str] = (),
                 unix_socket: bool = False) -> None:
        program = exe or server_program()
        found = shutil.which(program)
        if found is None:
            raise FileNotFoundError(f"{program} not found on PATH (install it, or give --host/--port)")
        self.exe = found
        self.start_timeout = start_timeout
        self.extra_args = list(extra_args)
        self.unix_socket = unix_socket
        self.port = 0
        self.dir = ""
        self.proc: subprocess.Popen[bytes] | None = None

    @property
    def unix_path(self) -> str | None:
        return os.path.join(self.dir, "redis.sock") if self.unix_socket else None

    def start(self) -> Self:
        """Starts the server and waits until it accepts connections."""
        if not self.dir:
            self.dir = tempfile.mkdtemp(prefix="vorn-redis-")
        args = list(self.extra_args)
        if self.unix_path is not None:
            args += ["--unixsocket", self.unix_path, "--unixsocketperm", "700"]
        fixed = self.port != 0
        for _ in range(1 if fixed else 3):  # another process may take the port between probe and bind
            if not fixed:
                self.port = free_port()
            self.proc = spawn_redis(self.exe, self.port, self.dir, args)
            deadline = time.monotonic() + self.start_timeout
            while self.proc.poll() is None and time.monotonic() < deadline:
                if listening(Endpoint(self.host, self.port)):
                    return self
                time.sleep(0.02)
            self.stop()
        raise RuntimeError(f"{os.path.basename(self.exe)} did not start: {log_tail(self.dir)}")

    def stop(self) -> None:
        """Stops the process; its port and directory stay for `start()`."""
        proc, self.proc = self.proc, None
        if proc is not None:
            stop_process(proc)

    def restart(self) -> None:
        self.stop()
        self.start()

    def cleanup(self) -> None:
        try:
            self.stop()
        finally:
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = ""


def _exit_on_term(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)


def _default_term_in_child() -> None:
    # A forked child owns none of the servers: SIGTERM ends it as usual. Left
    # to the Python handler, a SIGTERM that came just before the child
    # blocked in C (a multiprocessing worker taking its queue's lock) would
    # never be acted on, and the child would wait for ever.
    if signal.getsignal(signal.SIGTERM) is _exit_on_term:
        try:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        except ValueError:  # not the main thread: it keeps what it has
            pass


os.register_at_fork(after_in_child=_default_term_in_child)

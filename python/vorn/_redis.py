"""The few things the command line needs beyond the native client: a tiny
RESP exchange (for INFO and CONFIG GET, which scripts may not call) and a
private redis-server for the demo."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Sequence
from dataclasses import dataclass
from types import FrameType, TracebackType
from typing import Self

__all__ = ["CommandError", "Endpoint", "PrivateRedis", "cli_program", "command", "config_get", "free_port", "info",
           "server_identity", "server_program"]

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
    server = server_program()
    head, base = os.path.split(server)
    if base.endswith("-server"):
        return os.path.join(head, base[: -len("-server")] + "-cli")
    return "redis-cli"


def server_identity(fields: dict[str, str]) -> tuple[str, str, str]:
    """(name, version, mode) from INFO server fields. Valkey names itself in
    server_name and reports its own version in valkey_version and its mode
    in server_mode; its redis_version is a fixed compatibility value.
    Redis has neither field: its name is redis, its mode redis_mode."""
    name = fields.get("server_name") or "redis"
    version = fields.get(f"{name}_version") or fields.get("redis_version") or "?"
    mode = fields.get("server_mode") or fields.get("redis_mode") or "?"
    return name, version, mode


class CommandError(Exception):
    """The server answered with an error reply, or not in RESP."""


def _read_line(buf: bytearray, sock: socket.socket) -> bytes:
    while b"\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buf += chunk
    line, _, rest = bytes(buf).partition(b"\r\n")
    buf[:] = rest
    return line


def _read_exact(buf: bytearray, sock: socket.socket, n: int) -> bytes:
    while len(buf) < n + 2:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buf += chunk
    data = bytes(buf[:n])
    del buf[: n + 2]
    return data


@dataclass(frozen=True)
class Endpoint:
    """Where a server listens and how to log in: a TCP host and port, or a
    Unix socket path; TLS for rediss:// URLs."""

    host: str = "127.0.0.1"
    port: int = 6379
    path: str | None = None
    username: str | None = None
    password: str | None = None
    tls: bool = False

    def __str__(self) -> str:
        if self.path is not None:
            return self.path
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @classmethod
    def from_url(cls, url: str) -> Endpoint:
        """The endpoint of a redis://, rediss:// or unix:// URL, for this
        module's own connections (the native client parses the URL itself)."""
        parts = urllib.parse.urlsplit(url)
        user = urllib.parse.unquote(parts.username) if parts.username else None
        password = urllib.parse.unquote(parts.password) if parts.password is not None else None
        if parts.scheme == "unix":
            if not parts.path:
                raise ValueError(f"no socket path in {_redact(url)!r}")
            return cls(path=parts.path, username=user, password=password)
        if parts.scheme not in ("redis", "rediss"):
            raise ValueError(f"the URL must start with redis://, rediss:// or unix://, got {_redact(url)!r}")
        try:
            port = parts.port or 6379
        except ValueError:
            raise ValueError(f"bad port in {_redact(url)!r}") from None
        return cls(host=parts.hostname or "127.0.0.1", port=port, username=user, password=password,
                   tls=parts.scheme == "rediss")


def _redact(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    netloc = parts.netloc.rsplit("@", 1)[1]
    user = f"{parts.username}:" if parts.username else ":"
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}***@{netloc}"))


Reply = bytes | int | None | list["Reply"]


def _connect(where: Endpoint, timeout: float) -> socket.socket:
    if where.path is not None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        try:
            sock.connect(where.path)
        except BaseException:
            sock.close()
            raise
        return sock
    sock = socket.create_connection((where.host, where.port), timeout=timeout)
    if where.tls:
        return ssl.create_default_context().wrap_socket(sock, server_hostname=where.host)
    return sock


def _frame(args: Sequence[str]) -> bytes:
    frame = [f"*{len(args)}\r\n".encode()]
    for a in args:
        raw = a.encode()
        frame.append(b"$%d\r\n%s\r\n" % (len(raw), raw))
    return b"".join(frame)


def _read_reply(buf: bytearray, sock: socket.socket) -> Reply:
    line = _read_line(buf, sock)
    kind, body = line[:1], line[1:]
    if kind == b"+":
        return body
    if kind == b"-":
        raise CommandError(body.decode(errors="replace"))
    if kind == b":":
        return int(body)
    if kind == b"$":
        n = int(body)
        return None if n < 0 else _read_exact(buf, sock, n)
    if kind == b"*":
        n = int(body)
        return None if n < 0 else [_read_reply(buf, sock) for _ in range(n)]
    raise CommandError(f"unexpected reply {line[:40]!r}")


def command(where: Endpoint, *args: str, timeout: float = 2.0) -> Reply:
    """Sends one command on a fresh connection (after AUTH when the endpoint
    has a password); returns a bulk or status reply as bytes, an integer
    reply as int, a nil reply as None, an array as a list."""
    with _connect(where, timeout) as sock:
        buf = bytearray()
        if where.password is not None:
            auth = ["AUTH", where.password] if where.username is None else ["AUTH", where.username, where.password]
            sock.sendall(_frame(auth))
            _read_reply(buf, sock)
        sock.sendall(_frame(args))
        return _read_reply(buf, sock)


def info(where: Endpoint, section: str = "server", timeout: float = 2.0) -> dict[str, str]:
    """INFO <section> as a dict of its `name:value` lines."""
    reply = command(where, "INFO", section, timeout=timeout)
    if not isinstance(reply, bytes):
        raise CommandError(f"unexpected reply to INFO: {reply!r}")
    fields = {}
    for line in reply.decode(errors="replace").splitlines():
        name, sep, value = line.partition(":")
        if sep and not name.startswith("#"):
            fields[name] = value
    return fields


def config_get(where: Endpoint, name: str, timeout: float = 2.0) -> str | None:
    """CONFIG GET of one parameter; None when the server does not have it."""
    reply = command(where, "CONFIG", "GET", name, timeout=timeout)
    if not isinstance(reply, list):
        raise CommandError(f"unexpected reply to CONFIG GET: {reply!r}")
    if len(reply) == 2 and isinstance(reply[1], bytes):
        return reply[1].decode(errors="replace")
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class LocalServers:
    """Local redis-server processes run as a context manager: `_start()` on
    entry, `stop()` on every way out (also when `_start()` fails halfway).
    While they run in the main thread, SIGTERM is turned into SystemExit, so
    they are also stopped when the process is told to terminate.
    """

    _old_term: object = None

    def __enter__(self) -> Self:
        if threading.current_thread() is threading.main_thread():
            self._old_term = signal.getsignal(signal.SIGTERM)
            signal.signal(signal.SIGTERM, _exit_on_term)
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        try:
            self.stop()
        finally:
            if self._old_term is not None:
                signal.signal(signal.SIGTERM, self._old_term)  # type: ignore[arg-type]
                self._old_term = None

    def _start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError


class PrivateRedis(LocalServers):
    """A redis-server (or the server program of $VORN_SERVER) of our own on
    a free loopback port, without persistence, in a temporary directory; stopped and removed on exit.
    """

    host = "127.0.0.1"

    def __init__(self, exe: str | None = None, start_timeout: float = 10.0) -> None:
        program = exe or server_program()
        found = shutil.which(program)
        if found is None:
            raise FileNotFoundError(f"{program} not found on PATH (install it, or give --host/--port)")
        self.exe = found
        self.start_timeout = start_timeout
        self.port = 0
        self.dir = ""
        self.proc: subprocess.Popen[bytes] | None = None

    @property
    def log_path(self) -> str:
        return os.path.join(self.dir, "redis.log")

    def _start(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="vorn-demo-")
        for _ in range(3):  # another process may take the port between probe and bind
            self.port = free_port()
            self.proc = subprocess.Popen(
                [self.exe, "--bind", self.host, "--port", str(self.port), "--save", "", "--appendonly", "no",
                 "--dir", self.dir, "--daemonize", "no", "--protected-mode", "yes", "--logfile", self.log_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + self.start_timeout
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    if command(Endpoint(self.host, self.port), "PING", timeout=0.5) == b"PONG":
                        return
                except (OSError, CommandError):
                    time.sleep(0.02)
            self._stop_process()
        raise RuntimeError(f"{os.path.basename(self.exe)} did not start: {self._log_tail()}")

    def _log_tail(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
        except OSError:
            return "no log written"
        return lines[-1] if lines else "no log written"

    def _stop_process(self) -> None:
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop(self) -> None:
        try:
            self._stop_process()
        finally:
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)


def _exit_on_term(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)

"""A tiny RESP client for what scripts may not do (INFO, CONFIG GET, the
local cluster's CLUSTER commands): one command, or a few in a row, per
fresh connection."""

from __future__ import annotations

import socket
import ssl
import time
import urllib.parse
from collections.abc import Sequence
from dataclasses import dataclass

from ._url import redact

__all__ = ["CommandError", "Endpoint", "Reply", "command", "commands", "config_get", "info", "listening", "server_identity",
           "wait_listening"]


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
                raise ValueError(f"no socket path in {redact(url)!r}")
            return cls(path=parts.path, username=user, password=password)
        if parts.scheme not in ("redis", "rediss"):
            raise ValueError(f"the URL must start with redis://, rediss:// or unix://, got {redact(url)!r}")
        try:
            port = parts.port or 6379
        except ValueError:
            raise ValueError(f"bad port in {redact(url)!r}") from None
        return cls(host=parts.hostname or "127.0.0.1", port=port, username=user, password=password,
                   tls=parts.scheme == "rediss")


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
    return commands(where, args, timeout=timeout)[0]


def commands(where: Endpoint, *calls: Sequence[str], timeout: float = 2.0) -> list[Reply]:
    """Sends the commands one after another on one fresh connection (after
    AUTH when the endpoint has a password); their replies, as `command`
    gives them. An error reply raises CommandError."""
    with _connect(where, timeout) as sock:
        buf = bytearray()
        if where.password is not None:
            auth = ["AUTH", where.password] if where.username is None else ["AUTH", where.username, where.password]
            sock.sendall(_frame(auth))
            _read_reply(buf, sock)
        replies = []
        for args in calls:
            sock.sendall(_frame(args))
            replies.append(_read_reply(buf, sock))
        return replies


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


def server_identity(fields: dict[str, str]) -> tuple[str, str, str]:
    """(name, version, mode) from INFO server fields. Valkey names itself in
    server_name and reports its own version in valkey_version and its mode
    in server_mode; its redis_version is a fixed compatibility value.
    Redis has neither field: its name is redis, its mode redis_mode."""
    name = fields.get("server_name") or "redis"
    version = fields.get(f"{name}_version") or fields.get("redis_version") or "?"
    mode = fields.get("server_mode") or fields.get("redis_mode") or "?"
    return name, version, mode


def config_get(where: Endpoint, name: str, timeout: float = 2.0) -> str | None:
    """CONFIG GET of one parameter; None when the server does not have it."""
    reply = command(where, "CONFIG", "GET", name, timeout=timeout)
    if not isinstance(reply, list):
        raise CommandError(f"unexpected reply to CONFIG GET: {reply!r}")
    if len(reply) == 2 and isinstance(reply[1], bytes):
        return reply[1].decode(errors="replace")
    return None


def listening(where: Endpoint, timeout: float = 0.5) -> bool:
    """Whether a server accepts connections at `where`. Nothing is sent, so
    a server with a password counts no refused command."""
    try:
        _connect(where, timeout).close()
    except OSError:
        return False
    return True


def wait_listening(where: Endpoint, timeout: float = 10.0) -> None:
    """Waits until a server accepts connections at `where` (TimeoutError
    after `timeout` seconds); nothing is sent."""
    deadline = time.monotonic() + timeout
    while not listening(where):
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing accepts connections at {where} after {timeout} s")
        time.sleep(0.02)

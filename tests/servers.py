"""Servers the tests talk to: a private redis-server and a tiny fake peer."""

from __future__ import annotations

import hashlib
import os
import signal
import socket
import subprocess
import threading
import time
from typing import Callable

from vorn._local_server import PrivateRedis, cli_program, free_port, server_program
from vorn._resp import server_identity

__all__ = ["CLI", "SERVER", "ChildFakeServer", "FakeServer", "RedisServer", "free_port", "good_reply", "peer",
           "read_command", "received", "replying", "server_identity"]

# The server program every local server of the suite runs ($VORN_SERVER,
# e.g. valkey-server; redis-server by default) and its command-line tool.
SERVER = server_program()
CLI = cli_program()


class RedisServer(PrivateRedis):
    """A redis-server of our own on 127.0.0.1 (vorn's launcher), with what
    tests do to it besides: freeze it for a while."""

    def stall(self, seconds: float) -> subprocess.Popen[bytes]:
        """Stops the server now and lets it go on after `seconds`, from a
        process of its own, so the server resumes even if the caller hangs."""
        assert self.proc is not None
        pid = self.proc.pid
        os.kill(pid, signal.SIGSTOP)
        return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -CONT {pid}"])


class FakeServer:
    """A loopback peer that speaks RESP as badly as a test wants.

    `handler(conn)` runs on its own thread for every accepted connection;
    it gets the socket and decides what to read and write. The listening
    socket is closed by stop(), which also closes every accepted socket.
    Its threads need the GIL, which a client call holds while it waits for
    a reply: in the test process it can only take connections, never answer.
    Tests use it through ChildFakeServer.
    """

    def __init__(self, handler: Callable[[socket.socket], None]) -> None:
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = int(self.sock.getsockname()[1])
        self.conns: list[socket.socket] = []
        self.accepted = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn: socket.socket) -> None:
        try:
            self.handler(conn)
        except OSError:
            pass

    def stop(self) -> None:
        self._stop = True
        self.sock.close()
        for conn in self.conns:
            try:
                conn.close()
            except OSError:
                pass


def read_command(conn: socket.socket, buf: bytearray) -> list[bytes] | None:
    """Reads one RESP array command from `conn`; None at end of stream."""

    def fill(n: int) -> bool:
        while len(buf) < n:
            chunk = conn.recv(65536)
            if not chunk:
                return False
            buf.extend(chunk)
        return True

    def line() -> bytes | None:
        while b"\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buf.extend(chunk)
        i = buf.index(b"\r\n")
        out = bytes(buf[:i])
        del buf[: i + 2]
        return out

    head = line()
    if head is None:
        return None
    if not head.startswith(b"*"):
        return head.split()
    args = []
    for _ in range(int(head[1:])):
        size_line = line()
        if size_line is None:
            return None
        size = int(size_line[1:])
        if not fill(size + 2):
            return None
        args.append(bytes(buf[:size]))
        del buf[: size + 2]
    return args


class ChildFakeServer:
    """A FakeServer run in a forked child process.

    Every client call holds the GIL while it waits for its reply, so a peer
    on a thread of the test process could never answer: use this one for
    anything the client must hear back from. `handler(conn, events)` runs in
    the child per accepted connection; it may `events.put(...)` records that
    the test collects with `events(n)`. The child dies with stop().
    """

    def __init__(self, handler: Callable[[socket.socket, object], None]) -> None:
        import multiprocessing

        ctx = multiprocessing.get_context("fork")
        self._events = ctx.Queue()
        ours, theirs = ctx.Pipe()
        self.proc = ctx.Process(target=_child_serve, args=(handler, theirs, self._events), daemon=True)
        self.proc.start()
        self.port = int(ours.recv())
        self.host = "127.0.0.1"

    def events(self, n: int, timeout: float = 5.0) -> list:
        """The next `n` records the handler put, waiting for them if needed."""
        return [self._events.get(timeout=timeout) for _ in range(n)]

    def stop(self) -> None:
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()


def _child_serve(handler, pipe, events) -> None:
    server = FakeServer(lambda conn: handler(conn, events))
    pipe.send(server.port)
    threading.Event().wait()


def replying(reply: bytes):
    """A ChildFakeServer handler that records each command and answers `reply`."""

    def handler(conn: socket.socket, events) -> None:
        buf = bytearray()
        while (cmd := read_command(conn, buf)) is not None:
            events.put(cmd)
            conn.sendall(reply)

    return handler


def received(fake: ChildFakeServer) -> list[list[bytes]]:
    """Every command a ChildFakeServer's handler has recorded so far."""
    import queue

    out: list[list[bytes]] = []
    while True:
        try:
            out += fake.events(1, timeout=0.3)
        except queue.Empty:
            return out


def good_reply(cmd: list[bytes], bump: int = 0) -> bytes:
    """What a Redis server would answer (`bump` makes a distinguishable decoy)."""
    name = cmd[0].upper()
    if name == b"PING":
        return b"+PONG\r\n" if not bump else b"+DECOY\r\n"
    if name == b"SCRIPT":
        sha = hashlib.sha1(cmd[2] + (b"x" if bump else b"")).hexdigest().encode()
        return b"$40\r\n" + sha + b"\r\n"
    assert name == b"EVALSHA", cmd
    first, second = (int(a) + bump for a in cmd[-2:])
    return b"*2\r\n:%d\r\n:%d\r\n" % (first, second)


def peer(first_n: int, payload: bytes = b"", then: str = "close", delay: float = 0.0):
    """A peer whose first `first_n` commands (over all connections) get
    `payload` followed by `then` ("close" the socket or "keep" it open),
    after `delay` seconds; later commands get the right answer. It records
    (connection number, command) for every command it reads."""
    lock = threading.Lock()
    counts = {"conn": 0, "cmd": 0}

    def handler(conn, events):
        with lock:
            counts["conn"] += 1
            nth = counts["conn"]
        buf = bytearray()
        while (cmd := read_command(conn, buf)) is not None:
            events.put((nth, cmd))
            with lock:
                counts["cmd"] += 1
                bad = counts["cmd"] <= first_n
            if not bad:
                conn.sendall(good_reply(cmd))
                continue
            time.sleep(delay)
            if payload:
                conn.sendall(payload)
            if then == "close":
                conn.close()
                return

    return handler

"""What the server really saw: MONITOR output parsed back into arguments."""

from __future__ import annotations

import re
import socket
import uuid

_ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "a": b"\a", "b": b"\b", '"': b'"', "\\": b"\\"}
_LINE = re.compile(rb"^\+(\d+\.\d+) \[(\d+) ([^\]]+)\] (.*)$")


def _closes(s: str, i: int) -> bool:
    """Whether the quote at s[i] ends an argument: Redis escapes a quote
    inside one (\\"), Valkey 8.1 does not, so there a quote ends the argument
    only where the line ends or the next quoted argument begins. (An
    argument holding a quote, a space and a quote is then ambiguous.)"""
    return i + 1 == len(s) or s.startswith(' "', i + 1)


def parse_args(text: bytes) -> list[bytes]:
    """Undoes the server's quoting of each argument in a MONITOR line."""
    args: list[bytes] = []
    i = 0
    s = text.decode("latin-1")
    while i < len(s):
        if s[i] == " ":
            i += 1
            continue
        assert s[i] == '"', s
        i += 1
        out = bytearray()
        while s[i] != '"' or not _closes(s, i):
            if s[i] == "\\":
                nxt = s[i + 1]
                if nxt == "x":
                    out.append(int(s[i + 2 : i + 4], 16))
                    i += 4
                    continue
                out += _ESCAPES[nxt]
                i += 2
                continue
            out += s[i].encode("latin-1")
            i += 1
        args.append(bytes(out))
        i += 1
    return args


class Monitor:
    """Records every command the server runs between start() and stop().

    Each entry is (client address "ip:port", [arguments as bytes]).
    """

    def __init__(self, host: str, port: int) -> None:
        self.host, self.port = host, port
        self.sock: socket.socket | None = None

    def start(self) -> "Monitor":
        self.sock = socket.create_connection((self.host, self.port))
        self.sock.sendall(b"MONITOR\r\n")
        self._buf = bytearray()
        assert self._line() == b"+OK"
        return self

    def _line(self) -> bytes:
        assert self.sock is not None
        while b"\r\n" not in self._buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("monitor connection closed")
            self._buf.extend(chunk)
        i = self._buf.index(b"\r\n")
        out = bytes(self._buf[:i])
        del self._buf[: i + 2]
        return out

    def stop(self) -> list[tuple[str, list[bytes]]]:
        """Ends the capture with a marker command and returns what was seen."""
        marker = uuid.uuid4().hex.encode()
        with socket.create_connection((self.host, self.port)) as s:
            s.sendall(b"ECHO " + marker + b"\r\n")
            s.recv(100)
        seen: list[tuple[str, list[bytes]]] = []
        while True:
            m = _LINE.match(self._line())
            assert m, "unexpected MONITOR line"
            args = parse_args(m.group(4))
            if args == [b"ECHO", marker]:
                break
            seen.append((m.group(3).decode(), args))
        assert self.sock is not None
        self.sock.close()
        return seen

    def __enter__(self) -> "Monitor":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        if self.sock is not None:
            self.sock.close()

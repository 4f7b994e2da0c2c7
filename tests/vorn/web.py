"""Helpers of the web middleware tests: servers on loopback and the
rate-limit fields parsed back as Structured Fields."""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Iterable, Iterator, Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import http_sfv
import httpx

from vorn import Algorithm


def codes(responses: Iterable[Any]) -> list[int]:
    """The status codes of HTTP responses, in order."""
    return [response.status_code for response in responses]


def wait_for_workers(base_url: str, path: str, workers: int, timeout: float = 30.0) -> None:
    """Until `workers` processes have answered GET `path`, whose body ends
    in the answering worker's pid. A server with forked workers answers as
    soon as its first worker is up, while the others may still be importing
    the app: a quick test would then meet one worker only. Returns at the
    deadline all the same (the test's own check says what it saw)."""
    seen: set[str] = set()
    deadline = time.monotonic() + timeout
    with httpx.Client(base_url=base_url, timeout=10) as http, ThreadPoolExecutor(4) as pool:
        while len(seen) < workers and time.monotonic() < deadline:
            seen.update(response.text.split()[-1] for response in pool.map(lambda _: http.get(path), range(4)))
            time.sleep(0.2)


def parse_list(text: str) -> list[tuple[Any, dict[str, Any]]]:
    """A Structured Field List, strictly parsed: (value, parameters) per member."""
    parsed = http_sfv.List()
    parsed.parse(text.encode("ascii"))
    return [(member.value, dict(member.params)) for member in parsed]


def check_fields(headers: Mapping[str, str], rules: tuple[Algorithm, ...]) -> dict[str, tuple[int, int]]:
    """Checks RateLimit-Policy against the rules and RateLimit against the
    policy; each rule's (r, t) by its policy name."""
    policy = parse_list(headers["ratelimit-policy"])
    assert [params for _, params in policy] == [
        {"q": rule.limit, "w": math.ceil(rule.period_ms / 1000)} for rule in rules]
    names = [name for name, _ in policy]
    assert len(set(names)) == len(names) and all(isinstance(name, str) for name in names)
    state = parse_list(headers["ratelimit"])
    assert [name for name, _ in state] == names
    out = {}
    for (name, params), rule in zip(state, rules):
        assert set(params) == {"r", "t"}
        assert 0 <= params["r"] <= rule.capacity and 0 <= params["t"] <= math.ceil(2 * rule.period_ms / 1000)
        out[name] = (params["r"], params["t"])
    return out


def header_counts(headers: Any) -> dict[str, int]:
    counts: dict[str, int] = {}
    for name, _ in headers.multi_items():
        counts[name.lower()] = counts.get(name.lower(), 0) + 1
    return counts


@contextlib.contextmanager
def uvicorn_serving(app: Any, host: str = "127.0.0.1", **config: Any) -> Iterator[str]:
    """Serves `app` with uvicorn in a thread of this process (`config`: more
    of uvicorn's settings); its base URL."""
    import uvicorn

    from servers import free_port

    port = free_port()
    # proxy_headers off: uvicorn would otherwise itself take the client from
    # X-Forwarded-For when the peer is 127.0.0.1
    server = uvicorn.Server(uvicorn.Config(app, host=host, port=port, log_level="warning", lifespan="on",
                                           proxy_headers=False, **config))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("uvicorn did not start")
        time.sleep(0.02)
    try:
        yield f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
    finally:
        server.should_exit = True
        thread.join(10)


def raw_request(base_url: str, request_line: str, headers: Mapping[str, str] = {}) -> tuple[int, dict[str, str], bytes]:
    """Sends `request_line` (``"POST /login%0A"``) exactly as written, with
    `headers` and an empty body, over a connection of its own; (status,
    header fields with lower-case names, body). The body is read whole, not
    de-chunked."""
    import socket
    from urllib.parse import urlsplit

    where = urlsplit(base_url)
    lines = [f"{request_line} HTTP/1.1", f"Host: {where.hostname}", "Content-Length: 0", "Connection: close"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    with socket.create_connection((where.hostname, where.port), timeout=20) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        got = b""
        while chunk := sock.recv(65536):
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    status_line, *fields = head.decode("latin-1").split("\r\n")
    parsed = {}
    for field in fields:
        name, _, value = field.partition(":")
        parsed[name.strip().lower()] = value.strip()
    return int(status_line.split()[1]), parsed, body

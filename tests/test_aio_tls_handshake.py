"""The asyncio clients' TLS handshake runs on the event loop without blocking
it: a server slow to answer the handshake, or one that never does, leaves
every other task of the loop running; the certificate checks are those of
the blocking client (tests/test_tls.py)."""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest

import _vorn_core
from helpers import gap_allowed, idle_gap, largest_gap, ticking
from servers import ChildFakeServer
from test_tls import pki, pytestmark, silent_peer, tls_server, tls_url  # noqa: F401
from vorn.aio import AsyncRedisClient

# The largest pause of a 10 ms ticker on the loop that the handshake may
# cause (on a quiet machine; see gap_allowed).
MAX_GAP = 0.05
HANDSHAKE_DELAY = 1.0


def relay_after(delay: float, port: int):
    """A ChildFakeServer handler that accepts, waits `delay` seconds, then
    passes bytes both ways between the client and 127.0.0.1:`port`."""

    def handler(conn: socket.socket, events: Any) -> None:
        time.sleep(delay)
        upstream = socket.create_connection(("127.0.0.1", port))

        def pump(src: socket.socket, dst: socket.socket) -> None:
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    return handler


@pytest.fixture
def slow_handshake(tls_server: Any) -> Iterator[ChildFakeServer]:
    """A listener that takes connections at once and lets their handshake
    through to the TLS server only after HANDSHAKE_DELAY."""
    fake = ChildFakeServer(relay_after(HANDSHAKE_DELAY, tls_server.tls_port))
    yield fake
    fake.stop()


def test_a_slow_handshake_leaves_the_loop_running(run: Any, slow_handshake: ChildFakeServer, pki: Any) -> None:
    async def main() -> tuple[str, float, float, float]:
        idle = await idle_gap()
        client = AsyncRedisClient.from_url(f"rediss://127.0.0.1:{slow_handshake.port}", pool_size=1,
                                           connect_timeout_ms=5000, ssl_ca_certs=str(pki.ca))
        async with ticking() as ticks:
            started = time.monotonic()
            pong = await client.ping()
            took = time.monotonic() - started
        await client.aclose()
        return pong, took, largest_gap(ticks), idle

    pong, took, gap, idle = run(main)
    assert pong == "PONG"
    assert took >= HANDSHAKE_DELAY
    assert gap < gap_allowed(MAX_GAP, idle), f"the loop stood still for {gap * 1000:.0f} ms (idle {idle * 1000:.0f})"


def test_a_handshake_never_answered_ends_at_the_connect_timeout(run: Any, silent_peer: int, pki: Any) -> None:
    timeout_ms = 300

    async def main() -> tuple[BaseException, float, float, float]:
        idle = await idle_gap()
        client = AsyncRedisClient.from_url(f"rediss://127.0.0.1:{silent_peer}", pool_size=1,
                                           connect_timeout_ms=timeout_ms, ssl_ca_certs=str(pki.ca))
        async with ticking() as ticks:
            started = time.monotonic()
            with pytest.raises(_vorn_core.RedisConnectionError) as e:
                await client.ping()
            took = time.monotonic() - started
        await client.aclose()
        return e.value, took, largest_gap(ticks), idle

    error, took, gap, idle = run(main)
    assert str(error) == f"Redis Connection Failed: TLS: no handshake reply from the server within {timeout_ms} ms"
    # three attempts (the retry policy's), each ended by the connect timeout,
    # with pauses of 50 and 100 ms between them
    assert 3 * timeout_ms / 1000 <= took < 3 * timeout_ms / 1000 + 0.15 + 0.5
    assert gap < gap_allowed(MAX_GAP, idle), f"the loop stood still for {gap * 1000:.0f} ms (idle {idle * 1000:.0f})"


def test_certificate_checks_are_those_of_the_blocking_client(run: Any, tls_server: Any, pki: Any) -> None:
    async def main() -> BaseException:
        client = AsyncRedisClient.from_url(tls_url(tls_server, "localhost"), pool_size=1,
                                           ssl_ca_certs=str(pki.other_ca))
        with pytest.raises(_vorn_core.RedisConnectionError) as e:
            await client.ping()
        await client.aclose()
        return e.value

    assert str(run(main)) == ("Redis Connection Failed: TLS: certificate verification failed: "
                              "self-signed certificate in certificate chain")

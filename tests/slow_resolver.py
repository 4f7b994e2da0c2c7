"""Run inside a network namespace of its own (test_aio_resolver.py sets it
up, with a resolv.conf naming 127.0.0.1): a DNS server on 127.0.0.1:53 that
answers every query only after DELAY seconds, a private redis-server, and
an asyncio client that reaches it by a name only that server knows, while a
ticker task notes how long the event loop stood still. Prints one JSON line:
{"pong": ..., "took": seconds, "gap": largest pause of the ticker meanwhile,
"idle": the largest pause of the same ticker on the idle loop before}.

Usage: python slow_resolver.py asyncio|uvloop
"""

from __future__ import annotations

import asyncio
import json
import socket
import struct
import sys
import threading
import time

from vorn._local_server import PrivateRedis
from vorn.aio import AsyncRedisClient

NAME = "slow.vorn.test"
DELAY = 1.0


def answer(query: bytes) -> bytes:
    """The reply to one query: NAME's A record is 127.0.0.1; nothing else
    (its AAAA, other names) has a record."""
    (qid,) = struct.unpack("!H", query[:2])
    pos, labels = 12, []
    while query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode())
        pos += 1 + query[pos]
    qtype, _ = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    name = ".".join(labels).lower()
    records = b""
    if name == NAME and qtype == 1:
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    rcode = 0 if name == NAME else 3  # NXDOMAIN for other names
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 1 if records else 0, 0, 0)
    return header + question + records


def serve_dns() -> None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def later(query: bytes, peer: tuple[str, int]) -> None:
        time.sleep(DELAY)
        sock.sendto(answer(query), peer)

    while True:
        query, peer = sock.recvfrom(512)
        threading.Thread(target=later, args=(query, peer), daemon=True).start()


async def main(port: int) -> dict[str, object]:
    client = AsyncRedisClient.from_url(f"redis://{NAME}:{port}", pool_size=1, connect_timeout_ms=5000)
    ticks: list[float] = []
    done = asyncio.Event()

    async def ticker() -> None:
        while not done.is_set():
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    task = asyncio.create_task(ticker())
    await asyncio.sleep(1.0)
    idle = max(b - a for a, b in zip(ticks, ticks[1:]))
    ticks.clear()
    started = time.monotonic()
    pong = await client.ping()
    took = time.monotonic() - started
    done.set()
    await task
    await client.aclose()
    return {"pong": pong, "took": took, "gap": max(b - a for a, b in zip(ticks, ticks[1:])), "idle": idle}


if __name__ == "__main__":
    threading.Thread(target=serve_dns, daemon=True).start()
    factory = None
    if sys.argv[1] == "uvloop":
        import uvloop
        factory = uvloop.new_event_loop
    with PrivateRedis() as server, asyncio.Runner(loop_factory=factory) as runner:
        print(json.dumps(runner.run(main(server.port))))

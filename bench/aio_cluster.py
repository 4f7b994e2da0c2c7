"""asyncio on a Redis Cluster: AsyncRateLimiter.hit on AsyncRedisClusterClient
next to the same on one server, and next to the blocking cluster client in
the loop's default executor.

Starts a private 3-master cluster and a private redis-server on 127.0.0.1
(loopback, no delay), then, at 1, 16, 64 and 256 tasks, each task hitting
its own keys (spread over every slot), for --seconds each:

  async cluster      AsyncRateLimiter.hit on AsyncRedisClusterClient.from_url
  async single       the same on AsyncRedisClient.from_url, one server
  executor cluster   AsyncRateLimiter.hit on RedisClusterClient.from_url, the loop's default executor

and prints calls/s, p50/p99 of a call and the client's CPU µs per call.
Nothing is pinned: read the ratios of one run, not the absolute figures.

    ./dev setup bench && .venv/bin/python bench/aio_cluster.py
    .venv/bin/python bench/aio_cluster.py --seconds 0.5 --tasks 16 256     # a quick look
"""

from __future__ import annotations

import argparse
import asyncio
import tempfile
import time
from typing import Any

from vorn import GCRA, RedisClusterClient
from vorn._local_cluster import LocalCluster
from vorn._local_server import PrivateRedis
from vorn.aio import AsyncRateLimiter, AsyncRedisClient, AsyncRedisClusterClient

RULE = GCRA(10**9, 1)  # admits everything the benchmark sends


def pct(values: list[float], q: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


async def hits(limiter: AsyncRateLimiter, tasks: int, seconds: float) -> tuple[float, float, float, float]:
    """(calls/s, p50 ms, p99 ms, client CPU µs per call) of `tasks` tasks hitting for `seconds`."""
    for n in range(tasks):  # warm: the script loaded, the map read, the connections open
        await limiter.hit(f"warm:{n}")
    latencies: list[float] = []
    stop = time.monotonic() + seconds

    async def task(t: int) -> None:
        i = 0
        while time.monotonic() < stop:
            began = time.perf_counter()
            await limiter.hit(f"user:{t}:{i % 512}")
            latencies.append(time.perf_counter() - began)
            i += 1

    cpu, wall = time.process_time(), time.monotonic()
    await asyncio.gather(*(task(t) for t in range(tasks)))
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    calls = len(latencies)
    return calls / wall, pct(latencies, 0.5) * 1e3, pct(latencies, 0.99) * 1e3, cpu / max(calls, 1) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=1.5, help="length of each cell (default 1.5)")
    parser.add_argument("--tasks", type=int, nargs="+", default=[1, 16, 64, 256])
    parser.add_argument("--pool-size", type=int, default=2, help="connections per node (default 2)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp, LocalCluster(masters=3) as cluster, \
            PrivateRedis() as server:
        log = f"{tmp}/vorn.log"
        seeds = "redis://" + ",".join(n.address for n in cluster.masters())
        makers: dict[str, Any] = {
            "async cluster": lambda: AsyncRedisClusterClient.from_url(seeds, pool_size=args.pool_size, log_file=log),
            "async single": lambda: AsyncRedisClient.from_url(f"redis://{server.host}:{server.port}",
                                                              pool_size=args.pool_size, log_file=log),
            "executor cluster": lambda: RedisClusterClient.from_url(seeds, pool_size=args.pool_size, log_file=log),
        }
        print(f"{'client':<18} {'tasks':>5} {'calls/s':>9} {'p50 ms':>7} {'p99 ms':>7} {'CPU µs/call':>11}")
        for tasks in args.tasks:
            for name, make in makers.items():
                client = make()

                async def run() -> tuple[float, float, float, float]:
                    figures = await hits(AsyncRateLimiter(client, RULE), tasks, args.seconds)
                    if isinstance(client, RedisClusterClient):
                        client.close()
                    else:
                        await client.aclose()
                    return figures

                rate, p50, p99, cpu = asyncio.run(run())
                print(f"{name:<18} {tasks:>5} {rate:>9,.0f} {p50:>7.2f} {p99:>7.2f} {cpu:>11.1f}", flush=True)


if __name__ == "__main__":
    main()

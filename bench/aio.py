"""Cost per call of AsyncRateLimiter.hit against RateLimiter.hit.

Starts its own redis-server on 127.0.0.1 (through vorn's PrivateRedis),
then times, on one client of the native core:

  RateLimiter.hit                  a plain loop in one thread
  AsyncRateLimiter.hit, 1 task     `await limiter.hit(...)` in a loop
  AsyncRateLimiter.hit, N tasks    N tasks sharing the calls, via gather

each on the loop's default executor. The client is `RedisClient.from_url`
where the module has it (its calls let go of the interpreter lock while they
wait), else `RedisClient(host, port)`. Every row runs --rounds times,
interleaved; the figure is the median of the wall time per call.

    .venv/bin/python bench/aio.py
    .venv/bin/python bench/aio.py --calls 2000 --rounds 1    # a quick look
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

from vorn import GCRA, RateLimiter, RedisClient
from vorn._local_server import PrivateRedis
from vorn.aio import AsyncRateLimiter

RULE = GCRA(10**6, 1)  # admits everything the benchmark sends


def blocking(limiter: RateLimiter, calls: int) -> float:
    began = time.perf_counter()
    for _ in range(calls):
        limiter.hit("user:42")
    return time.perf_counter() - began


def awaited(limiter: AsyncRateLimiter, calls: int, tasks: int) -> float:
    async def worker(n: int) -> None:
        for _ in range(n):
            await limiter.hit("user:42")

    async def run() -> float:
        share = [calls // tasks + (1 if i < calls % tasks else 0) for i in range(tasks)]
        await limiter.hit("warm-up")  # the executor's threads start
        began = time.perf_counter()
        await asyncio.gather(*(worker(n) for n in share))
        return time.perf_counter() - began

    return asyncio.run(run())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=20_000, help="calls per row and round (default 20000)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds, interleaved (default 5)")
    ap.add_argument("--tasks", type=int, nargs="+", default=[4, 16], help="concurrent tasks (default 4 16)")
    opts = ap.parse_args()
    if opts.calls < 1 or opts.rounds < 1 or min(opts.tasks) < 1:
        ap.error("--calls, --rounds and --tasks must be at least 1")

    server = PrivateRedis().start()
    try:
        with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
            from_url = getattr(RedisClient, "from_url", None)
            if from_url is not None:
                client = from_url(f"redis://{server.host}:{server.port}", pool_size=max(opts.tasks))
                kind = "RedisClient.from_url (lets go of the interpreter lock while it waits)"
            else:
                client = RedisClient(host=server.host, port=server.port, pool_size=4,
                                     log_file=os.path.join(tmp, "vorn.log"))
                kind = "RedisClient(host, port) (keeps the interpreter lock while it waits)"
            sync = RateLimiter(client, RULE)
            aio = AsyncRateLimiter(client, RULE)
            sync.hit("warm-up")
            rows: list[tuple[str, Callable[[], float]]] = [
                ("RateLimiter.hit", lambda: blocking(sync, opts.calls)),
                ("AsyncRateLimiter.hit, 1 task", lambda: awaited(aio, opts.calls, 1)),
            ]
            for n in opts.tasks:
                rows.append((f"AsyncRateLimiter.hit, {n} tasks", lambda n=n: awaited(aio, opts.calls, n)))
            times: dict[str, list[float]] = {name: [] for name, _ in rows}
            for _ in range(opts.rounds):
                for name, run in rows:
                    times[name].append(run() / opts.calls)
    finally:
        server.cleanup()

    base = statistics.median(times["RateLimiter.hit"])
    print(f"client: {kind}")
    print(f"{opts.calls} calls x {opts.rounds} rounds, median wall time per call; Python {sys.version.split()[0]}, "
          f"{os.cpu_count()} CPUs")
    print(f"  {'':<32}{'µs/call':>10}{'vs blocking':>13}")
    for name, _ in rows:
        per_call = statistics.median(times[name])
        print(f"  {name:<32}{per_call * 1e6:>10.1f}{per_call / base:>12.2f}x")


if __name__ == "__main__":
    main()

"""limits' strategies on vorn's storage against limits' own redis:// storage.

Starts a private redis-server on 127.0.0.1 and times, in one run,

  FixedWindowRateLimiter.hit and MovingWindowRateLimiter.hit
  on vorn+redis:// (vorn's native client, pool of 8)
  and on redis:// (limits' RedisStorage: redis-py with the hiredis parser)
  from 1 and 8 threads sharing one storage.

The limit is 100 per second per caller and each thread cycles through 1000
callers, so the calls are hits that are let through, as in a service under
its limits (a moving window's list stays at most 100 long). Every row runs
for --seconds, --rounds times, the two storages' rows of one call and thread
count right after each other; the figures are the medians of the calls per
second and of the ratios of the pairs (so that a load that comes and goes on
the machine tilts both sides of a pair alike). The scheduler places the server and the client (--pin:
the server on one CPU, the client on another; on a small virtual machine
that makes every round trip a cross-CPU wake-up, which then dominates).

    ./dev bench-limits                       the table
    ./dev bench-limits --seconds 0.2 --rounds 1   a quick look
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path
from typing import Callable

from limits import RateLimitItemPerSecond
from limits.storage import Storage, storage_from_string
from limits.strategies import FixedWindowRateLimiter, MovingWindowRateLimiter, RateLimiter

import vorn.limits_storage  # noqa: F401  (registers vorn+redis://)

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import set_affinity, start_server  # noqa: E402

ITEM = RateLimitItemPerSecond(100)
CALLERS = [f"user:{i}" for i in range(1000)]
STRATEGIES: dict[str, type[RateLimiter]] = {
    "FixedWindowRateLimiter.hit": FixedWindowRateLimiter,
    "MovingWindowRateLimiter.hit": MovingWindowRateLimiter,
}
THREADS = (1, 8)


def rate(hit: Callable[..., bool], threads: int, seconds: float) -> float:
    """Calls per second of `hit` from `threads` threads, for `seconds`."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)

    def work(i: int) -> None:
        callers = CALLERS[i::threads]
        start.wait()
        n = 0
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            for _ in range(50):
                hit(ITEM, callers[n % len(callers)])
                n += 1
        counts[i] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    began = time.perf_counter()
    start.wait()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - began)


def redis_py_parser() -> str:
    from redis.utils import HIREDIS_AVAILABLE

    return "hiredis" if HIREDIS_AVAILABLE else "pure Python (hiredis not installed)"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one timed row (default 0.5)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of every row; medians are shown (default 9)")
    parser.add_argument("--pin", action="store_true", help="place the server and the client on separate CPUs")
    args = parser.parse_args()
    if not 0 < args.seconds <= 60 or not 1 <= args.rounds <= 20:
        parser.error("--seconds must be in (0, 60] and --rounds in [1, 20]")

    server = start_server()
    try:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) >= 2 and args.pin:
            assert server.proc is not None
            set_affinity(server.proc.pid, {cpus[0]})
            set_affinity(os.getpid(), {cpus[1]})
        storages: dict[str, Storage] = {
            "vorn+redis://": storage_from_string(
                f"vorn+redis://{server.host}:{server.port}", pool_size=max(THREADS)
            ),
            "redis://": storage_from_string(f"redis://{server.host}:{server.port}"),
        }
        rows = [(s, st, n) for st in STRATEGIES for n in THREADS for s in storages]
        results: dict[tuple[str, str, int], list[float]] = {row: [] for row in rows}
        for _ in range(args.rounds):
            for storage_name, strategy_name, threads in rows:
                storage = storages[storage_name]
                storage.reset()
                limiter = STRATEGIES[strategy_name](storage)
                results[(storage_name, strategy_name, threads)].append(rate(limiter.hit, threads, args.seconds))
        print(f"limits {__import__('limits').__version__}, redis-py {__import__('redis').__version__} "
              f"({redis_py_parser()} parser), redis-server on 127.0.0.1, CPUs: {len(cpus)}"
              f"{' (server and client on separate CPUs)' if len(cpus) >= 2 and args.pin else ''}; "
              f"median of {args.rounds} x {args.seconds:g} s")
        print()
        print("| call | threads | vorn+redis:// calls/s | redis:// calls/s | vorn / redis:// |")
        print("|---|---:|---:|---:|---:|")
        for strategy_name in STRATEGIES:
            for threads in THREADS:
                ours = results[("vorn+redis://", strategy_name, threads)]
                theirs = results[("redis://", strategy_name, threads)]
                ratio = statistics.median(a / b for a, b in zip(ours, theirs))
                print(f"| {strategy_name} | {threads} | {statistics.median(ours):,.0f}"
                      f" | {statistics.median(theirs):,.0f} | {ratio:.2f}x |")
        for storage in storages.values():
            storage.reset()
        close = getattr(storages["vorn+redis://"], "close")
        close()
    finally:
        server.cleanup()


if __name__ == "__main__":
    main()

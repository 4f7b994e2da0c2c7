"""What a Sentinel failover costs a limiter, as the client sees it.

Each run starts a private deployment (one master, one replica, three
sentinels, passwords, down-after 1000 ms: vorn._local_sentinel), makes
rate-limiting decisions through RedisClient.from_url("redis+sentinel://...")
back to back from one thread (or, for the asyncio client, through
AsyncRedisClient.from_url and AsyncRateLimiter, one call after another on an
event loop), and SIGKILLs the master at a random moment while they run. Meanwhile another thread listens on every sentinel's
+switch-master channel. Per run it prints:

  kill -> +switch-master   when the first sentinel announced the new master
  kill -> first ok         the failover window as the client sees it: the
                           first decision that succeeded after the kill
  switch -> first ok       how long after the announcement the client used
                           the new master (target: at most 0.5 s); it may be
                           less than 0: the leading sentinel names the
                           promoted replica once it has become a master,
                           before it announces the switch
  failed calls             the decisions that raised meanwhile
  lost                     admissions the old master had counted but not yet
                           passed to the replica: the new master has
                           forgotten them, so at a limit as many requests are
                           admitted a second time. Net of the opposite: a
                           call whose connection broke after the old master
                           ran it (and passed it on) is sent again and
                           counted twice, which shows as -1

    ./dev bench-sentinel               5 runs of each client
    ./dev bench-sentinel --runs 10 --client async
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import statistics
import tempfile
import threading
import time
from collections.abc import Callable

import redis

import _vorn_core
from vorn import Decision, FixedWindow, RateLimiter
from vorn._local_sentinel import LocalSentinel
from vorn.aio import AsyncRateLimiter, AsyncRedisClient

TARGET_S = 0.5
WEEK_S = 7 * 86400
LIMIT = 10**6  # never reached: `remaining` shows the server's count


def listen_for_switch(d: LocalSentinel, ready: threading.Event, seen: list[float]) -> None:
    """Records when the first sentinel (of all three) announces +switch-master."""
    subs = []
    for s in d.sentinels:
        pubsub = redis.Redis(host=s.host, port=s.port, password=s.password).pubsub()
        pubsub.subscribe("+switch-master")
        subs.append(pubsub)
    ready.set()
    deadline = time.monotonic() + 60
    while not seen and time.monotonic() < deadline:
        for pubsub in subs:
            message = pubsub.get_message(timeout=0.001)
            if message and message["type"] == "message":
                seen.append(time.monotonic())
                break
    for pubsub in subs:
        pubsub.close()


def make_client(kind: str, url: str, log_file: str, rule: FixedWindow, key: str,
                loop: asyncio.AbstractEventLoop) -> tuple[Callable[[], Decision], Callable[[], None]]:
    """(one decision on `key`, close) through the blocking or the asyncio client;
    the asyncio one's calls run on `loop`, one after another."""
    if kind == "blocking":
        client = _vorn_core.RedisClient.from_url(url, pool_size=2, log_file=log_file)
        limiter = RateLimiter(client, rule)
        return (lambda: limiter.hit(key)), client.close
    aclient = AsyncRedisClient.from_url(url, pool_size=2, log_file=log_file)
    alimiter = AsyncRateLimiter(aclient, rule)
    return (lambda: loop.run_until_complete(alimiter.hit(key))), (lambda: loop.run_until_complete(aclient.aclose()))


def one_run(seed: int, log_file: str, kind: str) -> dict[str, float]:
    rng = random.Random(seed)
    loop = asyncio.new_event_loop()
    with LocalSentinel() as d:
        # A week-long window: no run crosses a window's start (they are
        # aligned to the clock), which would restart the count.
        rule = FixedWindow(LIMIT, WEEK_S)
        key = f"bench:{seed}"
        hit, close = make_client(kind, d.url, log_file, rule, key, loop)
        ready = threading.Event()
        switched: list[float] = []
        listener = threading.Thread(target=listen_for_switch, args=(d, ready, switched), daemon=True)
        listener.start()
        ready.wait(10)
        master = d.master()
        killed: list[float] = []

        def kill() -> None:
            time.sleep(rng.uniform(0.5, 1.0))
            killed.append(time.monotonic())
            d.kill(master)

        killer = threading.Thread(target=kill, daemon=True)
        killer.start()
        admitted_before = 0
        failed = 0
        first_ok = 0.0
        server_count_after = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                decision = hit()
            except _vorn_core.RedisError:
                failed += 1
                continue
            if not killed or failed == 0:
                admitted_before += 1  # a decision that may still have reached the old master
                continue
            first_ok = time.monotonic()
            server_count_after = LIMIT - decision.remaining
            break
        killer.join()
        listener.join(5)
        close()
        loop.close()
        if not first_ok or not switched:
            raise RuntimeError("no failover within 60 s")
        # The first decision on the new master counted itself: the rest of
        # its count is what survived of the admissions before the kill.
        lost = admitted_before - (server_count_after - 1)
        return {"switch": switched[0] - killed[0], "ok": first_ok - killed[0], "lag": first_ok - switched[0],
                "failed": failed, "lost": lost, "admitted": admitted_before}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--client", choices=["blocking", "async", "both"], default="both")
    args = parser.parse_args()
    kinds = ["blocking", "async"] if args.client == "both" else [args.client]
    version = os.popen("redis-server --version").read().split()[2].removeprefix("v=")
    print(f"Sentinel failover (SIGKILL of the master), redis-server {version}: 1 master, 1 replica, 3 sentinels, "
          f"down-after 1000 ms, quorum 2")
    print(f"{'client':>8}  {'run':>3}  {'kill->+switch':>13}  {'kill->first ok':>14}  {'switch->first ok':>16}  "
          f"{'failed calls':>12}  {'admitted before':>15}  {'lost':>4}")
    rows: dict[str, list[dict[str, float]]] = {kind: [] for kind in kinds}
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        for run in range(1, args.runs + 1):
            for kind in kinds:  # interleaved: both meet the machine's same moods
                r = one_run(args.seed + run, os.path.join(tmp, f"run{run}-{kind}.log"), kind)
                rows[kind].append(r)
                print(f"{kind:>8}  {run:>3}  {r['switch']:>11.3f} s  {r['ok']:>12.3f} s  {r['lag']:>14.3f} s  {r['failed']:>12.0f}  "
                      f"{r['admitted']:>15.0f}  {r['lost']:>4.0f}", flush=True)
    for kind in kinds:
        summarize(kind, rows[kind])


def summarize(kind: str, rows: list[dict[str, float]]) -> None:
    lags = [r["lag"] for r in rows]
    print(f"{kind}: median kill->+switch {statistics.median(r['switch'] for r in rows):.3f} s, "
          f"kill->first ok {statistics.median(r['ok'] for r in rows):.3f} s, "
          f"switch->first ok {statistics.median(lags):.3f} s (worst {max(lags):.3f} s)")
    met = sum(lag <= TARGET_S for lag in lags)
    print(f"{kind}: target: the new master in use within {TARGET_S} s of +switch-master: {met}/{len(rows)} runs")
    print(f"{kind}: lost admissions (admitted again at a limit): {sum(r['lost'] for r in rows):.0f} over "
          f"{len(rows)} runs ({', '.join(str(round(r['lost'])) for r in rows)})")


if __name__ == "__main__":
    main()

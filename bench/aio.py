"""asyncio clients side by side, through a delaying proxy and on loopback.

Starts its own redis-server and delay_proxy (bench/delay_proxy.c) on
127.0.0.1, pins them to CPU 1 and this process (and redis-benchmark) to
CPU 0, then times, at 1, 16, 64 and 256 tasks, for --seconds each:

  vorn native          AsyncRateLimiter.hit on AsyncRedisClient.from_url
  vorn executor        AsyncRateLimiter.hit on RedisClient.from_url, the loop's default executor
  redis.asyncio        evalsha of the same script, key and arguments
  limits async+redis   limits.aio FixedWindowRateLimiter.hit on limits' own async redis storage
  limits async+vorn    the same on async+vorn+redis://
  wire -c N            redis-benchmark EVALSHA of the same script and key, N connections
  wire -P 16 -c 4      the same, pipelined 16 deep on 4 connections

Prints calls/s, p50/p99 of a call, client CPU µs per call and the event
loop's lag (p99 of a 1 ms ticker's lateness), then the targets as ratios.

    ./dev setup bench && .venv/bin/python bench/aio.py
    .venv/bin/python bench/aio.py --seconds 0.5 --tasks 1 16     # a quick look

With --compare DIR (a directory holding another build's `_vorn_core` and
`vorn`, such as an older build's site-packages), only the native row is
timed, for both builds, each cell in fresh processes taking turns (the
builds alternate first and second across --rounds rounds; medians), beside
`redis-benchmark -c N`, in one table.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from vorn import GCRA, RedisClient
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn._local_server import PrivateRedis as RedisServer
from vorn.limiter import HIT

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from latency import Proxy, build_proxy  # noqa: E402

RULE = GCRA(10**9, 1)  # admits everything the benchmark sends
KEY = "user:42"
CLIENT_CPU, SERVER_CPU = 0, 1


def pin(pid: int, cpu: int) -> None:
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=True, capture_output=True)


def pct(values: list[float], q: float) -> float:
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


async def timed(call: Callable[[], Awaitable[Any]], tasks: int, seconds: float) -> dict[str, float]:
    """`tasks` tasks calling `call` in a loop for `seconds`, with a ticker."""
    for _ in range(20):
        await call()  # connections open, script loaded, threads started
    latencies: list[float] = []
    lags: list[float] = []
    stop = False
    clock = time.perf_counter

    async def worker() -> int:
        n = 0
        while not stop:
            began = clock()
            await call()
            latencies.append(clock() - began)
            n += 1
        return n

    async def ticker() -> None:
        while not stop:
            began = clock()
            await asyncio.sleep(0.001)
            lags.append(clock() - began - 0.001)

    tick = asyncio.ensure_future(ticker())
    cpu0, wall0 = time.process_time(), clock()
    work = [asyncio.ensure_future(worker()) for _ in range(tasks)]
    await asyncio.sleep(seconds)
    stop = True
    counts = await asyncio.gather(*work)
    wall, cpu = clock() - wall0, time.process_time() - cpu0
    await tick
    calls = sum(counts)
    return {"rate": calls / wall, "p50": pct(latencies, 0.5) * 1e6, "p99": pct(latencies, 0.99) * 1e6,
            "cpu": cpu / calls * 1e6, "lag": pct(lags, 0.99) * 1e6}


def redis_benchmark(port: int, clients: int, pipeline: int, seconds: float, sha: str, key: str,
                    args: list[int]) -> dict[str, float]:
    guess = {1: 1500, 16: 15000}.get(clients, 40000) * (8 if pipeline > 1 else 1)
    cmd = ["taskset", "-c", str(CLIENT_CPU), "redis-benchmark", "-h", "127.0.0.1", "-p", str(port),
           "-c", str(clients), "-P", str(pipeline), "-n", str(max(2000, int(guess * seconds))), "--csv",
           "EVALSHA", sha, "1", key, *map(str, args)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=300).stdout
    lines = [line for line in out.splitlines() if line.startswith('"')]
    header = [h.strip('"') for h in lines[0].split(",")]
    values = dict(zip(header, (v.strip('"') for v in lines[-1].split(","))))
    nan = float("nan")
    return {"rate": float(values["rps"]), "p50": float(values.get("p50_latency_ms", nan)) * 1000,
            "p99": float(values.get("p99_latency_ms", nan)) * 1000, "cpu": nan, "lag": nan}


def rows_for(port: int, tasks: int, seconds: float, pool: int, log: str,
             runner: Callable[[Callable[[], Awaitable[dict[str, float]]]], dict[str, float]]
             ) -> dict[str, dict[str, float]]:
    url = f"redis://127.0.0.1:{port}"
    out: dict[str, dict[str, float]] = {}

    async def native() -> dict[str, float]:
        async with AsyncRedisClient.from_url(url, pool_size=pool, connect_timeout_ms=2000) as client:
            limiter = AsyncRateLimiter(client, RULE)
            return await timed(lambda: limiter.hit(KEY), tasks, seconds)

    async def executor() -> dict[str, float]:
        # the default executor runs at most min(32, CPUs + 4) calls at once
        with RedisClient.from_url(url, pool_size=8, connect_timeout_ms=2000, log_file=log) as client:
            limiter = AsyncRateLimiter(client, RULE)
            return await timed(lambda: limiter.hit(KEY), tasks, seconds)

    async def redis_asyncio() -> dict[str, float]:
        import redis.asyncio
        client = redis.asyncio.Redis(host="127.0.0.1", port=port, max_connections=max(tasks, 1))
        probe = AsyncRateLimiter(AsyncRedisClient.from_url(url), RULE).limiter
        call = probe.prepare(HIT, KEY, 1, None)
        sha = await client.script_load(probe.script.source)
        key = str(probe.prefix) + hashlib.sha256(KEY.encode()).hexdigest()
        try:
            return await timed(lambda: client.evalsha(sha, 1, key, *call.args), tasks, seconds)
        finally:
            await client.aclose()

    def limits_row(scheme: str) -> Callable[[], Awaitable[dict[str, float]]]:
        async def go() -> dict[str, float]:
            from limits import RateLimitItemPerSecond
            from limits.aio.strategies import FixedWindowRateLimiter
            from limits.storage import storage_from_string
            import vorn.limits_storage  # noqa: F401  (registers the vorn schemes)
            options: dict[str, object] = (
                {"implementation": "redispy", "max_connections": max(tasks, 1)} if scheme == "async+redis" else {})
            storage = storage_from_string(f"{scheme}://127.0.0.1:{port}", **options)
            limiter = FixedWindowRateLimiter(storage)  # type: ignore[arg-type]
            item = RateLimitItemPerSecond(10**9)
            return await timed(lambda: limiter.hit(item, KEY), tasks, seconds)
        return go

    out["vorn native"] = runner(native)
    out["vorn executor"] = runner(executor)
    out["redis.asyncio"] = runner(redis_asyncio)
    for name, scheme in (("limits async+redis", "async+redis"), ("limits async+vorn", "async+vorn+redis")):
        try:
            out[name] = runner(limits_row(scheme))
        except Exception as e:  # a scheme this build lacks
            print(f"  ({name}: {type(e).__name__}: {e})", file=sys.stderr)
    return out


def native_cell(port: int, tasks: int, seconds: float, pool: int, uvloop_: bool) -> dict[str, float]:
    """One native cell, in this process."""
    url = f"redis://127.0.0.1:{port}"

    async def native() -> dict[str, float]:
        async with AsyncRedisClient.from_url(url, pool_size=pool, connect_timeout_ms=2000) as client:
            limiter = AsyncRateLimiter(client, RULE)
            return await timed(lambda: limiter.hit(KEY), tasks, seconds)

    factory = None
    if uvloop_:
        import uvloop
        factory = uvloop.new_event_loop
    with asyncio.Runner(loop_factory=factory) as r:
        return r.run(native())


def native_in_child(build: str | None, port: int, tasks: int, seconds: float, pool: int,
                    uvloop_: bool) -> dict[str, float]:
    """One native cell in a fresh process pinned to the client CPU, on
    `build` (a directory put first on sys.path) or on this one."""
    import json
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    cmd = ["taskset", "-c", str(CLIENT_CPU), sys.executable, __file__, "--child-cell", str(port), str(tasks),
           str(seconds), str(pool), "1" if uvloop_ else "0"]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)
    if done.returncode != 0:
        sys.exit(f"the native cell failed on {build or 'this build'}:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def compare(other: str, tasks_list: list[int], seconds: float, pool: int, delay_us: int, uvloop_: bool,
            rounds: int) -> None:
    import statistics
    builds = {"before": other, "after": None}
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        server = RedisServer().start()
        assert server.proc is not None
        pin(server.proc.pid, SERVER_CPU)
        proxy = Proxy(build_proxy(tmp), delay_us, server.port)
        pin(proxy.proc.pid, SERVER_CPU)
        probe = RedisClient.from_url(f"redis://127.0.0.1:{server.port}")
        limiter = AsyncRateLimiter(probe, RULE).limiter
        sha = probe.load_script(limiter.script.source)
        call = limiter.prepare(HIT, KEY, 1, None)
        key = str(limiter.prefix) + hashlib.sha256(KEY.encode()).hexdigest()
        table: list[tuple[str, int, dict[str, list[dict[str, float]]], float]] = []
        try:
            for where, port in (("proxy", proxy.port), ("loopback", server.port)):
                for n in tasks_list:
                    print(f"{where}, {n} tasks ...", file=sys.stderr)
                    runs: dict[str, list[dict[str, float]]] = {name: [] for name in builds}
                    wire = []
                    for r in range(rounds):
                        order = list(builds) if r % 2 == 0 else list(reversed(builds))
                        for name in order:
                            runs[name].append(native_in_child(builds[name], port, n, seconds, pool, uvloop_))
                        wire.append(redis_benchmark(port, n, 1, seconds, sha, key, call.args)["rate"])
                    table.append((where, n, runs, statistics.median(wire)))
        finally:
            proxy.stop()
            server.cleanup()
    load = os.getloadavg()
    print(f"\nAsyncRateLimiter.hit on AsyncRedisClient, before ({other}) and after (this build), "
          f"{'uvloop' if uvloop_ else 'asyncio'}, pool_size={pool}, proxy +{2 * delay_us} µs per round trip, "
          f"{seconds}s per cell, medians of {rounds} rounds; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"{'where':9} {'tasks':>5} {'wire -c N':>10} {'before/s':>9} {'after/s':>9} {'before/wire':>11} "
          f"{'after/wire':>10} {'CPU µs before':>13} {'CPU µs after':>12}")
    for where, n, runs, wire_rate in table:
        med = {name: {k: statistics.median(v[k] for v in runs[name]) for k in ("rate", "cpu")} for name in runs}
        print(f"{where:9} {n:>5} {wire_rate:10,.0f} {med['before']['rate']:9,.0f} {med['after']['rate']:9,.0f} "
              f"{med['before']['rate'] / wire_rate:11.2f} {med['after']['rate'] / wire_rate:10.2f} "
              f"{med['before']['cpu']:13.1f} {med['after']['cpu']:12.1f}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child-cell":
        import json
        port, tasks, seconds, pool, uv = sys.argv[2:7]
        print(json.dumps(native_cell(int(port), int(tasks), float(seconds), int(pool), uv == "1")))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=1.5)
    ap.add_argument("--tasks", type=int, nargs="+", default=[1, 16, 64, 256])
    ap.add_argument("--pool-size", type=int, default=2, help="the native client's pool (default 2)")
    ap.add_argument("--delay-us", type=int, default=250, help="the proxy's delay each way (default 250)")
    ap.add_argument("--uvloop", action="store_true", help="run the clients on uvloop")
    ap.add_argument("--compare", metavar="DIR", help="time the native row of this build and of the one in DIR")
    ap.add_argument("--rounds", type=int, default=3, help="rounds per cell with --compare (default 3)")
    args = ap.parse_args()
    for tool in ("redis-benchmark", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (./dev setup bench installs redis-tools)")
    if args.compare:
        os.sched_setaffinity(0, {CLIENT_CPU})
        compare(args.compare, args.tasks, args.seconds, args.pool_size, args.delay_us, args.uvloop, args.rounds)
        return

    def runner(main: Callable[[], Awaitable[dict[str, float]]]) -> dict[str, float]:
        factory = None
        if args.uvloop:
            import uvloop
            factory = uvloop.new_event_loop
        with asyncio.Runner(loop_factory=factory) as r:
            return r.run(main())  # type: ignore[arg-type]

    os.sched_setaffinity(0, {CLIENT_CPU})
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        server = RedisServer().start()
        assert server.proc is not None
        pin(server.proc.pid, SERVER_CPU)
        proxy = Proxy(build_proxy(tmp), args.delay_us, server.port)
        pin(proxy.proc.pid, SERVER_CPU)
        log = os.path.join(tmp, "vorn.log")
        probe = RedisClient.from_url(f"redis://127.0.0.1:{server.port}")
        limiter = AsyncRateLimiter(probe, RULE).limiter
        sha = probe.load_script(limiter.script.source)
        call = limiter.prepare(HIT, KEY, 1, None)
        key = str(limiter.prefix) + hashlib.sha256(KEY.encode()).hexdigest()
        results: dict[tuple[str, int], dict[str, dict[str, float]]] = {}
        try:
            for where, port in (("proxy", proxy.port), ("loopback", server.port)):
                for n in args.tasks:
                    print(f"{where}, {n} tasks ...", file=sys.stderr)
                    rows = rows_for(port, n, args.seconds, args.pool_size, log, runner)
                    rows["wire -c N"] = redis_benchmark(port, n, 1, args.seconds, sha, key, call.args)
                    results[(where, n)] = rows
                rows = {"wire -P 16 -c 4": redis_benchmark(port, 4, 16, args.seconds, sha, key, call.args)}
                results[(where, 0)] = rows
        finally:
            proxy.stop()
            server.cleanup()

    loop_kind = "uvloop" if args.uvloop else "asyncio"
    print(f"\nAsyncRateLimiter.hit and friends, {loop_kind}, native pool_size={args.pool_size}, "
          f"proxy +{2 * args.delay_us} µs per round trip, {args.seconds}s per cell; client on CPU {CLIENT_CPU}, "
          f"server and proxy on CPU {SERVER_CPU}")
    print(f"{'where':9} {'tasks':>5} {'row':20} {'calls/s':>9} {'p50 µs':>8} {'p99 µs':>8} {'CPU µs':>7} "
          f"{'lag p99':>8}")
    for (where, n), rows in results.items():
        for name, v in rows.items():
            print(f"{where:9} {n or '':>5} {name:20} {v['rate']:9,.0f} {v['p50']:8.0f} {v['p99']:8.0f} "
                  f"{v['cpu']:7.1f} {v['lag']:8.0f}")
    print("\nTargets (ratios in this run):")
    for n in args.tasks:
        rows = results[("proxy", n)]
        wire, nat, rpy = rows["wire -c N"]["rate"], rows["vorn native"]["rate"], rows["redis.asyncio"]["rate"]
        line = f"  proxy {n:>3} tasks: native / wire -c N = {nat / wire:.2f} (>= 0.95)"
        if n >= 16:
            line += f", native / redis.asyncio = {nat / rpy:.1f}x (>= 3)"
        print(line)
    if ("loopback", 256) in results:
        nat = results[("loopback", 256)]["vorn native"]
        piped = results[("loopback", 0)]["wire -P 16 -c 4"]["rate"]
        print(f"  loopback 256 tasks: native / wire -P 16 -c 4 = {nat['rate'] / piped:.2f} (>= 0.6), "
              f"client CPU {nat['cpu']:.1f} µs per hit (<= 15)")
    lag = max(v["lag"] for rows in results.values() for name, v in rows.items() if name == "vorn native")
    print(f"  event-loop lag p99, native rows: worst {lag / 1000:.2f} ms (<= 2)")


if __name__ == "__main__":
    main()

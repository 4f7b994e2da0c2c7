"""The token-bucket benchmark at a real network's round trip.

Loopback answers in a few tens of microseconds, so there a client's own work
per call decides its speed. Across a network the round trip decides it, and
what counts is whether threads sharing one client wait for their replies at
the same time. This script puts a delaying proxy (bench/delay_proxy.c, built
here with cc) between the clients and a private redis-server, measures what
the proxy adds to a round trip, and then runs the same EVALSHA of vorn's
token bucket (the script of bench/run.py) through it:

  from_url         RedisClient.from_url(url, pool_size=N), eval_sha,
                   N threads sharing the client (N = 1, 4, 16)
  redis-py         redis.Redis with a pool of N connections (hiredis parser),
                   evalsha, N threads sharing it
  RedisClient()    RedisClient(host, port, N), eval_sha, 1 and 16 threads
  redis-benchmark  -c N: the most N connections carry through the proxy

and, without the proxy, one thread of each against redis-benchmark -c 1, with
the client on the other CPU than the server and on the same one. A build of
the module without RedisClient.from_url has its rows skipped. Every row runs for --seconds, --rounds times,
interleaved; the figures are medians. A Python call's latency is the time
from one completion to the next in its thread, so waiting for the
interpreter lock counts. With 2 or more CPUs, redis-server and the proxy
run on one CPU and the client threads (and redis-benchmark) on another
(--no-pin: wherever the scheduler puts them).

    ./dev bench-latency                     table, results/latency.json, results/latency.png
    ./dev bench-latency --seconds 0.5 --rounds 1 --no-save   a quick look
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable

from run import ARGS, DERIVED_KEY, SCRIPT, environment, percentile, redis_benchmark, set_affinity, start_server

from _vorn_core import RedisClient

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
THREADS = (1, 4, 16)
CTOR_THREADS = (1, 16)
HAS_FROM_URL = hasattr(RedisClient, "from_url")

FROM_URL = "from_url"
REDIS_PY = "redis-py"
CTOR = "RedisClient()"
LIMIT = "redis-benchmark"


# --- the proxy ---------------------------------------------------------------

def build_proxy(build_dir: str) -> str:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("no C compiler (cc) to build bench/delay_proxy.c (./dev setup installs one)")
    exe = os.path.join(build_dir, "delay_proxy")
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-o", exe, str(HERE / "delay_proxy.c")], check=True)
    return exe


class Proxy:
    """delay_proxy in front of 127.0.0.1:`upstream`, on a free port."""

    def __init__(self, exe: str, delay_us: int, upstream: int) -> None:
        self.proc = subprocess.Popen([exe, str(delay_us), str(upstream)], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.kill()
            self.proc.wait()
            sys.exit(f"delay_proxy did not start (said {line!r})")
        self.port = int(line)

    def stop(self) -> int:
        """Ends the proxy with SIGTERM; returns its exit status."""
        self.proc.terminate()
        try:
            return self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return -9


def ping_round_trips(port: int, count: int, seconds: float) -> list[float]:
    """Sorted round trips in µs of up to `count` PINGs on one raw socket."""
    out: list[float] = []
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        clock = time.perf_counter_ns
        deadline = time.monotonic() + seconds
        for _ in range(count):
            start = clock()
            s.sendall(b"PING\r\n")
            got = b""
            while not got.endswith(b"\r\n"):
                chunk = s.recv(64)
                if not chunk:
                    raise ConnectionError("connection closed during PING")
                got += chunk
            out.append((clock() - start) / 1000)
            if got != b"+PONG\r\n":
                raise ConnectionError(f"PING answered {got!r}")
            if time.monotonic() > deadline:
                break
    return sorted(out)


def proxy_delay(server_port: int, proxy_port: int, rounds: int) -> dict:
    """PING round trips direct and through the proxy, interleaved."""
    direct: list[float] = []
    proxied: list[float] = []
    for _ in range(rounds):
        direct += ping_round_trips(server_port, 3000, 1.0)
        proxied += ping_round_trips(proxy_port, 1000, 1.0)
    direct.sort()
    proxied.sort()
    d50, p50 = statistics.median(direct), statistics.median(proxied)
    return {"direct_p50_us": d50, "direct_p99_us": direct[int(0.99 * (len(direct) - 1))],
            "proxy_p50_us": p50, "proxy_p99_us": proxied[int(0.99 * (len(proxied) - 1))],
            "direct_mean_us": statistics.fmean(direct), "proxy_mean_us": statistics.fmean(proxied),
            "added_us": p50 - d50, "pings": [len(direct), len(proxied)]}


# --- timing ------------------------------------------------------------------

def run_threads(call: Callable[[], object], threads: int, seconds: float, max_calls: int) -> dict:
    """Calls from `threads` threads until `seconds` have passed (at most
    `max_calls` per thread); throughput over the whole span."""
    lats: list[list[int]] = [[] for _ in range(threads)]
    spans = [(0, 0)] * threads
    errors: list[BaseException] = []
    barrier = threading.Barrier(threads)

    def worker(i: int) -> None:
        clock = time.perf_counter_ns
        lat = lats[i]
        append = lat.append
        barrier.wait()
        start = prev = clock()
        end = start + int(seconds * 1e9)
        try:
            for _ in range(max_calls):
                call()
                now = clock()
                append(now - prev)
                prev = now
                if now >= end:
                    break
        except BaseException as e:  # reported after the join
            errors.append(e)
        spans[i] = (start, prev)

    gc.collect()
    gc.disable()
    try:
        pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    finally:
        gc.enable()
    if errors:
        raise errors[0]
    merged = sorted(x for lat in lats for x in lat)
    elapsed = max(e for _, e in spans) - min(s for s, _ in spans)
    return {"rps": len(merged) / (elapsed / 1e9), "p50_us": percentile(merged, 50),
            "p99_us": percentile(merged, 99), "calls": len(merged)}


def python_job(call: Callable[[], object], threads: int, seconds: float, warmup: float) -> Callable[[], dict]:
    def job() -> dict:
        run_threads(call, threads, warmup, 1_000_000)  # opens every pooled connection
        return run_threads(call, threads, seconds, 1_000_000)
    return job


def benchmark_job(port: int, sha: str, clients: int, seconds: float, round_trip_us: float) -> Callable[[], dict]:
    # redis-benchmark counts requests, not time: size the count from the round trip.
    calls = int(min(300_000, max(2_000, seconds * clients * 1e6 / round_trip_us)))

    def job() -> dict:
        row = redis_benchmark(port, sha, calls, clients)
        del row["p999_us"]
        row["calls"] = calls
        return row
    return job


# --- the rows ----------------------------------------------------------------

class Clients:
    """Every client of the run, made once; closes what it opened."""

    def __init__(self, server_port: int, proxy_port: int, log_dir: str) -> None:
        import redis
        from redis.utils import HIREDIS_AVAILABLE

        if not HIREDIS_AVAILABLE:
            sys.exit("redis-py does not see its hiredis parser (pip install hiredis)")
        self.server_port = server_port
        self.proxy_port = proxy_port
        self.log_file = os.path.join(log_dir, "vorn_debug.log")
        self.opened: list[object] = []
        self.sha = RedisClient("127.0.0.1", server_port, 1, 1000, self.log_file, False).load_script(SCRIPT)

    def from_url(self, port: int, n: int) -> Callable[[], object]:
        client = RedisClient.from_url(f"redis://127.0.0.1:{port}", pool_size=n)  # type: ignore[attr-defined]
        self.opened.append(client)
        return self._checked(functools.partial(client.eval_sha, self.sha, [DERIVED_KEY], ARGS))

    def ctor(self, port: int, n: int) -> Callable[[], object]:
        # The log file of this constructor is part of what its calls cost.
        client = RedisClient("127.0.0.1", port, n, 1000, self.log_file, False)
        self.opened.append(client)
        return self._checked(functools.partial(client.eval_sha, self.sha, [DERIVED_KEY], ARGS))

    def rpy(self, port: int, n: int) -> Callable[[], object]:
        import redis

        client = redis.Redis(host="127.0.0.1", port=port, max_connections=n)
        self.opened.append(client)
        return self._checked(functools.partial(client.evalsha, self.sha, 1, DERIVED_KEY, *ARGS))

    @staticmethod
    def _checked(call: Callable[[], object]) -> Callable[[], object]:
        got = call()
        assert isinstance(got, (list, tuple)) and len(got) >= 2, got  # the decision, then each rule's state
        return call

    def close(self) -> None:
        for client in self.opened:
            close = getattr(client, "close", None)  # clients without close() go with the process
            if close is not None:
                close()


GROUPS = {"proxy": "through the proxy", "loopback": "loopback", "loopback-1cpu": "loopback, 1 CPU"}


def plan(clients: Clients, opts: argparse.Namespace, places: dict[str, set[int] | None],
         round_trips: dict[str, float]) -> list[dict]:
    """Every row of one round, in the order they run. `places` maps each
    group to the CPUs of this process for its rows (None: leave it);
    `round_trips` maps it to a mean round trip that sizes redis-benchmark."""
    rows: list[dict] = []
    s, w = opts.seconds, opts.warmup

    def add(group: str, system: str, threads: int, job: Callable[[], dict]) -> None:
        cpus = places[group]

        def placed() -> dict:
            if cpus is not None:
                set_affinity(os.getpid(), cpus)  # threads and redis-benchmark inherit it
            return job()
        rows.append({"group": group, "system": system, "threads": threads, "job": placed})

    p, d = clients.proxy_port, clients.server_port
    for n in THREADS:
        add("proxy", LIMIT, n, benchmark_job(p, clients.sha, n, s, round_trips["proxy"]))
        if HAS_FROM_URL:
            add("proxy", FROM_URL, n, python_job(clients.from_url(p, n), n, s, w))
        add("proxy", REDIS_PY, n, python_job(clients.rpy(p, n), n, s, w))
        if n in CTOR_THREADS:
            add("proxy", CTOR, n, python_job(clients.ctor(p, n), n, s, w))
    for group in ("loopback", "loopback-1cpu"):
        if group not in places:
            continue
        add(group, LIMIT, 1, benchmark_job(d, clients.sha, 1, s, round_trips[group]))
        if HAS_FROM_URL:
            add(group, FROM_URL, 1, python_job(clients.from_url(d, 1), 1, s, w))
        add(group, REDIS_PY, 1, python_job(clients.rpy(d, 1), 1, s, w))
        add(group, CTOR, 1, python_job(clients.ctor(d, 1), 1, s, w))
    return rows


def run_rounds(rows: list[dict], rounds: int) -> list[dict]:
    samples: list[list[dict]] = [[] for _ in rows]
    for k in range(rounds):
        started = time.monotonic()
        for i, row in enumerate(rows):
            samples[i].append(row["job"]())
        print(f"  round {k + 1}/{rounds} done ({time.monotonic() - started:.0f} s)", file=sys.stderr)
    out = []
    for row, runs in zip(rows, samples):
        out.append({"group": row["group"], "system": row["system"], "threads": row["threads"],
                    "rps": statistics.median(x["rps"] for x in runs),
                    "p50_us": statistics.median(x["p50_us"] for x in runs),
                    "p99_us": statistics.median(x["p99_us"] for x in runs),
                    "rounds": runs})
    by = {(r["group"], r["system"], r["threads"]): r for r in out}
    for r in out:
        r["vs_limit"] = r["rps"] / by[(r["group"], LIMIT, r["threads"])]["rps"]
    return out


def targets(rows: list[dict]) -> list[dict]:
    by = {(r["group"], r["system"], r["threads"]): r for r in rows}
    out = []

    def add(name: str, num: tuple, den: tuple, goal: float) -> None:
        value = by[num]["rps"] / by[den]["rps"] if num in by and den in by else None
        out.append({"name": name, "value": value, "goal": goal})

    for n in THREADS:
        add(f"from_url {n:>2} thr / redis-benchmark -c {n}", ("proxy", FROM_URL, n), ("proxy", LIMIT, n), 0.9)
        add(f"from_url {n:>2} thr / redis-py {n} thr", ("proxy", FROM_URL, n), ("proxy", REDIS_PY, n), 1.0)
    for group in ("loopback", "loopback-1cpu"):
        add(f"{GROUPS[group]}: from_url 1 thr / redis-benchmark -c 1", (group, FROM_URL, 1), (group, LIMIT, 1), 0.9)
    return out


# --- output ------------------------------------------------------------------

def label(row: dict) -> str:
    if row["system"] == LIMIT:
        return f"redis-benchmark -c {row['threads']}"
    return row["system"]


def table(rows: list[dict]) -> str:
    out = [f"  {'':<19}{'system':<22}{'threads':>8}{'calls/s':>10}{'vs limit':>10}{'p50 us':>9}{'p99 us':>10}"]
    for r in sorted(rows, key=order):
        out.append(f"  {GROUPS[r['group']]:<19}{label(r):<22}{r['threads']:>8}{r['rps']:>10.0f}{r['vs_limit']:>10.2f}"
                   f"{r['p50_us']:>9.1f}{r['p99_us']:>10.1f}")
    return "\n".join(out)


def order(row: dict) -> tuple:
    systems = [LIMIT, FROM_URL, REDIS_PY, CTOR]
    return (list(GROUPS).index(row["group"]), row["threads"], systems.index(row["system"]))


def markdown(results: dict) -> str:
    out = ["| path | system | threads | calls/s | vs redis-benchmark | p50 µs | p99 µs |",
           "|---|---|---:|---:|---:|---:|---:|"]
    for r in sorted(results["rows"], key=order):
        out.append(f"| {GROUPS[r['group']]} | {label(r)} | {r['threads']} | {r['rps']:.0f} | {r['vs_limit']:.2f} | "
                   f"{r['p50_us']:.0f} | {r['p99_us']:.0f} |")
    out += ["", "| target | value | goal |", "|---|---:|---:|"]
    for t in results["targets"]:
        value = "-" if t["value"] is None else f"{t['value']:.2f}"
        out.append(f"| {t['name'].replace('  ', ' ')} | {value} | ≥ {t['goal']} |")
    return "\n".join(out)


def chart(results: dict, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {LIMIT: "#8c8c8c", FROM_URL: "#4c72b0", REDIS_PY: "#dd8452", CTOR: "#55a868"}
    systems = [s for s in (LIMIT, FROM_URL, REDIS_PY, CTOR) if any(r["system"] == s for r in results["rows"])]
    groups = [g for g in GROUPS if any(r["group"] == g for r in results["rows"])]
    fig, axes = plt.subplots(2, len(groups), figsize=(13, 7.5), squeeze=False,
                             gridspec_kw={"width_ratios": [3] + [1] * (len(groups) - 1), "height_ratios": [3, 2]})
    for col, group in enumerate(groups):
        counts = THREADS if group == "proxy" else (1,)
        top, bottom = axes[0][col], axes[1][col]
        rows = {(r["system"], r["threads"]): r for r in results["rows"] if r["group"] == group}
        width = 0.8 / len(systems)
        for k, system in enumerate(systems):
            xs, rps, p50, p99 = [], [], [], []
            for i, n in enumerate(counts):
                r = rows.get((system, n))
                if r is None:
                    continue
                xs.append(i - 0.4 + width * (k + 0.5))
                rps.append(r["rps"])
                p50.append(r["p50_us"])
                p99.append(r["p99_us"])
                top.text(xs[-1], r["rps"], f"{r['vs_limit']:.2f}", ha="center", va="bottom", fontsize=7)
            name = "redis-benchmark -c N" if system == LIMIT else system
            top.bar(xs, rps, width, color=colours[system], label=name)
            bottom.errorbar(xs, p50, yerr=[[0] * len(xs), [b - a for a, b in zip(p50, p99)]], fmt="o",
                            color=colours[system], capsize=3, ms=4, label=name)
        for ax in (top, bottom):
            ax.set_xticks(range(len(counts)))
            ax.set_xticklabels([f"{n} thread{'s' if n > 1 else ''} / -c {n}" for n in counts], fontsize=8)
        bottom.set_yscale("log")
        bottom.set_ylabel("latency µs, p50 to p99 (log)")
        top.set_ylabel("calls per second")
        top.set_ylim(0, max(r["rps"] for r in rows.values()) * 1.15)
    d = results["proxy"]
    axes[0][0].set_title(f"through the delaying proxy: round trip {d['proxy_p50_us']:.0f} µs "
                         f"(+{d['added_us']:.0f} µs); label: ratio to redis-benchmark -c N", fontsize=9)
    axes[0][1].set_title(f"loopback: round trip {d['direct_p50_us']:.0f} µs", fontsize=9)
    if len(groups) > 2:
        axes[0][2].set_title(f"loopback, 1 CPU: {d['direct_1cpu_p50_us']:.0f} µs", fontsize=9)
    axes[0][0].legend(loc="upper left", fontsize=8)
    meta = results["meta"]
    fig.text(0.01, 0.005, f"{meta['date']}  {meta['cpus']} CPUs: {meta['placement']}.  redis {meta['redis']}  "
             f"redis-py {meta['redis_py']}  {meta['seconds']} s x {meta['rounds']} rounds per row (median)",
             fontsize=7, color="#555")
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --- main --------------------------------------------------------------------

def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--delay-us", type=int, default=250,
                    help="how long the proxy holds each chunk, each way (default 250: about 0.6 ms round trip)")
    ap.add_argument("--seconds", type=float, default=2.0, help="timed seconds per row and round (default 2)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds, figures are medians (default 3)")
    ap.add_argument("--warmup", type=float, default=0.2, help="untimed seconds before each Python row")
    ap.add_argument("--no-pin", action="store_true", help="leave the placement of processes to the scheduler")
    ap.add_argument("--out", type=Path, default=RESULTS, help="where latency.json and latency.png go")
    ap.add_argument("--no-save", action="store_true", help="print the table only")
    opts = ap.parse_args()
    if not (0 <= opts.delay_us <= 100_000 and 0 < opts.seconds <= 60 and 1 <= opts.rounds <= 20
            and 0 <= opts.warmup <= 10):
        ap.error("--delay-us 0..100000, --seconds 0..60, --rounds 1..20, --warmup 0..10")

    build_dir = tempfile.mkdtemp(prefix="vorn-latency-")
    server = start_server()
    proxy = None
    clients = None
    try:
        proxy = Proxy(build_proxy(build_dir), opts.delay_us, server.port)
        allowed = sorted(os.sched_getaffinity(0))
        places: dict[str, set[int] | None] = {"proxy": None, "loopback": None}
        placement = "unpinned"
        if len(allowed) >= 2 and not opts.no_pin:
            assert server.proc is not None
            for pid in (server.proc.pid, proxy.proc.pid):
                set_affinity(pid, {allowed[0]})
            places = {"proxy": {allowed[1]}, "loopback": {allowed[1]}, "loopback-1cpu": {allowed[0]}}
            placement = (f"server and proxy on CPU {allowed[0]}, clients on CPU {allowed[1]} "
                         f"(loopback, 1 CPU: clients on CPU {allowed[0]} too)")
        print(f"placement: {placement}", file=sys.stderr)

        if places["proxy"] is not None:
            set_affinity(os.getpid(), places["proxy"])
        delay = proxy_delay(server.port, proxy.port, 2)
        print(f"PING round trip: direct {delay['direct_p50_us']:.0f} µs, through the proxy "
              f"{delay['proxy_p50_us']:.0f} µs (p50): the proxy adds {delay['added_us']:.0f} µs "
              f"at {opts.delay_us} µs each way", file=sys.stderr)
        if not 450 <= delay["proxy_p50_us"] <= 750:
            print("  note: the round trip is not about 0.6 ms; adjust --delay-us", file=sys.stderr)
        # Mean round trips, tails included, size redis-benchmark's request counts.
        round_trips = {"proxy": delay["proxy_mean_us"], "loopback": delay["direct_mean_us"]}
        one_cpu = places.get("loopback-1cpu")
        if one_cpu is not None:
            set_affinity(os.getpid(), one_cpu)
            pings = ping_round_trips(server.port, 20000, 0.5)
            round_trips["loopback-1cpu"] = statistics.fmean(pings)
            delay["direct_1cpu_p50_us"] = statistics.median(pings)
        if not HAS_FROM_URL:
            print("note: this build's RedisClient has no from_url: its rows and targets are skipped",
                  file=sys.stderr)

        clients = Clients(server.port, proxy.port, build_dir)
        rows = plan(clients, opts, places, round_trips)
        print(f"{len(rows)} rows x {opts.rounds} rounds of {opts.seconds} s ...", file=sys.stderr)
        measured = run_rounds(rows, opts.rounds)
        status = proxy.stop()
        if status != 0:
            print(f"warning: delay_proxy exited with status {status} on SIGTERM", file=sys.stderr)
        proxy = None

        results = {"meta": meta(opts, placement), "proxy": delay, "rows": measured}
        results["targets"] = targets(measured)
        print()
        print(f"round trip (PING p50): direct {delay['direct_p50_us']:.0f} µs, through the proxy "
              f"{delay['proxy_p50_us']:.0f} µs; the proxy adds {delay['added_us']:.0f} µs "
              f"({opts.delay_us} µs each way)")
        print(table(measured))
        by = {(r["group"], r["system"], r["threads"]): r for r in measured}
        one, many = by[("proxy", LIMIT, 1)], by[("proxy", LIMIT, max(THREADS))]
        print(f"  connections do not wait for each other in the proxy: redis-benchmark -c {max(THREADS)} "
              f"p50 {many['p50_us']:.0f} µs, -c 1 p50 {one['p50_us']:.0f} µs")
        print()
        for t in results["targets"]:
            if t["value"] is None:
                print(f"  target {t['name']:<56} skipped (no RedisClient.from_url)")
            else:
                met = "met" if t["value"] >= t["goal"] else "NOT met"
                print(f"  target {t['name']:<56} {t['value']:5.2f} (>= {t['goal']}) {met}")
        print()
        print(markdown(results))
        if not opts.no_save:
            opts.out.mkdir(parents=True, exist_ok=True)
            (opts.out / "latency.json").write_text(json.dumps(results, indent=2) + "\n")
            chart(results, opts.out / "latency.png")
            print(f"\nwrote {opts.out / 'latency.json'} and {opts.out / 'latency.png'}", file=sys.stderr)
    finally:
        if clients is not None:
            clients.close()
        if proxy is not None:
            proxy.stop()
        server.cleanup()
        shutil.rmtree(build_dir, ignore_errors=True)


def meta(opts: argparse.Namespace, placement: str) -> dict:
    return {**environment("./dev bench-latency"), "placement": placement, "from_url": HAS_FROM_URL,
            "delay_us": opts.delay_us, "seconds": opts.seconds, "rounds": opts.rounds,
            "derived_key": DERIVED_KEY, "args": ARGS}


if __name__ == "__main__":
    main()

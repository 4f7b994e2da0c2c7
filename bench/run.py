"""Side-by-side benchmark of one token-bucket script on a private redis-server.

Every system runs the same script with the same key and arguments against one
redis-server on 127.0.0.1 that this script starts and stops itself:

  vorn eval_sha / eval_script      the native client (RedisClient)
  redis-py evalsha / Script        redis-py with its hiredis parser
  redis-benchmark -c 1             the wire limit of one connection

first from one Python thread, then from 4 threads sharing one client (one
pool). The figures of every row are compared with redis-benchmark -c 1 of the
same CPU placement. Loopback timings on a small machine depend heavily on
where the client and the server run, so each placement is measured on its own:
"unpinned" lets the scheduler choose, "pinned" puts the client, the server and
redis-benchmark on one CPU.

    ./dev bench                       both placements, table + JSON + chart
    ./dev bench --pin on              pinned only (--pin off: unpinned only)
    ./dev bench --memory              RSS before/after a million calls each
    ./dev bench --calls 5000 --rounds 1 --no-save   a quick look

Latency of a Python call is the time between one completion and the next in
the same thread, so time spent waiting for the interpreter lock before a call
could start counts towards that call.
"""

from __future__ import annotations

import argparse
import datetime as dt
import functools
import gc
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable

from vorn import TokenBucket
from vorn._local_server import PrivateRedis

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
# The token bucket that the vorn package ships, run on the server's clock
# (now_ms < 0) so that every call carries the same arguments.
SCRIPT = TokenBucket.script

KEY = "user:42"
PREFIX = "rl:"
DERIVED_KEY = PREFIX + hashlib.sha256(KEY.encode()).hexdigest()
ARGS = [100, 1000, 100, 1, -1, 1]  # limit, period_ms, burst, cost, now_ms, consume
THREADS = 4


# --- the server and CPU placement -------------------------------------------

def start_server() -> PrivateRedis:
    """A private redis-server on 127.0.0.1 without persistence."""
    server = None
    try:
        server = PrivateRedis()
        return server.start()
    except (RuntimeError, OSError) as e:  # not installed, or did not come up
        if server is not None:
            server.cleanup()
        sys.exit(f"redis-server did not start: {e} (./dev bench installs it)")


def set_affinity(pid: int, cpus: set[int]) -> None:
    """Places every thread of process `pid` on `cpus`."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except ProcessLookupError:
            pass


def place(server: PrivateRedis, cpus: set[int]) -> None:
    assert server.proc is not None
    set_affinity(server.proc.pid, cpus)
    set_affinity(os.getpid(), cpus)  # threads and children started later inherit it


# --- timing loops ------------------------------------------------------------

def percentile(sorted_ns: list[int], q: float) -> float:
    i = min(len(sorted_ns) - 1, max(0, int(round(q / 100 * len(sorted_ns) + 0.5)) - 1))
    return sorted_ns[i] / 1000.0  # microseconds


def time_loop(call: Callable[[], object], n: int, lat: list[int]) -> tuple[int, int]:
    clock = time.perf_counter_ns
    append = lat.append
    start = prev = clock()
    for _ in range(n):
        call()
        now = clock()
        append(now - prev)
        prev = now
    return start, prev


def measure(call: Callable[[], object], calls: int, threads: int, warmup: int) -> dict:
    for _ in range(warmup):
        call()
    gc.collect()
    gc.disable()
    try:
        if threads == 1:
            lat: list[int] = []
            start, end = time_loop(call, calls, lat)
            spans = [(start, end)]
            lats = [lat]
        else:
            per = calls // threads
            lats = [[] for _ in range(threads)]
            spans = [(0, 0)] * threads
            barrier = threading.Barrier(threads)

            def worker(i: int) -> None:
                barrier.wait()
                spans[i] = time_loop(call, per, lats[i])

            pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()
    finally:
        gc.enable()
    merged = sorted(x for lat in lats for x in lat)
    elapsed = max(e for _, e in spans) - min(s for s, _ in spans)
    return {"rps": len(merged) / (elapsed / 1e9), "p50_us": percentile(merged, 50),
            "p99_us": percentile(merged, 99), "p999_us": percentile(merged, 99.9)}


def benchmark_csv(cmd: list[str], timeout: float) -> dict[str, str]:
    """Runs redis-benchmark `cmd` (with --csv): its last row, by column."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=timeout).stdout
    lines = [line for line in out.splitlines() if line.startswith('"')]
    header = [h.strip('"') for h in lines[0].split(",")]
    return dict(zip(header, (v.strip('"') for v in lines[-1].split(","))))


def redis_benchmark(port: int, sha: str, calls: int, clients: int) -> dict:
    exe = shutil.which("redis-benchmark")
    if exe is None:
        sys.exit("redis-benchmark is not installed (Debian package redis-tools)")
    cmd = [exe, "-h", "127.0.0.1", "-p", str(port), "-c", str(clients), "-n", str(calls), "--csv",
           "EVALSHA", sha, "1", DERIVED_KEY, *map(str, ARGS)]
    values = benchmark_csv(cmd, timeout=300)
    # redis-benchmark's CSV has no 99.9th percentile.
    return {"rps": float(values["rps"]), "p50_us": float(values["p50_latency_ms"]) * 1000,
            "p99_us": float(values["p99_latency_ms"]) * 1000, "p999_us": None}


# --- the systems -------------------------------------------------------------

class Systems:
    """One client of each kind on the server, built once and reused."""

    def __init__(self, port: int, log_dir: str) -> None:
        import redis
        from redis.utils import HIREDIS_AVAILABLE
        from _vorn_core import RedisClient

        if not HIREDIS_AVAILABLE:
            sys.exit("redis-py does not see its hiredis parser (pip install hiredis)")
        self.port = port
        # The log lines are part of what a call costs: one debug line per
        # eval_sha, flushed, in a file on the default name in a scratch dir.
        log_file = os.path.join(log_dir, "vorn_debug.log")
        self.vorn1 = RedisClient("127.0.0.1", port, 1, 1000, log_file, False)
        self.vorn4 = RedisClient("127.0.0.1", port, THREADS, 1000, log_file, False)
        self.sha = self.vorn1.load_script(SCRIPT)
        self.rpy1 = redis.Redis(host="127.0.0.1", port=port)
        self.rpy4 = redis.Redis(host="127.0.0.1", port=port, max_connections=THREADS)
        self.script1 = self.rpy1.register_script(SCRIPT)
        self.script4 = self.rpy4.register_script(SCRIPT)
        assert self.script1.sha == self.sha
        # Every client must read the script's reply: the decision's two
        # numbers first (redis-py also gets each rule's state after them).
        got = [tuple(map(int, self.vorn1.eval_sha(self.sha, [DERIVED_KEY], ARGS))),
               tuple(map(int, self.vorn1.eval_script(self.sha, SCRIPT, [KEY], ARGS, PREFIX))),
               tuple(self.rpy1.evalsha(self.sha, 1, DERIVED_KEY, *ARGS)),
               tuple(self.script1(keys=[DERIVED_KEY], args=ARGS))]
        assert all(len(g) >= 2 for g in got), got
        self.log_file = log_file

    def python_rows(self) -> list[tuple[str, int, Callable[[], object]]]:
        rows = []
        for threads, vorn, rpy, script in ((1, self.vorn1, self.rpy1, self.script1),
                                           (THREADS, self.vorn4, self.rpy4, self.script4)):
            rows += [
                ("vorn eval_sha", threads, functools.partial(vorn.eval_sha, self.sha, [DERIVED_KEY], ARGS)),
                ("vorn eval_script", threads,
                 functools.partial(vorn.eval_script, self.sha, SCRIPT, [KEY], ARGS, PREFIX)),
                ("redis-py evalsha", threads, functools.partial(rpy.evalsha, self.sha, 1, DERIVED_KEY, *ARGS)),
                ("redis-py Script", threads, functools.partial(script, keys=[DERIVED_KEY], args=ARGS)),
            ]
        return rows


LIMIT = "redis-benchmark -c 1"


def run_placement(systems: Systems, calls: int, rounds: int, warmup: int) -> list[dict]:
    """Runs every row `rounds` times, interleaved, and keeps the median figures."""
    names: list[tuple[str, int]] = [(LIMIT, 1)]
    jobs: list[Callable[[], dict]] = [lambda: redis_benchmark(systems.port, systems.sha, calls, 1)]
    for name, threads, call in systems.python_rows():
        names.append((name, threads))
        jobs.append(functools.partial(measure, call, calls, threads, warmup))
    names.append((f"redis-benchmark -c {THREADS}", THREADS))
    jobs.append(lambda: redis_benchmark(systems.port, systems.sha, calls, THREADS))

    samples: list[list[dict]] = [[] for _ in jobs]
    for r in range(rounds):
        for i, job in enumerate(jobs):
            samples[i].append(job())
        print(f"  round {r + 1}/{rounds} done", file=sys.stderr)

    rows = []
    for (name, threads), runs in zip(names, samples):
        rows.append({"system": name, "threads": threads,
                     "rps": statistics.median(s["rps"] for s in runs),
                     "p50_us": statistics.median(s["p50_us"] for s in runs),
                     "p99_us": statistics.median(s["p99_us"] for s in runs),
                     "p999_us": (statistics.median(s["p999_us"] for s in runs)
                                 if runs[0]["p999_us"] is not None else None),
                     "rounds": runs})
    limit = rows[0]["rps"]
    for row in rows:
        row["ratio"] = row["rps"] / limit
    return rows


# --- output ------------------------------------------------------------------

def table(placement: str, rows: list[dict]) -> str:
    out = [f"{placement}:",
           f"  {'system':<22}{'threads':>8}{'calls/s':>10}{'vs limit':>10}{'p50 us':>9}{'p99 us':>9}"
           f"{'p99.9 us':>10}"]
    for row in rows:
        out.append(f"  {row['system']:<22}{row['threads']:>8}{row['rps']:>10.0f}{row['ratio']:>10.2f}"
                   f"{row['p50_us']:>9.1f}{row['p99_us']:>9.1f}{fmt_us(row['p999_us']):>10}")
    return "\n".join(out)


def fmt_us(value: float | None) -> str:
    return "-" if value is None else f"{value:.1f}"


def markdown(results: dict) -> str:
    out = []
    for placement, rows in results["placements"].items():
        out += [f"{placement}:", "",
                "| system | threads | calls/s | vs limit | p50 µs | p99 µs | p99.9 µs |",
                "|---|---:|---:|---:|---:|---:|---:|"]
        for r in rows:
            out.append(f"| {r['system']} | {r['threads']} | {r['rps']:.0f} | {r['ratio']:.2f} | "
                       f"{r['p50_us']:.1f} | {r['p99_us']:.1f} | {fmt_us(r['p999_us'])} |")
        out.append("")
    return "\n".join(out)


def targets(rows: list[dict]) -> list[tuple[str, float, float]]:
    by = {(r["system"], r["threads"]): r for r in rows}
    sha, script, raw = by[("vorn eval_sha", 1)], by[("vorn eval_script", 1)], by[("redis-py evalsha", 1)]
    return [("eval_sha / limit", sha["ratio"], 0.95),
            ("eval_script / limit", script["ratio"], 0.90),
            ("eval_sha / redis-py evalsha", sha["rps"] / raw["rps"], 1.4),
            ("eval_script / redis-py evalsha", script["rps"] / raw["rps"], 1.4)]


def chart(results: dict, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    placements = list(results["placements"])
    first = results["placements"][placements[0]]
    labels = [f"{r['system']}\n{r['threads']} thread{'s' if r['threads'] > 1 else ''}" for r in first]
    x = list(range(len(labels)))
    width = 0.8 / len(placements)
    colours = ["#4c72b0", "#dd8452", "#55a868"]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(13, 8.5), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 2]})
    for k, placement in enumerate(placements):
        rows = results["placements"][placement]
        xs = [i - 0.4 + width * (k + 0.5) for i in x]
        top.bar(xs, [r["rps"] for r in rows], width, color=colours[k], label=placement)
        for xi, r in zip(xs, rows):
            top.text(xi, r["rps"], f"{r['ratio']:.2f}", ha="center", va="bottom", fontsize=7)
        top.axhline(rows[0]["rps"], color=colours[k], ls="--", lw=0.8)
        p50 = [r["p50_us"] for r in rows]
        p99 = [r["p99_us"] for r in rows]
        bottom.errorbar(xs, p50, yerr=[[0] * len(rows), [b - a for a, b in zip(p50, p99)]], fmt="o",
                        color=colours[k], capsize=4, ms=4, label=f"{placement}: p50, whisker to p99")
        tail = [(xi, r["p999_us"]) for xi, r in zip(xs, rows) if r["p999_us"] is not None]
        bottom.plot([t[0] for t in tail], [t[1] for t in tail], "x", color=colours[k], ms=5,
                    label=f"{placement}: p99.9")
    top.set_ylabel("calls per second")
    top.set_ylim(0, max(r["rps"] for rows in results["placements"].values() for r in rows) * 1.15)
    top.set_title("Token-bucket script on one local redis-server (label: ratio to redis-benchmark -c 1, "
                  "dashed line)", fontsize=10)
    top.legend(loc="upper center", ncol=len(placements))
    bottom.set_yscale("log")
    bottom.set_ylabel("latency, µs (log)")
    bottom.legend(loc="upper left", fontsize=7, ncol=2)
    bottom.set_xticks(x)
    bottom.set_xticklabels(labels, fontsize=8, rotation=30, ha="right")
    meta = results["meta"]
    fig.text(0.01, 0.005, f"{meta['date']}  {meta['cpus']} CPUs  redis {meta['redis']}  "
             f"{meta['calls']} calls x {meta['rounds']} rounds per row (median)", fontsize=7, color="#555")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --- memory mode -------------------------------------------------------------

def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def memory(systems: Systems, calls: int) -> dict:
    out = {}
    for name, call in (("eval_sha", functools.partial(systems.vorn1.eval_sha, systems.sha, [DERIVED_KEY], ARGS)),
                       ("eval_script", functools.partial(systems.vorn1.eval_script, systems.sha, SCRIPT, [KEY],
                                                         ARGS, PREFIX))):
        for _ in range(20000):
            call()
        gc.collect()
        before = rss_kib()
        samples = []
        step = max(1, calls // 10)
        started = time.perf_counter()
        for i in range(1, calls + 1):
            call()
            if i % step == 0:
                samples.append(rss_kib())
        gc.collect()
        after = rss_kib()
        out[name] = {"calls": calls, "rss_before_kib": before, "rss_after_kib": after,
                     "growth_kib": after - before, "samples_kib": samples,
                     "seconds": round(time.perf_counter() - started, 1)}
        print(f"  {name:<12} {calls} calls: RSS {before} KiB -> {after} KiB ({after - before:+d} KiB), "
              f"max during {max(samples)} KiB, {out[name]['seconds']} s", file=sys.stderr)
    return out


# --- main --------------------------------------------------------------------

def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pin", choices=["both", "on", "off"], default="both",
                    help="pin client, server and redis-benchmark to one CPU (on), leave placement to the "
                         "scheduler (off), or measure both ways (default)")
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the last allowed)")
    ap.add_argument("--calls", type=int, default=20000, help="calls per row and round (default 20000)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds, figures are medians (default 5)")
    ap.add_argument("--warmup", type=int, default=2000, help="untimed calls before each timed row")
    ap.add_argument("--memory", action="store_true", help="only the RSS check over --memory-calls calls")
    ap.add_argument("--memory-calls", type=int, default=1_000_000)
    ap.add_argument("--out", type=Path, default=RESULTS, help="where results.json and chart.png go")
    ap.add_argument("--no-save", action="store_true", help="print the table only")
    opts = ap.parse_args()

    allowed = os.sched_getaffinity(0)
    cpu = opts.cpu if opts.cpu is not None else max(allowed)
    server = start_server()
    log_dir = tempfile.mkdtemp(prefix="vorn-bench-log-")
    try:
        systems = Systems(server.port, log_dir)
        if opts.memory:
            if opts.pin == "on":
                place(server, {cpu})
            info = meta(opts, cpu)
            for k in ("calls", "rounds"):
                del info[k]
            info["placement"] = "pinned" if opts.pin == "on" else "unpinned"
            result = {"meta": info, "memory": memory(systems, opts.memory_calls)}
            if not opts.no_save:
                opts.out.mkdir(parents=True, exist_ok=True)
                (opts.out / "memory.json").write_text(json.dumps(result, indent=2) + "\n")
            return

        placements = {"both": ["unpinned", "pinned"], "on": ["pinned"], "off": ["unpinned"]}[opts.pin]
        results = {"meta": meta(opts, cpu), "placements": {}}
        for placement in placements:
            place(server, {cpu} if placement == "pinned" else allowed)
            print(f"{placement}: {opts.rounds} rounds of {opts.calls} calls per row ...", file=sys.stderr)
            results["placements"][placement] = run_placement(systems, opts.calls, opts.rounds, opts.warmup)
        place(server, allowed)

        print()
        for placement, rows in results["placements"].items():
            print(table(placement, rows))
            for name, value, goal in targets(rows):
                print(f"  target {name:<32} {value:5.2f} (>= {goal}) {'met' if value >= goal else 'NOT met'}")
            print()
        results["targets"] = {p: [{"name": n, "value": v, "goal": g} for n, v, g in targets(rows)]
                              for p, rows in results["placements"].items()}
        print(markdown(results))
        if not opts.no_save:
            opts.out.mkdir(parents=True, exist_ok=True)
            (opts.out / "results.json").write_text(json.dumps(results, indent=2) + "\n")
            chart(results, opts.out / "chart.png")
            print(f"\nwrote {opts.out / 'results.json'} and {opts.out / 'chart.png'}", file=sys.stderr)
    finally:
        server.cleanup()
        shutil.rmtree(log_dir, ignore_errors=True)


def environment(command: str) -> dict:
    """What a recorded result was measured with: when, by which command
    (`command` and this run's arguments), on how many CPUs, with which
    versions of redis-server, redis-py, hiredis-py and Python."""
    import redis
    import hiredis

    version = subprocess.run(["redis-server", "--version"], capture_output=True, text=True).stdout.split()
    return {"date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "command": " ".join([command, *sys.argv[1:]]), "cpus": os.cpu_count(),
            "redis": next((v[2:] for v in version if v.startswith("v=")), "?"),
            "redis_py": redis.__version__, "hiredis_py": hiredis.__version__,
            "python": platform.python_version()}


def meta(opts: argparse.Namespace, cpu: int) -> dict:
    return {**environment("./dev bench"), "pinned_cpu": cpu, "calls": opts.calls, "rounds": opts.rounds,
            "key": KEY, "prefix": PREFIX, "derived_key": DERIVED_KEY, "args": ARGS}


if __name__ == "__main__":
    main()

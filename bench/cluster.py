"""Throughput of vorn on a Redis Cluster next to one server, and what a
failover does to a cluster's calls.

Every row runs EVALSHA of the token bucket script that vorn ships (the same
script and arguments as bench/run.py) on keys spread over the hash slots:

  vorn cluster, N processes   each process with its own RedisClusterClient
                              on a private 3-master cluster (no replicas)
  vorn single, N processes    each with its own RedisClient.from_url on one
                              private redis-server
  redis-benchmark -c N        the same EVALSHA from redis-benchmark, with
                              --cluster on the cluster: the wire limit

for N = 1, 2 and 4, in rounds that alternate the systems; the medians are
reported. Then, from one process, the cost of one call through each client:
on the single server and on the cluster; then, to separate the client from
the servers, the cluster client next to one RedisClient per master with the
keys routed by hand, and next to a RedisClient on one master with keys that
master owns.

    ./dev bench-cluster                       the whole run (about 1.5 minutes)
    ./dev bench-cluster --seconds 1 --rounds 1   a quick look
    ./dev bench-cluster --failover            what a killed master does to the
                                              other masters' keys, with
                                              cluster-require-full-coverage yes and no

All servers are started on free loopback ports and stopped at the end.
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import multiprocessing as mp
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any

from _vorn_core import RedisClient, RedisClusterClient

from vorn import TokenBucket
from vorn._local_cluster import LocalCluster, key_in_slot
from vorn._local_server import PrivateRedis

from run import benchmark_csv

SCRIPT = TokenBucket.script
SHA = TokenBucket.sha
PREFIX = "rl:"
ARGS = [100, 1000, 100, 1, -1, 1]  # limit, period_ms, burst, cost, now_ms (server clock), consume
PROCESSES = (1, 2, 4)


def derived(key: str) -> str:
    return PREFIX + hashlib.sha256(key.encode()).hexdigest()


def key_slot(key: str) -> int:
    """The Redis Cluster slot of a key without hash tag (CRC-16/XMODEM)."""
    import binascii

    return binascii.crc_hqx(key.encode(), 0) % 16384


KEYS = [derived(f"user:{i}") for i in range(4096)]


# --- one process's calls ------------------------------------------------------

def connect(kind: str, url: str, log_file: str) -> Any:
    cls = RedisClusterClient if kind == "cluster" else RedisClient
    return cls.from_url(url, pool_size=1, connect_timeout_ms=2000, command_timeout_ms=5000, log_file=log_file)


def call_loop(client: Any, keys: list[str], seconds: float) -> tuple[int, float, float]:
    """(calls, wall seconds, CPU seconds of this process) for a loop of
    eval_sha over `keys` lasting about `seconds`."""
    eval_sha = client.eval_sha
    clock = time.perf_counter
    cpu0, t0 = time.process_time(), clock()
    end = t0 + seconds
    n = 0
    for key in itertools.cycle(keys):
        eval_sha(SHA, [key], ARGS)
        n += 1
        if n & 255 == 0 and clock() >= end:
            break
    return n, clock() - t0, time.process_time() - cpu0


class HandRouted:
    """One RedisClient per master, the key's master looked up in a dict made
    beforehand: the same servers and spread as the cluster client, routed
    by hand at the cost of a dict look-up."""

    def __init__(self, cluster: LocalCluster, keys: list[str], log_file: str) -> None:
        self.clients = [connect("single", f"redis://{node.address}", log_file) for node in cluster.nodes]
        ranges = [tuple(int(x) for x in node.slots.split("-")) for node in cluster.nodes]
        self.route = {key: next(c for c, (lo, hi) in zip(self.clients, ranges) if lo <= key_slot(key) <= hi)
                      for key in keys}

    def eval_sha(self, sha: str, keys: list[str], args: list[int]) -> tuple[int, float]:
        result: tuple[int, float] = self.route[keys[0]].eval_sha(sha, keys, args)
        return result

    def close(self) -> None:
        for client in self.clients:
            client.close()


def warm_up(client: Any, keys: list[str]) -> None:
    """One call per key: connections open, slot map read, every key created."""
    for key in keys:
        client.eval_sha(SHA, [key], ARGS)


def worker(kind: str, url: str, keys: list[str], seconds: float, log_file: str, ready: Any, go: Any,
           results: Any) -> None:
    with connect(kind, url, f"{log_file}.{os.getpid()}") as client:
        warm_up(client, keys)
        ready.put(os.getpid())
        go.wait(60)
        results.put(call_loop(client, keys, seconds))


def processes(kind: str, url: str, n: int, seconds: float, log_file: str) -> float:
    """Calls per second of `n` processes together, each with its own client."""
    ctx = mp.get_context("spawn")
    ready, results, go = ctx.Queue(), ctx.Queue(), ctx.Event()
    share = len(KEYS) // n
    procs = [ctx.Process(target=worker, args=(kind, url, KEYS[i * share:(i + 1) * share], seconds, log_file,
                                              ready, go, results), daemon=True) for i in range(n)]
    for p in procs:
        p.start()
    try:
        for _ in procs:
            ready.get(timeout=60)
        go.set()
        rates = [calls / wall for calls, wall, _ in (results.get(timeout=seconds + 60) for _ in procs)]
    finally:
        for p in procs:
            p.join(10)
            if p.is_alive():
                p.kill()
    return sum(rates)


def redis_benchmark(port: int, clients: int, requests: int, cluster: bool) -> float:
    """redis-benchmark's calls per second for the same EVALSHA on random keys;
    with --cluster, `{tag}` becomes a tag of the slots of each client's node."""
    key = f"{PREFIX}{{tag}}:__rand_int__" if cluster else f"{PREFIX}__rand_int__"
    cmd = ["redis-benchmark", *(["--cluster"] if cluster else []), "-h", "127.0.0.1", "-p", str(port),
           "-c", str(clients), "-n", str(requests), "-r", "1000000", "--csv",
           "EVALSHA", SHA, "1", key, *map(str, ARGS)]
    return float(benchmark_csv(cmd, timeout=120)["rps"])


# --- the throughput run -------------------------------------------------------

def per_call(clients: dict[str, tuple[Any, list[str]]], seconds: float,
             rounds: int) -> dict[str, list[tuple[float, float]]]:
    """(wall µs, CPU µs) per call of each client, one pair per round; the
    rounds alternate the clients, so that the clients of one round see
    about the same load of the machine."""
    samples: dict[str, list[tuple[float, float]]] = {name: [] for name in clients}
    for client, keys in clients.values():
        warm_up(client, keys)
    for _ in range(rounds):
        for name, (client, keys) in clients.items():
            calls, wall, cpu = call_loop(client, keys, seconds)
            samples[name].append((wall / calls * 1e6, cpu / calls * 1e6))
    return samples


def throughput(args: argparse.Namespace) -> None:
    if shutil.which("redis-benchmark") is None:
        sys.exit("redis-benchmark is not installed (Debian package redis-tools; ./dev bench-cluster installs it)")
    began = time.monotonic()
    print(f"{platform.node()}: {os.cpu_count()} CPUs, Python {platform.python_version()}; "
          f"EVALSHA of vorn's token bucket on {len(KEYS)} keys spread over the slots")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp, LocalCluster(masters=3) as cluster, \
            PrivateRedis() as server:
        log_file = os.path.join(tmp, "vorn.log")
        single_url = f"redis://{server.host}:{server.port}"
        print(f"cluster: 3 masters, no replicas, redis-server {cluster.version} "
              f"({', '.join(f'{n.address} slots {n.slots}' for n in cluster.nodes)}); "
              f"single server: {server.host}:{server.port}")
        with connect("cluster", cluster.url, log_file) as c, connect("single", single_url, log_file) as s:
            assert c.load_script(SCRIPT) == SHA == s.load_script(SCRIPT)

            # One process: the cost of a call through each client.
            first = cluster.nodes[0]
            lo, hi = (int(x) for x in first.slots.split("-"))
            own = [k for k in KEYS if lo <= key_slot(k) <= hi]
            by_hand = HandRouted(cluster, KEYS, log_file)
            try:
                with connect("single", f"redis://{first.address}", log_file) as direct:
                    cost = per_call({"single": (s, KEYS), "cluster": (c, KEYS), "by hand": (by_hand, KEYS),
                                     "direct": (direct, own), "routed": (c, own)},
                                    args.call_seconds, args.call_rounds)
            finally:
                by_hand.close()

        rows: dict[str, dict[int, list[float]]] = {name: {n: [] for n in PROCESSES} for name in
                                                   ("vorn cluster", "vorn single", "redis-benchmark --cluster",
                                                    "redis-benchmark single")}
        for r in range(args.rounds):
            for n in PROCESSES:
                rows["vorn cluster"][n].append(processes("cluster", cluster.url, n, args.seconds, log_file))
                rows["vorn single"][n].append(processes("single", single_url, n, args.seconds, log_file))
                requests = int(args.bench_rate * args.seconds)
                rows["redis-benchmark --cluster"][n].append(
                    redis_benchmark(cluster.nodes[0].port, n, requests, cluster=True))
                rows["redis-benchmark single"][n].append(redis_benchmark(server.port, n, requests, cluster=False))
            print(f"  round {r + 1}/{args.rounds} done", file=sys.stderr)

    med = {name: {n: statistics.median(v) for n, v in per_n.items()} for name, per_n in rows.items()}
    print(f"\ncalls/s, medians of {args.rounds} round(s) of {args.seconds:g} s "
          f"(processes or redis-benchmark clients)")
    print(f"  {'':<28}" + "".join(f"{f'N={n}':>10}" for n in PROCESSES))
    for name, per_n in med.items():
        print(f"  {name:<28}" + "".join(f"{per_n[n]:>10,.0f}" for n in PROCESSES))
    ratios = [("vorn cluster / vorn single", "vorn cluster", "vorn single"),
              ("vorn cluster / rb --cluster", "vorn cluster", "redis-benchmark --cluster"),
              ("vorn single / rb single", "vorn single", "redis-benchmark single"),
              ("rb --cluster / rb single", "redis-benchmark --cluster", "redis-benchmark single")]
    for label, a, b in ratios:
        print(f"  {label:<28}" + "".join(f"{med[a][n] / med[b][n]:>10.2f}" for n in PROCESSES))

    print(f"\none process, µs per call: medians of {args.call_rounds} alternating rounds of {args.call_seconds:g} s "
          f"(wall time, and this process's CPU time)")
    labels = {"single": "RedisClient, one server", "cluster": "RedisClusterClient, 3 masters",
              "by hand": "3 RedisClients routed by hand",
              "direct": "RedisClient on master 1", "routed": "RedisClusterClient, master 1's keys"}
    for name, samples in cost.items():
        print(f"  {labels[name]:<44}{statistics.median(w for w, _ in samples):>8.1f}"
              f"{statistics.median(c for _, c in samples):>8.1f}")
    print("  ratios: medians of the ratios within each round")
    for label, a, b in (("cluster / single", "cluster", "single"),
                        ("3 masters: cluster client / by hand", "cluster", "by hand"),
                        ("same master: cluster client / RedisClient", "routed", "direct")):
        ratios = [(wa / wb, ca / cb) for (wa, ca), (wb, cb) in zip(cost[a], cost[b])]
        print(f"  {label:<44}{statistics.median(w for w, _ in ratios):>7.2f}x"
              f"{statistics.median(c for _, c in ratios):>7.2f}x")
    print(f"\n(run took {time.monotonic() - began:.0f} s)")


# --- failover: what the other masters' keys see -------------------------------

REDIS_PY_ERRORS = {"ClusterDownError": "CLUSTERDOWN", "MovedError": "MOVED", "AskError": "ASK",
                   "TryAgainError": "TRYAGAIN", "NoScriptError": "NOSCRIPT"}


def failover_run(coverage: str, node_timeout: int, replicas: int, watch: float) -> dict[str, Any]:
    """Kills one master with SIGKILL and probes, every ~5 ms and straight
    at each node (no client retries or redirections), a key of each other
    master and the dead master's key at its replica."""
    import redis
    from redis.backoff import NoBackoff
    from redis.retry import Retry

    with LocalCluster(masters=3, replicas=replicas, node_timeout_ms=node_timeout,
                      extra_args=("--cluster-require-full-coverage", coverage)) as cl:
        for node in cl.nodes:
            node.command("SCRIPT", "LOAD", SCRIPT)
        victim, *others = cl.masters()
        owners = cl.slot_owners()
        probes = []  # (label, node, key)
        for m in others:
            slot = owners.index(m)
            probes.append(("other", m, key_in_slot(slot, "user:", derive=derived)))
        dead_slot = owners.index(victim)
        dead_key = key_in_slot(dead_slot, "user:", derive=derived)
        target = cl.replicas_of(victim)[0] if replicas else others[0]
        probes.append(("dead", target, dead_key))
        # plain clients of one node each, without retries: every reply as the node sends it
        conns = {id(node): redis.Redis(host=node.host, port=node.port, socket_timeout=1, socket_connect_timeout=2,
                                       retry=Retry(NoBackoff(), 0)) for _, node, _ in probes}
        # and what vorn's cluster client makes of it, for the other masters' keys
        vorn = RedisClusterClient.from_url("redis://" + ",".join(m.address for m in others), pool_size=1,
                                           command_timeout_ms=1000, log_file=os.devnull)
        other_keys = [derived(key) for label, _, key in probes if label == "other"]
        for key in other_keys:
            vorn.eval_sha(SHA, [key], ARGS)
        vorn_failed: list[float] = []
        vorn_calls = 0
        vorn_errors: set[str] = set()
        vorn_longest = [0.0]
        stop = threading.Event()

        def vorn_probe() -> None:  # in a thread of its own: its retries must not slow the raw probes
            nonlocal vorn_calls
            while not stop.is_set():
                for key in other_keys:
                    vorn_calls += 1
                    began = time.monotonic()
                    try:
                        vorn.eval_sha(SHA, [key], ARGS)
                    except RuntimeError as exc:
                        vorn_failed.append(time.monotonic() - t0)
                        vorn_errors.add(f"{type(exc).__name__}: {str(exc)[:60]}")
                    vorn_longest[0] = max(vorn_longest[0], time.monotonic() - began)
                time.sleep(0.005)

        cl.kill(victim)
        t0 = time.monotonic()
        prober = threading.Thread(target=vorn_probe)
        prober.start()
        events: dict[int, list[tuple[float, str]]] = {i: [] for i in range(len(probes))}
        served_again = None
        while time.monotonic() - t0 < watch:
            for i, (_, node, key) in enumerate(probes):
                try:
                    conns[id(node)].evalsha(SHA, 1, derived(key), *ARGS)
                    outcome = "ok"
                except redis.ResponseError as exc:
                    # redis-py strips the error code off the errors it has classes for
                    outcome = REDIS_PY_ERRORS.get(type(exc).__name__, str(exc).split(" ")[0])
                except (redis.ConnectionError, redis.TimeoutError):
                    outcome = "conn"
                events[i].append((time.monotonic() - t0, outcome))
            if served_again is None and events[len(probes) - 1][-1][1] == "ok":
                served_again = time.monotonic() - t0
            if served_again is not None and time.monotonic() - t0 > served_again + 0.5:
                break
            time.sleep(0.005)
        stop.set()
        prober.join()
        for c in conns.values():
            c.close()
        vorn.close()
    other = [e for i, (label, _, _) in enumerate(probes) if label == "other" for e in events[i]]
    failed = [t for t, o in other if o != "ok"]
    kinds = sorted({o for _, o in other if o != "ok"})
    return {"coverage": coverage, "timeout": node_timeout, "replicas": replicas,
            "other_probes": len(other), "other_failed": len(failed),
            "other_fail_from": min(failed) if failed else None, "other_fail_to": max(failed) if failed else None,
            "other_errors": kinds, "dead_served_again": served_again,
            "dead_errors": sorted({o for _, o in events[len(probes) - 1] if o != "ok"}),
            "vorn": f"{len(vorn_failed)}/{vorn_calls}" + (f" {min(vorn_failed):.2f}-{max(vorn_failed):.2f} s"
                                                           if vorn_failed else ""),
            "vorn_errors": sorted(vorn_errors), "vorn_longest": vorn_longest[0]}


def failover(args: argparse.Namespace) -> None:
    print("a master killed with SIGKILL at t=0; probes of a key on each other master (straight to it)"
          " and of the dead master's key at its replica, every ~5 ms\n")
    print(f"  {'full':<5}{'node':>8}{'':>9}{'other masters: failed':>28}{'':>20}{'dead key':>10}"
          f"  {'dead key at':<24}  {'vorn client, other':<20}")
    print(f"  {'cov.':<5}{'timeout':>8}{'replicas':>9}{'probes, errors':>28}{'failing from - to':>20}"
          f"{'served at':>10}  {'the replica saw':<24}  {'keys: failed calls':<20}")
    for replicas, watch in ((1, 8.0), (0, 4.0)):
        for node_timeout in (500, 1000) if replicas else (1000,):
            for coverage in ("yes", "no"):
                for _ in range(args.rounds if replicas else 1):
                    r = failover_run(coverage, node_timeout, replicas, watch)
                    span = (f"{r['other_fail_from']:.2f} - {r['other_fail_to']:.2f} s" if r["other_failed"]
                            else "-")
                    again = f"{r['dead_served_again']:.2f} s" if r["dead_served_again"] else "never"
                    failed = f"{r['other_failed']}/{r['other_probes']} {','.join(r['other_errors'])}"
                    print(f"  {coverage:<5}{node_timeout:>6}ms{replicas:>9}{failed:>28}{span:>20}{again:>10}"
                          f"  {','.join(r['dead_errors']):<24}  {r['vorn']:<20}", flush=True)
                    if r["vorn_errors"]:
                        print(f"      vorn: {'; '.join(r['vorn_errors'])}; longest call {r['vorn_longest']:.2f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each multi-process run (default 2)")
    parser.add_argument("--call-seconds", type=float, default=0.2,
                        help="length of each one-process round (default 0.2)")
    parser.add_argument("--call-rounds", type=int, default=15,
                        help="one-process rounds of each client (default 15)")
    parser.add_argument("--rounds", type=int, default=2, help="rounds of the whole comparison (default 2)")
    parser.add_argument("--bench-rate", type=float, default=50_000,
                        help="calls/s expected of redis-benchmark, to size its runs (default 50000)")
    parser.add_argument("--failover", action="store_true",
                        help="measure the failover window instead, with full coverage on and off")
    args = parser.parse_args()
    if args.failover:
        failover(args)
    else:
        throughput(args)


if __name__ == "__main__":
    main()

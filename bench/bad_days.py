"""A limiter on bad days: the refusal cache, the circuit breaker, metrics.

(a) hammer   one process hits one key at 100x its limit (GCRA 10/s, so
             1000 hits/s) for --seconds: EVALSHA calls the server saw
             (INFO commandstats) with refusal_cache off and on; and what a
             locally refused hit costs next to a loopback round trip (PING).
             Target with the cache: calls <= admitted + one per retry_after
             interval (100 ms here); a local refusal <= 1/10 of a round trip.
(b) outage   command_timeout_ms=50, on_error="allow": hit latencies before
             the breaker opens (its first 3 failing calls), while it is open
             (target p99 <= 50 us), and the time from the server's return
             to the first decision by Redis again (target <= cool-down 1 s
             + one call); for a redis-server stopped with SIGSTOP, a listener
             that accepts connections and never answers, and a closed port.
(c) metrics  hit throughput (one thread, loopback) with register_prometheus
             and without, in rounds of off, on, on, off: target cost <= 3 %.

    ./dev bench-bad-days                  the three parts, table at the end
    ./dev bench-bad-days --seconds 2      a quicker (a)
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import statistics
import time
from typing import Any, Callable

import redis

from vorn import GCRA, RateLimiter, RedisClient
from vorn._local_server import PrivateRedis as RedisServer
from vorn.metrics import register_prometheus


COOLDOWN = 1.0


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.1f} us" if seconds < 0.001 else f"{seconds * 1e3:.1f} ms"


def evalsha_calls(admin: redis.Redis) -> int:
    return int(admin.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0))


def per_call(call: Callable[[], object], n: int) -> float:
    began = time.perf_counter()
    for _ in range(n):
        call()
    return (time.perf_counter() - began) / n


# -- (a) ----------------------------------------------------------------------

def hammer(server: RedisServer, seconds: float) -> list[tuple[str, str, str, bool | None]]:
    client = RedisClient.from_url(f"redis://127.0.0.1:{server.port}", pool_size=1)
    admin = redis.Redis(port=server.port)
    rule = GCRA(10, 1)
    interval = rule.period / rule.limit
    rows = []
    for cache in (0, 1000):
        limiter = RateLimiter(client, rule, refusal_cache=cache, prefix=f"hammer{cache}:")
        limiter.peek("warm-up")
        admin.config_resetstat()
        admitted = hits = refusals = edge = 0
        began = time.monotonic()
        while time.monotonic() < began + seconds:
            decision = limiter.hit("abuser")
            admitted += decision.allowed
            if decision.source == "redis" and not decision.allowed:
                refusals += 1
                # the server's clock counts whole milliseconds: a cached wait,
                # which must not end late, may end a hair early
                edge += decision.retry_after <= 0.002
            hits += 1
            pause = began + hits / 1000 - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        calls = evalsha_calls(admin)
        bound = admitted + seconds / interval + 1
        label = "on" if cache else "off"
        rows.append((f"(a) EVALSHA, cache {label}, {hits} hits in {seconds:g} s",
                     f"{calls} ({admitted} admitted, {refusals} refused, {edge} of them <= 2 ms)",
                     f"<= {bound:.0f}" if cache else "(every hit)", calls <= bound if cache else None))
    # a local refusal against a round trip
    limiter = RateLimiter(client, GCRA(1, 3600), refusal_cache=10, prefix="local:")
    limiter.hit("k")
    limiter.hit("k")
    assert limiter.hit("k").source == "cache"
    local = min(per_call(lambda: limiter.hit("k"), 20_000) for _ in range(5))
    ping = min(per_call(client.ping, 5_000) for _ in range(5))
    remote = RateLimiter(client, GCRA(1, 3600), prefix="remote:")
    remote.hit("k")
    refused = min(per_call(lambda: remote.hit("k"), 5_000) for _ in range(5))
    rows.append(("(a) hit refused locally / PING round trip", f"{us(local)} / {us(ping)} = {local / ping:.3f}",
                 "<= 0.1", local / ping <= 0.1))
    rows.append(("(a) hit refused by Redis (no cache)", us(refused), "", None))
    client.close()
    admin.close()
    return rows


# -- (b) ----------------------------------------------------------------------

class Outage:
    """Takes the server away and brings it back, one way or another."""

    def __init__(self, kind: str, server: RedisServer) -> None:
        self.kind, self.server = kind, server
        self.listener: socket.socket | None = None

    def begin(self) -> None:
        assert self.server.proc is not None
        if self.kind == "SIGSTOP":
            os.kill(self.server.proc.pid, signal.SIGSTOP)
            return
        self.server.stop()
        if self.kind == "silent listener":
            # the kernel completes connections to a listening socket that
            # never accepts them: connects succeed, commands get no answer
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", self.server.port))
            self.listener.listen(128)

    def end(self) -> None:
        if self.kind == "SIGSTOP":
            assert self.server.proc is not None
            os.kill(self.server.proc.pid, signal.SIGCONT)
            return
        if self.listener is not None:
            self.listener.close()
        self.server.start()


def outage(kind: str, open_seconds: float) -> list[tuple[str, str, str, bool | None]]:
    server = RedisServer().start()
    try:
        client = RedisClient.from_url(f"redis://127.0.0.1:{server.port}", command_timeout_ms=50,
                                      connect_timeout_ms=50)
        limiter = RateLimiter(client, GCRA(1000, 1), on_error="allow")
        for _ in range(10):
            assert limiter.hit("k").source == "redis"
        trouble = Outage(kind, server)
        trouble.begin()
        try:
            before = []
            for _ in range(3):
                began = time.perf_counter()
                limiter.hit("k")
                before.append(time.perf_counter() - began)
            during = []
            until = time.monotonic() + open_seconds
            while time.monotonic() < until:
                began = time.perf_counter()
                decision = limiter.hit("k")
                during.append(time.perf_counter() - began)
                assert decision.source == "policy"
        finally:
            trouble.end()
        back = time.monotonic()
        while limiter.hit("k").source != "redis":
            time.sleep(0.0005)
        recovered = time.monotonic() - back
        client.close()
    finally:
        server.cleanup()
    slow = [t for t in during if t > 0.02]  # the probes (timeouts of 50 ms), and stalls of a loaded machine
    p99 = percentile(during, 0.99)
    return [
        (f"(b) {kind}: hit before the breaker opens (p50 / max of 3)",
         f"{us(statistics.median(before))} / {us(max(before))}", "", None),
        (f"(b) {kind}: hit while open (p50 / p99; {len(during)} hits, {len(slow)} over 20 ms)",
         f"{us(percentile(during, 0.5))} / {us(p99)}", "p99 <= 50 us", p99 <= 50e-6),
        (f"(b) {kind}: back to Redis after the server returns", us(recovered),
         f"<= {COOLDOWN:g} s + one call", recovered <= COOLDOWN + max(before)),
    ]


# -- (c) ----------------------------------------------------------------------

def metrics_cost(server: RedisServer, seconds: float, rounds: int) -> list[tuple[str, str, str, bool | None]]:
    from prometheus_client import CollectorRegistry

    client = RedisClient.from_url(f"redis://127.0.0.1:{server.port}", pool_size=1)
    plain = RateLimiter(client, GCRA(10**9, 1), prefix="plain:")
    measured = RateLimiter(client, GCRA(10**9, 1), prefix="measured:")
    register_prometheus(measured, "bench", CollectorRegistry())

    cpu: dict[str, list[float]] = {"off": [], "on": []}

    def rate(limiter: RateLimiter, label: str) -> float:
        n, began, cpu_began = 0, time.perf_counter(), time.process_time()
        while time.perf_counter() - began < seconds:
            for _ in range(200):
                limiter.hit("k")
            n += 200
        cpu[label].append((time.process_time() - cpu_began) / n)
        return n / (time.perf_counter() - began)

    # off, on, on, off in each round: a drift of the machine's load within
    # a round weighs on both alike; the cost is the median of the rounds'
    rates: dict[str, list[float]] = {"off": [], "on": []}
    costs = []
    for _ in range(rounds):
        off1, on1, on2, off2 = rate(plain, "off"), rate(measured, "on"), rate(measured, "on"), rate(plain, "off")
        rates["off"] += [off1, off2]
        rates["on"] += [on1, on2]
        costs.append(1 - (on1 + on2) / (off1 + off2))
    client.close()
    cost = statistics.median(costs)
    off_rate = statistics.median(rates["off"])
    # what metrics add to a call, timed alone: the call-time histogram
    assert measured.timings is not None
    added = min(per_call(lambda: measured.timings.observe(time.monotonic() - 0.0), 100_000)  # type: ignore[union-attr]
                for _ in range(5))
    cpu_off, cpu_on = statistics.median(cpu["off"]), statistics.median(cpu["on"])
    return [
        ("(c) hits/s, metrics off / on (medians)", f"{off_rate:,.0f} / {statistics.median(rates['on']):,.0f}", "",
         None),
        (f"(c) metrics cost in hits/s (median of {rounds} rounds; spread)",
         f"{cost:+.1%} ({min(costs):+.1%} .. {max(costs):+.1%})", "<= 3 %", cost <= 0.03),
        ("(c) client CPU per hit, metrics off / on (medians)",
         f"{us(cpu_off)} / {us(cpu_on)} ({cpu_on / cpu_off - 1:+.1%})", "", None),
        ("(c) what metrics add per call, timed alone / a hit's time",
         f"{us(added)} / {us(1 / off_rate)} = {added * off_rate:.1%}", "<= 3 %", added * off_rate <= 0.03),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of (a) per cache setting")
    parser.add_argument("--open-seconds", type=float, default=3.0, help="time (b) spends with the breaker open")
    parser.add_argument("--rounds", type=int, default=11, help="rounds of (c): off, on, on, off, 0.5 s each")
    args = parser.parse_args()
    rows: list[tuple[str, str, str, bool | None]] = []
    server = RedisServer().start()
    try:
        print("(a) hammering one key ...", flush=True)
        rows += hammer(server, args.seconds)
        for kind in ("SIGSTOP", "silent listener", "closed port"):
            print(f"(b) outage: {kind} ...", flush=True)
            rows += outage(kind, args.open_seconds)
        print("(c) metrics on and off ...", flush=True)
        rows += metrics_cost(server, 0.5, args.rounds)
    finally:
        server.cleanup()
    width = max(len(row[0]) for row in rows)
    value_width = max(len(row[1]) for row in rows)
    print(f"\n{'':{width}}  {'measured':{value_width}}  target")
    for what, value, target, met in rows:
        verdict = "" if met is None else ("  met" if met else "  MISSED")
        print(f"{what:{width}}  {value:{value_width}}  {target}{verdict}")


if __name__ == "__main__":
    main()

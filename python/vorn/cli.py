"""The `vorn` command: `vorn demo` and `vorn check`.

Exit status: 0 when all went well, 1 when the work failed (one line on
standard error says why), 2 for a usage error, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import os
import re
import statistics
import sys
import tempfile
import time
import urllib.parse
from collections.abc import Sequence
from typing import TextIO

from _vorn_core import AuthenticationError, RedisClient, RedisClusterClient, find_sentinel_master

from . import __version__, _local_cluster, _local_server, _resp
from ._url import redact, redact_error
from .algorithms import GCRA, FixedWindow, SlidingWindow, TokenBucket
from .demo import DemoConfig, main_demo
from .script import ScriptClient

__all__ = ["main"]

PROG = "vorn"


class Failure(Exception):
    """A failure to report on one line, without a traceback."""


def _version() -> str:
    return __version__


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port must lie in 1..65535, got {value}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}
_RULE = re.compile(r"\s*(\d+)\s*/\s*(\d*)\s*([smhd])\s*")


def _rules(text: str) -> tuple[tuple[int, float], ...]:
    """`10/s,1000/h` (also `100/5m`): limits that apply together."""
    rules: list[tuple[int, float]] = []
    for item in text.split(","):
        m = _RULE.fullmatch(item)
        if m is None:
            raise argparse.ArgumentTypeError(
                f"bad rule {item.strip()!r}: expected LIMIT/UNIT such as 10/s or 100/5m, with the unit s, m, h or d")
        limit, count, unit = int(m[1]), int(m[2] or 1), m[3]
        if limit < 1 or count < 1:
            raise argparse.ArgumentTypeError(f"bad rule {item.strip()!r}: the limit and the count of units "
                                             f"must be at least 1")
        rule = (limit, count * UNITS[unit])
        if rule in rules:
            raise argparse.ArgumentTypeError(f"the rule {item.strip()!r} is given twice")
        rules.append(rule)
    return tuple(rules)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``vorn`` command and its subcommands."""
    parser = argparse.ArgumentParser(prog=PROG, description="Rate limiting on Redis with a native core.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    demo = sub.add_parser(
        "demo", help="simulate many clients against one limit under each algorithm",
        description="Simulate clients sending requests against one limit (or several limits at once, "
                    "--rules) under each of the four algorithms and show what each admits. Without "
                    "--url or --host/--port a private redis-server is started on a free loopback port and "
                    "stopped afterwards; with --cluster, a private Redis Cluster of 3 masters. Time is "
                    "simulated, so the run is quick and repeatable.")
    demo.add_argument("--url", help="use the Redis server at this URL (redis://, rediss://, unix://) "
                                    "instead of a private one")
    demo.add_argument("--cluster", action="store_true",
                      help="run on a Redis Cluster through RedisClusterClient: a private one of 3 masters on "
                           "free loopback ports, stopped afterwards, or the one whose nodes --url names "
                           "(redis://HOST:PORT[,HOST:PORT...])")
    demo.add_argument("--host", help="use this Redis server instead of a private one")
    demo.add_argument("--port", type=_port, help="port of that server (default 6379)")
    demo.add_argument("--limit", type=_positive_int, help="requests per period (default 10)")
    demo.add_argument("--period", type=_positive_float, help="seconds (default 1)")
    demo.add_argument("--rules", type=_rules, metavar="LIMITS",
                      help="several limits that apply together, instead of --limit/--period: for example "
                           "10/s,1000/h (units s, m, h, d; 100/5m is 100 per 5 minutes)")
    demo.add_argument("--clients", type=_positive_int, default=20, help="simulated clients (default 20)")
    demo.add_argument("--seconds", type=_positive_int, default=30, help="simulated run length (default 30)")
    demo.add_argument("--seed", type=int, default=1, help="seed of the random traffic (default 1)")
    demo.add_argument("--no-progress", action="store_true", help="do not draw the progress bar")
    demo.set_defaults(subparser=demo)

    check = sub.add_parser(
        "check", help="check that a Redis server can serve vorn",
        description="Ping the server, show its version and round-trip time, check that its script "
                    "cache loads and runs vorn's scripts, and whether its maxmemory-policy could evict "
                    "the limiters' keys.")
    check.add_argument("--url", help="the server's URL (redis://, rediss://, unix://, or redis+sentinel://"
                                     "[:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]/SERVICE for the master of a Redis "
                                     "Sentinel service), instead of --host/--port")
    check.add_argument("--host", help="server host (default 127.0.0.1)")
    check.add_argument("--port", type=_port, help="server port (default 6379)")
    check.add_argument("--timeout", type=_positive_float, default=2.0,
                       help="seconds to wait when connecting (default 2)")
    check.set_defaults(subparser=check)
    return parser


def _endpoint(args: argparse.Namespace) -> _resp.Endpoint | None:
    """The server the command line names (None: none was named), checked
    before anything is opened."""
    if args.url is None:
        if args.host is None and args.port is None:
            return None
        return _resp.Endpoint(args.host or "127.0.0.1", args.port or 6379)
    if args.host is not None or args.port is not None:
        args.subparser.error("give --url or --host/--port, not both")
    if _is_sentinel_url(args.url):
        return _sentinel_master(args)
    if "," in args.url.partition("?")[0] and getattr(args, "cluster", False) is False:
        hint = " (add --cluster for a Redis Cluster)" if args.command == "demo" else ""
        args.subparser.error(f"--url names several nodes, which only a Redis Cluster has{hint}")
    try:
        return _resp.Endpoint.from_url(args.url)
    except ValueError as exc:
        args.subparser.error(f"--url: {redact_error(str(exc), args.url)}")
    raise AssertionError("unreachable")  # pragma: no cover - error() exits


def _is_sentinel_url(url: str) -> bool:
    return url.startswith(("redis+sentinel://", "rediss+sentinel://"))


def _sentinel_urls(url: str) -> list[tuple[str, str]]:
    """(sentinel, the URL naming that sentinel alone) for each sentinel of a
    redis+sentinel:// URL."""
    scheme, _, rest = url.partition("://")
    cut = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
    authority, tail = rest[:cut], rest[cut:]
    login, at, hosts = authority.rpartition("@")
    out = []
    for host in hosts.split(","):
        name, _, port = host.rpartition(":") if host.rpartition("]")[2].count(":") else (host, "", "26379")
        out.append((f"{name.strip('[]')}:{port}", f"{scheme}://{login}{at}{host}{tail}"))
    return out


def _sentinel_master(args: argparse.Namespace) -> _resp.Endpoint:
    """The master that the sentinels of --url name now (checked with ROLE),
    logged in as the URL says. What each sentinel answered is kept in
    args.sentinel_report for `vorn check`."""
    timeout_ms = max(1, int(getattr(args, "timeout", 2.0) * 1000))
    try:
        (host, port), _ = find_sentinel_master(args.url, connect_timeout_ms=timeout_ms)
    except ValueError as exc:
        args.subparser.error(f"--url: {redact_error(str(exc), args.url)}")
    except AuthenticationError as exc:
        raise Failure(f"the master of the Sentinel service: {exc}") from None
    except RuntimeError as exc:
        raise Failure(str(exc)) from None
    report = []
    for sentinel, url in _sentinel_urls(args.url):
        try:
            (h, p), _ = find_sentinel_master(url, connect_timeout_ms=timeout_ms)
            report.append(f"{sentinel}: names {h}:{p}")
        except RuntimeError as exc:
            report.append(f"{sentinel}: {str(exc).partition(f'{sentinel}: ')[2] or exc}")
    parts = urllib.parse.urlsplit(args.url)
    args.sentinel_report = report
    args.sentinel_service = urllib.parse.unquote(parts.path.lstrip("/").partition("/")[0])
    return _resp.Endpoint(host, port, username=urllib.parse.unquote(parts.username) if parts.username else None,
                           password=urllib.parse.unquote(parts.password) if parts.password is not None else None,
                           tls=parts.scheme.startswith("rediss"))


def _connect(args: argparse.Namespace, where: _resp.Endpoint, timeout_ms: int, log_file: str) -> ScriptClient:
    try:
        # The production client for both: --host/--port is a URL's host and port.
        host = f"[{where.host}]" if ":" in where.host else where.host
        url = args.url if args.url is not None else f"redis://{host}:{where.port}"
        return RedisClient.from_url(url, pool_size=1, connect_timeout_ms=timeout_ms, log_file=log_file)
    except ValueError as exc:
        raise Failure(f"--url: {redact_error(str(exc), url)}") from None
    except AuthenticationError as exc:
        hint = "" if args.url is not None else " (give the password with --url redis://:PASSWORD@HOST:PORT)"
        raise Failure(f"{where}: {exc}{hint}") from None
    except RuntimeError as exc:
        reason = str(exc).removeprefix("Redis Connection Failed: ")
        raise Failure(f"cannot connect to {where}: {reason}") from None


def cmd_demo(args: argparse.Namespace, cfg: DemoConfig, where: _resp.Endpoint | None) -> int:
    """``vorn demo``: the demo on a private server (or cluster), or on the one the options name."""
    out = sys.stdout
    progress = not args.no_progress
    with tempfile.TemporaryDirectory(prefix="vorn-") as tmp:
        log_file = os.path.join(tmp, "vorn.log")
        if where is None:
            try:
                server = _local_server.PrivateRedis()
            except FileNotFoundError as exc:
                raise Failure(str(exc)) from None
            with server:
                local = _resp.Endpoint(server.host, server.port)
                _, version, _ = _resp.server_identity(_resp.info(local))
                program = os.path.basename(server.exe)
                pid = server.proc.pid if server.proc else "?"
                out.write(f"started {program} {version} on {server.host}:{server.port} "
                          f"(private, no persistence, pid {pid})\n")
                out.flush()
                client = _connect(args, local, 2000, log_file)
                _run_demo(client, cfg, out, progress)
            out.write(f"stopped {os.path.basename(server.exe)} on {server.host}:{server.port}\n")
        else:
            client = _connect(args, where, 2000, log_file)
            out.write(f"using the Redis server at {where} (keys under vorn:demo:)\n")
            _run_demo(client, cfg, out, progress)
    return 0


def cmd_demo_cluster(args: argparse.Namespace, cfg: DemoConfig) -> int:
    """The demo on a Redis Cluster: a private local one, or the one at --url."""
    out = sys.stdout
    progress = not args.no_progress
    with tempfile.TemporaryDirectory(prefix="vorn-") as tmp:
        log_file = os.path.join(tmp, "vorn.log")
        if args.url is not None:
            with _connect_cluster(args.url, log_file) as client:
                out.write(f"using the Redis Cluster at {redact(args.url)} (keys under vorn:demo:)\n")
                _run_demo(client, cfg, out, progress)
            return 0
        try:
            cluster = _local_cluster.LocalCluster(masters=3)
        except FileNotFoundError as exc:
            raise Failure(str(exc)) from None
        began = time.monotonic()
        try:
            cluster.__enter__()
        except RuntimeError as exc:
            raise Failure(f"cannot start a Redis Cluster: {exc}") from None
        try:
            out.write(f"started a Redis Cluster of {len(cluster.nodes)} masters, "
                      f"{os.path.basename(cluster.server)} {cluster.version}, "
                      f"in {time.monotonic() - began:.1f} s (private, no replicas, no persistence):\n")
            for node in cluster.nodes:
                pid = node.proc.pid if node.proc else "?"
                out.write(f"  {node.address}  bus port {node.bus_port}  pid {pid}  slots {node.slots}\n")
            out.flush()
            with _connect_cluster(cluster.url, log_file) as client:
                _run_demo(client, cfg, out, progress)
        finally:
            addresses = ", ".join(node.address for node in cluster.nodes)
            cluster.__exit__(None, None, None)
        out.write(f"stopped the Redis Cluster ({addresses})\n")
    return 0


def _connect_cluster(url: str, log_file: str) -> RedisClusterClient:
    try:
        return RedisClusterClient.from_url(url, pool_size=1, connect_timeout_ms=2000, log_file=log_file)
    except ValueError as exc:
        raise Failure(f"--url: {redact_error(str(exc), url)}") from None
    except RuntimeError as exc:
        reason = str(exc).removeprefix("Redis Connection Failed: ")
        raise Failure(f"cannot connect to the Redis Cluster at {redact(url)}: {reason}") from None


def _run_demo(client: ScriptClient, cfg: DemoConfig, out: TextIO, progress: bool) -> None:
    try:
        main_demo(client, cfg, out, progress)
    except RuntimeError as exc:  # the server went away, or refused a script
        raise Failure(f"demo failed: {exc}") from None


CHECK_SCRIPT = "-- vorn check\nreturn {7, 42}\n"


def _eviction(where: _resp.Endpoint, timeout: float) -> tuple[str, str | None]:
    """The line about the server's maxmemory-policy, and a warning when the
    policy could evict the limiters' keys."""
    try:
        policy = _resp.config_get(where, "maxmemory-policy", timeout=timeout)
        maxmemory = _resp.config_get(where, "maxmemory", timeout=timeout)
        source = ""
    except _resp.CommandError as exc:
        # CONFIG may be refused (ACL, a renamed command, a managed service);
        # INFO memory shows the policy as well
        source = f" (from INFO memory: CONFIG GET was refused: {exc})"
        try:
            fields = _resp.info(where, "memory", timeout=timeout)
        except _resp.CommandError:
            return f"maxmemory-policy unknown: CONFIG GET was refused: {exc}", None
        policy, maxmemory = fields.get("maxmemory_policy"), fields.get("maxmemory")
    if policy is None:
        return "maxmemory-policy unknown: the server does not report it", None
    size = "no maxmemory set" if maxmemory in (None, "0") else f"maxmemory {maxmemory} bytes"
    text = f"maxmemory-policy {policy}, {size}{source}"
    if policy.startswith("allkeys-"):
        return text, (f"maxmemory-policy {policy} lets the server evict the limiters' keys when memory runs "
                      f"short; an evicted key forgets what it counted and admits afresh. Use noeviction.")
    if policy.startswith("volatile-"):
        return text, (f"maxmemory-policy {policy} lets the server evict keys with a TTL when memory runs "
                      f"short, and every limiter key has one; an evicted key forgets what it counted and "
                      f"admits afresh. Use noeviction.")
    return text, None


def cmd_check(args: argparse.Namespace, where: _resp.Endpoint) -> int:
    """``vorn check``: PING, version, the script cache and the eviction policy of a server."""
    out = sys.stdout
    timeout = args.timeout
    with tempfile.TemporaryDirectory(prefix="vorn-") as tmp:
        client = _connect(args, where, max(1, int(timeout * 1000)), os.path.join(tmp, "vorn.log"))
        out.write(f"vorn check {where}\n")

        def line(name: str, text: str) -> None:
            out.write(f"  {name:<14}{text}\n")
            out.flush()

        if getattr(args, "sentinel_report", None) is not None:
            line("master", f"{where}, the master of '{args.sentinel_service}' (ROLE master)")
            for said in args.sentinel_report:
                line("sentinel", said)

        try:
            times = []
            for _ in range(5):
                began = time.perf_counter()
                reply = client.ping()
                times.append(time.perf_counter() - began)
                if reply != "PONG":
                    raise Failure(f"ping: the server answered {reply!r}, not PONG")
            line("ping", f"PONG, {statistics.median(times) * 1000:.3f} ms round trip (median of 5)")

            try:
                fields = _resp.info(where, "server", timeout=timeout)
            except (OSError, _resp.CommandError) as exc:
                raise Failure(f"INFO server failed: {exc}") from None
            name, version, mode = _resp.server_identity(fields)
            line("server", f"{name} {version} ({mode}, "
                           f"uptime {fields.get('uptime_in_seconds', '?')} s)")

            expected = hashlib.sha1(CHECK_SCRIPT.encode()).hexdigest()
            sha = client.load_script(CHECK_SCRIPT)
            if sha != expected:
                raise Failure(f"script cache: SCRIPT LOAD returned {sha}, expected {expected}")
            result = client.eval_sha(sha, [], [])
            if result != (7, 42.0):
                raise Failure(f"script cache: EVALSHA returned {result}, expected (7, 42.0)")
            line("script cache", f"SCRIPT LOAD + EVALSHA ok ({sha[:12]})")

            names = []
            for algo in (FixedWindow, SlidingWindow, TokenBucket, GCRA):
                if client.load_script(algo.script) != algo.sha:
                    raise Failure(f"scripts: the server reports another digest for {algo.name}")
                names.append(algo.name)
            line("scripts", f"{', '.join(names)} load")

            try:
                text, warning = _eviction(where, timeout)
            except OSError as exc:
                raise Failure(f"CONFIG GET maxmemory-policy failed: {exc}") from None
            line("memory", text)
            if warning is not None:
                out.write(f"  warning: {warning}\n")
        except AuthenticationError as exc:
            hint = "" if args.url is not None else " (give the password with --url redis://:PASSWORD@HOST:PORT)"
            raise Failure(f"{where}: {exc}{hint}") from None
        except RuntimeError as exc:
            raise Failure(f"{where}: {exc}") from None
    out.write("ok\n")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """The ``vorn`` command (``python -m vorn``): runs the subcommand; its exit status."""
    args = build_parser().parse_args(argv)
    try:
        cluster = args.command == "demo" and args.cluster
        if cluster and (args.host is not None or args.port is not None):
            args.subparser.error("with --cluster, name the cluster's nodes with --url "
                                 "redis://HOST:PORT[,HOST:PORT...] instead of --host/--port")
        where = None if cluster else _endpoint(args)
        if args.command == "demo":
            if args.rules is not None and (args.limit is not None or args.period is not None):
                args.subparser.error("give --rules or --limit/--period, not both")
            try:
                cfg = DemoConfig(limit=10 if args.limit is None else args.limit,
                                 period=1.0 if args.period is None else args.period,
                                 rules=args.rules or (), clients=args.clients, seconds=args.seconds,
                                 seed=args.seed)
                cfg.limiters()
            except ValueError as exc:
                args.subparser.error(str(exc))  # exits with 2, like any usage error
            if cluster:
                return cmd_demo_cluster(args, cfg)
            return cmd_demo(args, cfg, where)
        return cmd_check(args, where or _resp.Endpoint())
    except Failure as exc:
        sys.stdout.flush()
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        sys.stdout.flush()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # the reader went away (`vorn demo | head`): stop quietly
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1

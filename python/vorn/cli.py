"""The `vorn` command: `vorn demo` and `vorn check`.

Exit status: 0 when all went well, 1 when the work failed (one line on
standard error says why), 2 for a usage error, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Sequence
from typing import TextIO

from _vorn_core import RedisClient

from . import __version__, _redis
from .algorithms import GCRA, FixedWindow, SlidingWindow, TokenBucket
from .demo import DemoConfig, main_demo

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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Rate limiting on Redis with a native core.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    demo = sub.add_parser(
        "demo", help="simulate many clients against one limit under each algorithm",
        description="Simulate clients sending requests against one limit under each of the four algorithms "
                    "and show what each admits. Without --host/--port a private redis-server is started on a "
                    "free loopback port and stopped afterwards. Time is simulated, so the run is quick and "
                    "repeatable.")
    demo.add_argument("--host", help="use this Redis server instead of a private one")
    demo.add_argument("--port", type=_port, help="port of that server (default 6379)")
    demo.add_argument("--limit", type=_positive_int, default=10, help="requests per period (default 10)")
    demo.add_argument("--period", type=_positive_float, default=1.0, help="seconds (default 1)")
    demo.add_argument("--clients", type=_positive_int, default=20, help="simulated clients (default 20)")
    demo.add_argument("--seconds", type=_positive_int, default=30, help="simulated run length (default 30)")
    demo.add_argument("--seed", type=int, default=1, help="seed of the random traffic (default 1)")
    demo.add_argument("--no-progress", action="store_true", help="do not draw the progress bar")
    demo.set_defaults(subparser=demo)

    check = sub.add_parser(
        "check", help="check that a Redis server can serve vorn",
        description="Ping the server, show its version and round-trip time, and check that its script "
                    "cache loads and runs vorn's scripts.")
    check.add_argument("--host", default="127.0.0.1", help="server host (default 127.0.0.1)")
    check.add_argument("--port", type=_port, default=6379, help="server port (default 6379)")
    check.add_argument("--timeout", type=_positive_float, default=2.0,
                       help="seconds to wait when connecting (default 2)")
    return parser


def _connect(host: str, port: int, timeout_ms: int, log_file: str) -> RedisClient:
    try:
        return RedisClient(host=host, port=port, pool_size=1, timeout_ms=timeout_ms, log_file=log_file)
    except RuntimeError as exc:
        reason = str(exc).removeprefix("Redis Connection Failed: ")
        raise Failure(f"cannot connect to {host}:{port}: {reason}") from None


def cmd_demo(args: argparse.Namespace, cfg: DemoConfig) -> int:
    out = sys.stdout
    progress = not args.no_progress
    with tempfile.TemporaryDirectory(prefix="vorn-") as tmp:
        log_file = os.path.join(tmp, "vorn.log")
        if args.host is None and args.port is None:
            try:
                server = _redis.PrivateRedis()
            except FileNotFoundError as exc:
                raise Failure(str(exc)) from None
            with server:
                version = _redis.info(server.host, server.port).get("redis_version", "?")
                pid = server.proc.pid if server.proc else "?"
                out.write(f"started redis-server {version} on {server.host}:{server.port} "
                          f"(private, no persistence, pid {pid})\n")
                out.flush()
                client = _connect(server.host, server.port, 2000, log_file)
                _run_demo(client, cfg, out, progress)
            out.write(f"stopped redis-server on {server.host}:{server.port}\n")
        else:
            host = args.host or "127.0.0.1"
            port = args.port or 6379
            client = _connect(host, port, 2000, log_file)
            out.write(f"using the Redis server at {host}:{port} (keys under vorn:demo:)\n")
            _run_demo(client, cfg, out, progress)
    return 0


def _run_demo(client: RedisClient, cfg: DemoConfig, out: TextIO, progress: bool) -> None:
    try:
        main_demo(client, cfg, out, progress)
    except RuntimeError as exc:  # the server went away, or refused a script
        raise Failure(f"demo failed: {exc}") from None


CHECK_SCRIPT = "-- vorn check\nreturn {7, 42}\n"


def cmd_check(args: argparse.Namespace) -> int:
    host, port = args.host, args.port
    out = sys.stdout
    with tempfile.TemporaryDirectory(prefix="vorn-") as tmp:
        client = _connect(host, port, max(1, int(args.timeout * 1000)), os.path.join(tmp, "vorn.log"))
        out.write(f"vorn check {host}:{port}\n")

        def line(name: str, text: str) -> None:
            out.write(f"  {name:<14}{text}\n")
            out.flush()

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
                fields = _redis.info(host, port, "server", timeout=args.timeout)
            except (OSError, _redis.CommandError) as exc:
                raise Failure(f"INFO server failed: {exc}") from None
            mode = fields.get("redis_mode", "?")
            line("server", f"redis {fields.get('redis_version', '?')} ({mode}, "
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
        except RuntimeError as exc:
            raise Failure(f"{host}:{port}: {exc}") from None
    out.write("ok\n")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        if args.command == "demo":
            try:
                cfg = DemoConfig(limit=args.limit, period=args.period, clients=args.clients,
                                 seconds=args.seconds, seed=args.seed)
                cfg.algorithms()
            except ValueError as exc:
                args.subparser.error(str(exc))  # exits with 2, like any usage error
            return cmd_demo(args, cfg)
        return cmd_check(args)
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

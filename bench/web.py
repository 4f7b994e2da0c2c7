"""A small FastAPI route behind one uvicorn worker, loaded with wrk over
loopback: no limiter, vorn's ASGI middleware with two rules on the asyncio
client, and slowapi with the same two limits on limits' redis:// storage,
in one run. For comparison, also vorn's middleware on the blocking client,
its call made in an executor thread and made on the event loop, and the
same two rules as vorn.fastapi's RateLimit dependency on the route. Then a
Litestar route, without a limiter and behind vorn's ASGI middleware; and,
under one gunicorn sync worker, a Flask route bare and with vorn.flask's
extension, and a Django view bare and with vorn.django's decorator, the same
two limits each. Then the
middleware's own cost per request in process (no network, the limiter's call
answered at once), and the CPU time a hit costs the calling process.

Every request comes from 127.0.0.1, one key, with limits far above what the
run can reach: every request is admitted, as in a service under its limits.
Each variant runs --rounds times in turn, so a load that comes and goes on
the (shared) machine hits all of them alike; the table shows medians.

    ./dev bench-web                              the table
    ./dev bench-web --seconds 3 --rounds 1       a quick look
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import statistics
import subprocess
import sys
import time
from collections.abc import Sequence
from pathlib import Path

from starlette.requests import Request  # module level: FastAPI resolves slowapi's view's annotation here

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# The same two limits everywhere: per second and per hour.
PER_SECOND, PER_HOUR = 1_000_000, 100_000_000
VARIANTS = ("none", "vorn", "vorn-executor", "vorn-blocking", "vorn-fastapi", "slowapi", "litestar-none",
            "litestar-vorn", "flask", "flask-vorn", "django", "django-vorn")
#: The variants gunicorn serves (WSGI), the others uvicorn.
WSGI_VARIANTS = ("flask", "flask-vorn", "django", "django-vorn")
#: Django's URLs, for the Django variants (ROOT_URLCONF is this module).
urlpatterns: list[object] = []


def make_litestar_app(variant: str, redis_url: str) -> object:
    from litestar import Litestar, MediaType, get
    from litestar.middleware import DefineMiddleware

    from vorn import FixedWindow
    from vorn.aio import AsyncRateLimiter, AsyncRedisClient
    from vorn.asgi import RateLimitMiddleware

    @get("/hello", media_type=MediaType.TEXT)
    async def hello() -> str:
        return "hello\n"

    middleware = []
    if variant == "litestar-vorn":
        limiter = AsyncRateLimiter(AsyncRedisClient.from_url(redis_url),
                                   [FixedWindow(PER_SECOND, 1), FixedWindow(PER_HOUR, 3600)])
        middleware.append(DefineMiddleware(RateLimitMiddleware, limiter=limiter))
    return Litestar(route_handlers=[hello], middleware=middleware)


def make_app(variant: str, redis_url: str) -> object:
    from fastapi import Depends, FastAPI
    from fastapi.responses import PlainTextResponse

    if variant.startswith("litestar"):
        return make_litestar_app(variant, redis_url)
    app = FastAPI()
    if variant == "vorn-fastapi":
        from vorn import FixedWindow
        from vorn.aio import AsyncRedisClient
        from vorn.fastapi import RateLimit

        limit = RateLimit([FixedWindow(PER_SECOND, 1), FixedWindow(PER_HOUR, 3600)],
                          client=AsyncRedisClient.from_url(redis_url))

        @app.get("/hello", response_class=PlainTextResponse, dependencies=[Depends(limit)])
        async def limited_route() -> str:
            return "hello\n"
        return app
    if variant == "slowapi":
        from slowapi import Limiter, _rate_limit_exceeded_handler
        from slowapi.errors import RateLimitExceeded
        from slowapi.util import get_remote_address

        limiter = Limiter(key_func=get_remote_address, storage_uri=redis_url)
        app.state.limiter = limiter
        app.add_exception_handler(RateLimitExceeded, _rate_limit_exceeded_handler)  # type: ignore[arg-type]

        @app.get("/hello", response_class=PlainTextResponse)
        @limiter.limit(f"{PER_SECOND}/second;{PER_HOUR}/hour")
        async def limited_hello(request: Request) -> str:
            return "hello\n"
        return app

    @app.get("/hello", response_class=PlainTextResponse)
    async def hello() -> str:
        return "hello\n"

    if variant.startswith("vorn"):
        from vorn import Decision, FixedWindow, RedisClient
        from vorn.aio import AsyncRateLimiter, AsyncRedisClient
        from vorn.asgi import RateLimitMiddleware

        rules = [FixedWindow(PER_SECOND, 1), FixedWindow(PER_HOUR, 3600)]
        if variant == "vorn":
            limiter = AsyncRateLimiter(AsyncRedisClient.from_url(redis_url), rules)
        else:
            client = RedisClient.from_url(redis_url, pool_size=8)
            limiter = AsyncRateLimiter(client, rules)
        if variant == "vorn-blocking":
            # For comparison only: the blocking call made on the event loop,
            # without the executor's hand-over (fine on loopback, where the
            # reply comes within microseconds; it stops the loop meanwhile)
            class Blocking(AsyncRateLimiter):
                async def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
                    return self.limiter.hit(key, cost, now_ms=now_ms)

            limiter = Blocking(client, rules)
        app.add_middleware(RateLimitMiddleware, limiter=limiter)
    return app


def wsgi_app(variant: str, redis_url: str) -> object:
    """The Flask or Django app of a WSGI variant, for gunicorn."""
    rules = f"{PER_SECOND}/second; {PER_HOUR}/hour"
    if variant.startswith("flask"):
        from flask import Flask, Response

        app = Flask(__name__)
        if variant == "flask-vorn":
            from vorn.flask import Limiter

            app.config.update(VORN_URL=redis_url, VORN_DEFAULT_LIMITS=rules)
            Limiter(app, kind="fixed")

        @app.get("/hello")
        def hello() -> Response:
            return Response("hello\n", mimetype="text/plain")
        return app

    import django
    from django.conf import settings
    from django.core.wsgi import get_wsgi_application
    from django.http import HttpRequest, HttpResponse
    from django.urls import path

    settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], MIDDLEWARE=[], SECRET_KEY="bench",
                       VORN={"URL": redis_url, "KIND": "fixed"})
    django.setup()

    def hello(request: HttpRequest) -> HttpResponse:
        return HttpResponse("hello\n", content_type="text/plain")

    if variant == "django-vorn":
        from vorn.django import ratelimit

        hello = ratelimit(rate=rules)(hello)
    urlpatterns.append(path("hello", hello))
    return get_wsgi_application()


def serve(variant: str, port: int, redis_url: str) -> None:
    if variant in WSGI_VARIANTS:
        # this process becomes gunicorn's master, with one sync worker
        os.execv(sys.executable, [sys.executable, "-m", "gunicorn", "--workers", "1", "--worker-class", "sync",
                                  "--bind", f"127.0.0.1:{port}", "--chdir", str(HERE), "--log-level", "warning",
                                  f"web:wsgi_app({variant!r}, {redis_url!r})"])
    import uvicorn

    uvicorn.run(make_app(variant, redis_url), host="127.0.0.1", port=port, workers=1, log_level="warning",
                access_log=False)


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process, all its threads, so far, and
    that of its child processes (gunicorn's worker)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        children = []
    return total + sum(cpu_seconds(child) for child in children)


def wrk(url: str, seconds: int, connections: int, cpus: set[int] | None) -> tuple[float, int]:
    """Requests per second, and requests answered."""
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", url], capture_output=True, text=True,
                         check=True, preexec_fn=None if cpus is None else lambda: os.sched_setaffinity(0, cpus)).stdout
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise RuntimeError(f"{url}: {non2xx.group(1)} answers were not 200:\n{out}")
    found = re.search(r"(\d+) requests in .*\n(?:.*\n)*?Requests/sec:\s+([\d.]+)", out)
    if not found:
        raise RuntimeError(f"wrk said:\n{out}")
    return float(found.group(2)), int(found.group(1))


def web_table(seconds: int, rounds: int, connections: int, pin: bool) -> dict[str, tuple[float, float]]:
    """Per variant: requests per second, and the web server's CPU time per
    request in microseconds (medians). The CPU time is what a request costs
    the web server itself, whatever else runs on the machine."""
    from run import set_affinity, start_server
    from vorn._local_server import free_port
    from vorn._resp import Endpoint, wait_listening

    # pinned: the web server on CPU 0, Redis and wrk on CPU 1
    app_cpus, other_cpus = ({0}, {1}) if pin else (None, None)
    server = start_server()
    if other_cpus is not None:
        assert server.proc is not None
        set_affinity(server.proc.pid, other_cpus)
    redis_url = f"redis://127.0.0.1:{server.port}"
    rates: dict[str, list[float]] = {variant: [] for variant in VARIANTS}
    costs: dict[str, list[float]] = {variant: [] for variant in VARIANTS}
    procs = {}
    try:
        for variant in VARIANTS:
            port = free_port()
            procs[variant] = (port, subprocess.Popen(
                [sys.executable, __file__, "--serve", variant, "--port", str(port), "--redis", redis_url]))
            wait_listening(Endpoint("127.0.0.1", port), timeout=30)
            if app_cpus is not None:
                set_affinity(procs[variant][1].pid, app_cpus)
            wrk(f"http://127.0.0.1:{port}/hello", 1, connections, other_cpus)  # warm up: imports, scripts, connections
        for _ in range(rounds):
            for variant in VARIANTS:
                port, proc = procs[variant]
                before = cpu_seconds(proc.pid)
                rate, answered = wrk(f"http://127.0.0.1:{port}/hello", seconds, connections, other_cpus)
                rates[variant].append(rate)
                costs[variant].append((cpu_seconds(proc.pid) - before) / answered * 1e6)
    finally:
        for _, proc in procs.values():
            proc.terminate()
            proc.wait(10)
        server.cleanup()
    return {variant: (statistics.median(rates[variant]), statistics.median(costs[variant])) for variant in VARIANTS}


def middleware_cost(n: int) -> tuple[float, float]:
    """Microseconds per request of a bare ASGI app, and of the same app
    behind the middleware whose limiter answers at once (with the state of
    two rules), in process."""
    from vorn import Decision, FixedWindow, RuleState
    from vorn.aio import AsyncRateLimiter
    from vorn.asgi import RateLimitMiddleware

    rules = [FixedWindow(PER_SECOND, 1), FixedWindow(PER_HOUR, 3600)]
    decision = Decision(True, 99, 0.0, tuple(RuleState(rule, 99, 0.5) for rule in rules))

    class Stub:
        def ping(self) -> str:
            return "PONG"

        def load_script(self, script: str, /) -> str:
            return ""

        def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]:
            return 1, 0.0

        def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                        key_prefix: str | bytes = "", /) -> tuple[int, float]:
            return 1, 0.0

    class Answering(AsyncRateLimiter):
        async def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
            return decision

    start = {"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]}
    body = {"type": "http.response.body", "body": b"hello\n"}

    async def app(scope: object, receive: object, send: object) -> None:
        await send(start)  # type: ignore[operator]
        await send(body)  # type: ignore[operator]

    async def receive() -> dict[str, object]:
        return {"type": "http.request"}

    async def send(message: object) -> None:
        pass

    scope = {"type": "http", "method": "GET", "path": "/hello", "client": ("127.0.0.1", 50000),
             "headers": [(b"host", b"127.0.0.1"), (b"user-agent", b"wrk")]}
    limited = RateLimitMiddleware(app, Answering(Stub(), rules))  # type: ignore[arg-type]

    async def loop(target: object) -> float:
        best = float("inf")
        for _ in range(5):
            # CPU time: other processes on the machine do not count
            t0 = time.process_time()
            for _ in range(n):
                await target(scope, receive, send)  # type: ignore[operator]
            best = min(best, (time.process_time() - t0) / n * 1e6)
        return best

    async def both() -> tuple[float, float]:
        return await loop(app), await loop(limited)

    return asyncio.run(both())


def limiter_cpu(calls: int) -> dict[str, float]:
    """CPU microseconds of this process per hit of a two-rule limiter: the
    client's call alone, RateLimiter.hit reading two integers and reading
    each rule's state, and AsyncRateLimiter.hit from 32 tasks."""
    from run import start_server

    from vorn import FixedWindow, RateLimiter, RedisClient
    from vorn.aio import AsyncRateLimiter

    class PairOnly:
        """The client without eval_script_ints: the limiter reads two integers."""

        def __init__(self, client: RedisClient) -> None:
            self.ping, self.load_script = client.ping, client.load_script
            self.eval_sha, self.eval_script = client.eval_sha, client.eval_script

    server = start_server()
    try:
        client = RedisClient.from_url(f"redis://127.0.0.1:{server.port}", pool_size=8)
        rules = [FixedWindow(PER_SECOND, 1), FixedWindow(PER_HOUR, 3600)]
        pair, ints = RateLimiter(PairOnly(client), rules), RateLimiter(client, rules)  # type: ignore[arg-type]
        aio = AsyncRateLimiter(client, rules)
        assert not pair.hit("k").rules and ints.hit("k").rules
        call = ints.prepare(1, "k", 1, None)
        script, sha, prefix = ints.script.source, ints.script.sha, ints.prefix

        async def tasks() -> None:
            async def task() -> None:
                for _ in range(calls // 32):
                    await aio.hit("k")
            await asyncio.gather(*(task() for _ in range(32)))

        runs = {
            "client.eval_script_ints alone": lambda: [client.eval_script_ints(sha, script, ["k"], call.args, prefix)
                                                      for _ in range(calls)],
            "RateLimiter.hit, two integers": lambda: [pair.hit("k") for _ in range(calls)],
            "RateLimiter.hit, each rule's state": lambda: [ints.hit("k") for _ in range(calls)],
            "AsyncRateLimiter.hit, 32 tasks": lambda: asyncio.run(tasks()),
        }
        best = dict.fromkeys(runs, float("inf"))
        for _ in range(3):
            for name, run in runs.items():
                t0 = time.process_time()
                run()
                best[name] = min(best[name], (time.process_time() - t0) / calls * 1e6)
        client.close()
    finally:
        server.cleanup()
    return best


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=8, help="wrk's duration per run, whole seconds (default 8)")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each variant (default 3)")
    ap.add_argument("--connections", type=int, default=32, help="wrk's connections (default 32)")
    ap.add_argument("--pin", choices=("on", "off"), default="off",
                    help="on: the web server on CPU 0, Redis and wrk on CPU 1 (needs 2 CPUs; default off)")
    ap.add_argument("--serve", choices=VARIANTS, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--redis", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.serve:
        serve(opts.serve, opts.port, opts.redis)
        return

    table = web_table(opts.seconds, opts.rounds, opts.connections, opts.pin == "on")
    placed = "uvicorn on CPU 0, Redis and wrk on CPU 1" if opts.pin == "on" else "unpinned"
    print(f"one uvicorn worker, FastAPI route (Litestar's where named; gunicorn rows: one sync worker), "
          f"wrk -t1 -c{opts.connections} over loopback, median of {opts.rounds} x {opts.seconds:g} s "
          f"({os.cpu_count()} CPUs, {placed})")
    print(f"{'variant':<36}{'requests/s':>11}{'vs none':>9}{'server CPU us/req':>19}{'vs none':>9}")
    labels = {"none": "no limiter", "vorn": "vorn.asgi middleware, 2 rules",
              "vorn-executor": "  blocking client, executor thread",
              "vorn-blocking": "  blocking client, on the loop", "vorn-fastapi": "vorn.fastapi dependency, 2 rules",
              "slowapi": "slowapi, 2 limits, limits redis://", "litestar-none": "Litestar route, no limiter",
              "litestar-vorn": "  Litestar, vorn.asgi middleware",
              "flask": "Flask, gunicorn 1 sync worker", "flask-vorn": "  vorn.flask Limiter, 2 rules",
              "django": "Django, gunicorn 1 sync worker", "django-vorn": "  vorn.django @ratelimit, 2 rules"}
    none_rate, none_cpu = table["none"]
    for variant in VARIANTS:
        rate, cpu = table[variant]
        # Litestar's, Flask's and Django's rows against the same framework without a limiter
        if variant.startswith("litestar"):
            base = "litestar-none"
        elif variant in WSGI_VARIANTS:
            base = variant.partition("-")[0]
        else:
            base = "none"
        base_rate, base_cpu = table[base]
        print(f"{labels[variant]:<36}{rate:>11,.0f}{rate / base_rate:>9.2f}{cpu:>19.0f}{base_cpu / cpu:>9.2f}")
    print("(vs none: against the same framework without a limiter)")
    keep, over = table["vorn"][0] / none_rate, table["vorn"][0] / table["slowapi"][0]
    print(f"requests/s: vorn keeps {keep:.2f} of no limiter (target >= 0.85): {'met' if keep >= 0.85 else 'NOT met'}; "
          f"vorn / slowapi = {over:.2f}x (target >= 1.5x): {'met' if over >= 1.5 else 'NOT met'}")
    dep = table["vorn-fastapi"][0]
    print(f"requests/s: the FastAPI dependency keeps {dep / none_rate:.2f} of no limiter, "
          f"{dep / table['slowapi'][0]:.2f}x slowapi; Litestar with the middleware keeps "
          f"{table['litestar-vorn'][0] / table['litestar-none'][0]:.2f} of Litestar without")
    keep_cpu, over_cpu = none_cpu / table["vorn"][1], table["slowapi"][1] / table["vorn"][1]
    print(f"server CPU per request: vorn keeps {keep_cpu:.2f} of no limiter's capacity, "
          f"{over_cpu:.2f}x slowapi's")

    bare, limited = middleware_cost(20_000)
    cost = limited - bare
    print(f"\nin process: bare ASGI app {bare:.2f} us, behind the middleware {limited:.2f} us "
          f"(limiter answering at once): the middleware's own cost {cost:.2f} us per request "
          f"(target <= 10 us): {'met' if cost <= 10 else 'NOT met'}")

    print("\nCPU time of the calling process per hit, two rules (us):")
    for name, us in limiter_cpu(3200).items():
        print(f"  {name:<38}{us:>8.1f}")


if __name__ == "__main__":
    main()

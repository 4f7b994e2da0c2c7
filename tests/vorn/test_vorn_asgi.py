"""vorn.asgi over real HTTP: uvicorn serving FastAPI and Starlette apps
through the middleware, httpx as the client."""

from __future__ import annotations

import asyncio
import contextlib
import threading
import uuid

import httpx
import pytest
from fastapi import FastAPI
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from web import check_fields, header_counts, raw_request, uvicorn_serving

from servers import free_port

from vorn import GCRA, FixedWindow, SlidingWindow, TokenBucket
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware

OURS = ["ratelimit-policy", "ratelimit", "retry-after", "x-ratelimit-limit", "x-ratelimit-remaining",
        "x-ratelimit-reset"]


class Endpoints:
    """The endpoints every test app has, and what its lifespan did."""

    def __init__(self) -> None:
        self.events: list[str] = []
        self.gate = threading.Event()

    async def hello(self, request: Request) -> Response:
        return PlainTextResponse("hello\n")

    async def login(self, request: Request) -> Response:
        return PlainTextResponse("login\n")

    async def own(self, request: Request) -> Response:
        return PlainTextResponse("own\n", headers={"RateLimit-Policy": '"app";q=1'})

    async def stream(self, request: Request) -> Response:
        async def chunks():
            yield b"first\n"
            # the client opens the gate only once it has the first chunk
            while not self.gate.is_set():
                await asyncio.sleep(0.01)
            yield b"second\n"
        return StreamingResponse(chunks(), media_type="text/plain")

    @contextlib.asynccontextmanager
    async def lifespan(self, app):
        self.events.append("startup")
        yield
        self.events.append("shutdown")


PATHS = ("/hello", "/free", "/api/a/b", "/own", "/stream", "/login", "/items/{item}")


def handler(endpoints: Endpoints, path: str):
    return {"/own": endpoints.own, "/stream": endpoints.stream, "/login": endpoints.login}.get(path, endpoints.hello)


def fastapi_app(endpoints: Endpoints):
    app = FastAPI(lifespan=endpoints.lifespan)
    for path in PATHS:
        app.add_api_route(path, handler(endpoints, path), methods=["GET", "POST"])
    return app


def starlette_app(endpoints: Endpoints):
    routes = [Route(path, handler(endpoints, path), methods=["GET", "POST"]) for path in PATHS]
    return Starlette(routes=routes, lifespan=endpoints.lifespan)


@pytest.fixture(params=[fastapi_app, starlette_app], ids=["fastapi", "starlette"])
def serve(request, redis_server, r):
    """serve(rules or limiter, **middleware kwargs) -> (base URL, endpoints);
    the limiter by default has the given rules. Each app runs on an event
    loop of its own, so each gets a client of its own: serve.new_client()."""
    clients: list[AsyncRedisClient] = []

    def new_client(url: str = f"redis://{redis_server.host}:{redis_server.port}", **options) -> AsyncRedisClient:
        clients.append(AsyncRedisClient.from_url(url, **options))
        return clients[-1]

    with contextlib.ExitStack() as stack:
        def start(limiter=None, *, root_path="", mount="", **kwargs):
            # root_path: uvicorn's; mount: the app mounted there in a Starlette app
            endpoints = Endpoints()
            app = request.param(endpoints)
            if isinstance(limiter, (list, tuple)):
                limiter = AsyncRateLimiter(new_client(), limiter)
            app.add_middleware(RateLimitMiddleware, limiter=limiter, **kwargs)
            served = Starlette(routes=[Mount(mount, app=app)]) if mount else app
            return stack.enter_context(uvicorn_serving(served, root_path=root_path)), endpoints
        start.new_client = new_client
        yield start
    for client in clients:
        client.close()


RULES = (FixedWindow(3, 3600), GCRA(10, 1))


def test_the_limiters_options_work_through_the_middleware(serve, r, redis_server):
    # refusal_cache: a hammering client is refused without a call to Redis
    cached = AsyncRateLimiter(serve.new_client(), [GCRA(2, 60)], refusal_cache=10)
    url, _ = serve(cached)
    with httpx.Client(base_url=url) as http:
        r.config_resetstat()
        codes = [http.get("/hello").status_code for _ in range(10)]
        refused = http.get("/hello")
    assert codes == [200, 200] + [429] * 8 and refused.status_code == 429
    assert int(refused.headers["retry-after"]) >= 1 and "ratelimit-policy" in refused.headers
    assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 3
    assert cached.stats()["refused_locally"] == 8
    # shadow: every request goes through, the refusals are counted
    shadow = AsyncRateLimiter(serve.new_client(), [GCRA(1, 60)], shadow=True, prefix="shadow:")
    url, _ = serve(shadow)
    with httpx.Client(base_url=url) as http:
        assert [http.get("/hello").status_code for _ in range(4)] == [200] * 4
    assert shadow.stats()["shadow_refused"] == 3
    # on_error="allow": a Redis nobody answers for lets requests through
    gone = serve.new_client(f"redis://127.0.0.1:{free_port()}", connect_timeout_ms=50)
    failing = AsyncRateLimiter(gone, [GCRA(1, 60)], on_error="allow")
    url, _ = serve(failing)
    with httpx.Client(base_url=url) as http:
        assert [http.get("/hello").status_code for _ in range(5)] == [200] * 5
    stats = failing.stats()
    assert stats["error_allowed"] == 5 and stats["errors"] == 0


def test_fields_on_every_response_and_429_with_retry_after(serve):
    url, endpoints = serve(list(RULES))
    fixed = '"fixed:3:3600000ms"'
    with httpx.Client(base_url=url) as http:
        for left in (2, 1, 0):
            response = http.get("/hello")
            assert response.status_code == 200 and response.text == "hello\n"
            state = check_fields(response.headers, RULES)
            assert state[fixed[1:-1]][0] == left
            assert all(header_counts(response.headers).get(name, 0) <= 1 for name in OURS)
            assert "retry-after" not in response.headers
        refused = http.get("/hello")
    assert refused.status_code == 429
    assert refused.text == "Too Many Requests\n" and refused.headers["content-type"].startswith("text/plain")
    state = check_fields(refused.headers, RULES)
    r, t = state[fixed[1:-1]]
    assert r == 0 and int(refused.headers["retry-after"]) == t >= 1
    assert all(header_counts(refused.headers).get(name, 0) <= 1 for name in OURS)
    assert endpoints.events == ["startup"]  # the lifespan went through


def test_routes_exemptions_and_key_function(serve):
    api = AsyncRateLimiter(serve.new_client(), FixedWindow(1, 3600))
    url, _ = serve([FixedWindow(2, 3600)], routes={"GET /free": None, "* /api/**": api},
                   key=lambda scope: dict(scope["headers"]).get(b"x-user"))
    with httpx.Client(base_url=url) as http:
        # no key: through, unlimited and without fields
        for _ in range(4):
            response = http.get("/hello")
            assert response.status_code == 200 and "ratelimit" not in response.headers
        user = {"x-user": "ann"}
        assert [http.get("/free", headers=user).status_code for _ in range(4)] == [200] * 4
        assert "ratelimit-policy" not in http.get("/free", headers=user).headers
        assert [http.post("/api/a/b", headers=user).status_code for _ in range(2)] == [200, 429]
        assert [http.get("/hello", headers=user).status_code for _ in range(3)] == [200, 200, 429]
        assert http.get("/hello", headers={"x-user": "bob"}).status_code == 200


def test_fields_the_app_set_are_not_duplicated(serve):
    url, _ = serve(list(RULES), legacy_headers=True)
    with httpx.Client(base_url=url) as http:
        response = http.get("/own")
    counts = header_counts(response.headers)
    assert response.headers["ratelimit-policy"] == '"app";q=1' and counts["ratelimit-policy"] == 1
    assert all(counts[name] == 1 for name in ("ratelimit", "x-ratelimit-limit", "x-ratelimit-remaining",
                                              "x-ratelimit-reset"))
    assert response.headers["x-ratelimit-limit"] == "3" and response.headers["x-ratelimit-remaining"] == "2"


def test_streamed_response_passes_as_it_comes(serve):
    url, endpoints = serve(list(RULES))
    with httpx.Client(base_url=url, timeout=10) as http, http.stream("GET", "/stream") as response:
        check_fields(response.headers, RULES)
        got = b""
        for chunk in response.iter_raw():
            got += chunk
            if got == b"first\n":
                endpoints.gate.set()
    assert got == b"first\nsecond\n"


async def custom(scope, decision):
    return JSONResponse({"detail": "slow down", "retry_after": decision.retry_after}, status_code=429)


@pytest.mark.parametrize("on_refused", [
    lambda scope, decision: JSONResponse({"detail": "slow down", "retry_after": decision.retry_after},
                                         status_code=429),
    custom,
], ids=["function", "coroutine"])
def test_on_refused_answers_with_the_apps_response(serve, on_refused):
    url, _ = serve([FixedWindow(1, 3600)], on_refused=on_refused)
    with httpx.Client(base_url=url) as http:
        http.get("/hello")
        refused = http.get("/hello")
    assert refused.status_code == 429 and refused.json()["detail"] == "slow down"
    check_fields(refused.headers, (FixedWindow(1, 3600),))
    assert int(refused.headers["retry-after"]) >= 1


def test_on_refused_returning_none_gets_the_plain_answer(serve):
    url, _ = serve([FixedWindow(1, 3600)], on_refused=lambda scope, decision: None)
    with httpx.Client(base_url=url) as http:
        http.get("/hello")
        assert http.get("/hello").text == "Too Many Requests\n"


def test_spoofed_forwarded_for_from_an_untrusted_peer_is_ignored(serve):
    url, _ = serve([FixedWindow(2, 3600)])
    with httpx.Client(base_url=url) as http:
        codes = [http.get("/hello", headers={"x-forwarded-for": f"203.0.113.{i}"}).status_code for i in range(3)]
        codes.append(http.get("/hello", headers={"forwarded": "for=198.51.100.1"}).status_code)
    assert codes == [200, 200, 429, 429]


def test_trusted_proxy_ipv6_clients_of_one_64_share_a_key(serve):
    url, _ = serve([FixedWindow(2, 3600)], trusted_proxies=["127.0.0.0/8", "::1"])

    def get(http, xff):
        return http.get("/hello", headers={"x-forwarded-for": xff}).status_code

    with httpx.Client(base_url=url) as http:
        assert [get(http, "2001:db8:1:2::1"), get(http, "203.0.113.9, 2001:db8:1:2:ffff:ee:dd:1"),
                get(http, "[2001:db8:1:2::99]:1234")] == [200, 200, 429]
        assert get(http, "2001:db8:1:3::1") == 200  # another /64
        assert [get(http, "203.0.113.7") for _ in range(3)] == [200, 200, 429]
        # a malformed field counts as the proxy itself: the peer's own key
        assert [get(http, "203.0.113.7, bogus") for _ in range(3)] == [200, 200, 429]


@pytest.mark.parametrize("forwarded_header, written, added", [
    # behind a proxy that writes X-Forwarded-For (the default), a client adds Forwarded
    (None, ("x-forwarded-for", "203.0.113.9"), ("forwarded", "for=198.51.100.{i}")),
    # and the other way round
    ("forwarded", ("forwarded", "for=203.0.113.9"), ("x-forwarded-for", "198.51.100.{i}")),
])
def test_only_the_forwarded_header_named_is_read(serve, forwarded_header, written, added):
    chosen = {} if forwarded_header is None else {"forwarded_header": forwarded_header}
    url, _ = serve([FixedWindow(2, 3600)], trusted_proxies=["127.0.0.0/8"], **chosen)
    with httpx.Client(base_url=url) as http:
        codes = [http.get("/hello", headers=[written, (added[0], added[1].format(i=i))]).status_code
                 for i in range(3)]
    assert codes == [200, 200, 429]


@pytest.mark.parametrize("rules", [
    [GCRA(100, 1)],
    [FixedWindow(100, 60), SlidingWindow(100, 60), TokenBucket(100, 60)],
], ids=["1 rule", "3 rules"])
def test_one_evalsha_per_request_whatever_the_number_of_rules(serve, r, rules):
    url, _ = serve(rules)
    with httpx.Client(base_url=url) as http:
        http.get("/hello")  # loads the script
        r.config_resetstat()
        responses = [http.get("/hello") for _ in range(7)]
    assert all(response.status_code == 200 for response in responses)
    for response in responses:
        check_fields(response.headers, tuple(rules))
    stats = r.info("commandstats")
    assert stats["cmdstat_evalsha"]["calls"] == 7
    # one script run per request, which reads the key's hash once
    assert stats["cmdstat_hmget"]["calls"] == 7


def test_non_http_scopes_pass_through_untouched(make_client, r):
    seen = []

    async def app(scope, receive, send):
        seen.append((scope, receive, send))

    limiter = AsyncRateLimiter(make_client(pool_size=1), FixedWindow(1, 60))
    middleware = RateLimitMiddleware(app, limiter)
    r.config_resetstat()
    for scope in ({"type": "websocket", "path": "/ws"}, {"type": "lifespan"}):
        receive, send = object(), object()
        asyncio.run(middleware(scope, receive, send))
        assert seen[-1][0] is scope and seen[-1][1] is receive and seen[-1][2] is send
    assert "cmdstat_evalsha" not in r.info("commandstats")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limiter": object()}, TypeError, "limiter must be a vorn.aio.AsyncRateLimiter or None, not object"),
    ({"routes": {"GET /x": 3}}, TypeError, "a route's limiter must be a vorn.aio.AsyncRateLimiter"),
    ({"key": "ip"}, TypeError, "key must be a function"),
    ({"on_refused": 429}, TypeError, "on_refused must be a function"),
    ({"trusted_proxies": "10.0.0.1"}, TypeError, "trusted_proxies must be a list"),
    ({"forwarded_header": "x-real-ip"}, ValueError, "forwarded_header must be 'x-forwarded-for' or 'forwarded'"),
    ({"routes": {"GET /items/{id}": None}}, ValueError, "write '\\*' for a path parameter"),
])
def test_bad_arguments_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        RateLimitMiddleware(lambda scope, receive, send: None, **kwargs)  # type: ignore[arg-type]


def test_a_start_message_sent_again_gets_fresh_fields(make_client, r):
    start = {"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]}

    async def app(scope, receive, send):
        await send(start)
        await send({"type": "http.response.body", "body": b""})

    sent = []

    async def send(message):
        sent.append(message)

    middleware = RateLimitMiddleware(app, AsyncRateLimiter(make_client(pool_size=1), FixedWindow(5, 3600)))
    scope = {"type": "http", "method": "GET", "path": "/", "client": ("192.0.2.1", 1), "headers": []}
    for _ in range(2):
        asyncio.run(middleware(scope, None, send))
    fields = [dict(message["headers"])[b"ratelimit"] for message in sent if message["type"] == start["type"]]
    assert [value.split(b";")[1] for value in fields] == [b"r=4", b"r=3"]
    assert start["headers"] == [(b"content-type", b"text/plain")]


# What the router routes to the login view beside "POST /login" (request
# line, header fields, uvicorn's root_path): each must be counted by the
# login view's limit.
TO_LOGIN = [
    ("POST /login%0A", "", ""),  # the route's regex ends in "$", which matches before a final newline
    ("POST /login", "/x", ""),  # uvicorn's root path: path is "/x/login", the app routes on "/login"
    ("POST /v1/login", "", "/v1"),  # mounted in a Starlette app at /v1
]


@pytest.mark.parametrize("line, root_path, mount", TO_LOGIN)
def test_what_the_router_sends_to_a_view_is_counted_by_its_route(serve, line, root_path, mount):
    strict = AsyncRateLimiter(serve.new_client(), FixedWindow(1, 3600), prefix="strict:")
    url, _ = serve([FixedWindow(1000, 3600)], root_path=root_path, mount=mount, routes={"POST /login": strict},
                   key=lambda scope: dict(scope["headers"]).get(b"x-test"))
    key = uuid.uuid4().hex
    status, fields, body = raw_request(url, line, {"X-Test": key})
    assert (status, body, fields.get("ratelimit-policy")) == (200, b"login\n", '"fixed:1:3600000ms";q=1;w=3600')
    assert raw_request(url, f"POST {mount}/login", {"X-Test": key})[0] == 429


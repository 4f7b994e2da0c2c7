"""vorn.fastapi over real HTTP: apps served by uvicorn, the RateLimit
dependency on routes and routers, httpx as the client."""

from __future__ import annotations

import contextlib

import httpx
import pytest
from fastapi import APIRouter, Depends, FastAPI, Request
from fastapi.responses import JSONResponse, PlainTextResponse
from pydantic import BaseModel
from web import check_fields, header_counts, uvicorn_serving

from vorn import GCRA, FixedWindow, RedisClient, parse_rules
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware
from vorn.fastapi import Limit, RateLimit, RateLimitExceeded
from vorn.testing import disabled

OURS = ["ratelimit-policy", "ratelimit", "retry-after", "x-ratelimit-limit", "x-ratelimit-remaining",
        "x-ratelimit-reset"]
RATES = "3/hour; 10/second"
RULES = parse_rules(RATES)


class Item(BaseModel):
    name: str


@pytest.fixture(params=["asyncio client", "blocking client"])
def clients(request, redis_server, r):
    """clients(url=...) -> a new client of the kind under test, closed after the test."""
    made = []

    def make(url: str = f"redis://{redis_server.host}:{redis_server.port}", **options):
        kind = AsyncRedisClient if request.param == "asyncio client" else RedisClient
        made.append(kind.from_url(url, **options))
        return made[-1]

    yield make
    for client in made:
        client.close()


@pytest.fixture
def serve():
    with contextlib.ExitStack() as stack:
        yield lambda app: stack.enter_context(uvicorn_serving(app))


def endpoints_app(limit: RateLimit) -> FastAPI:
    app = FastAPI()
    depends = [Depends(limit)]

    @app.get("/async", dependencies=depends)
    async def async_dict() -> dict[str, str]:
        return {"hello": "async"}

    @app.get("/sync", dependencies=depends)
    def sync_dict() -> dict[str, str]:
        return {"hello": "sync"}

    @app.get("/model", dependencies=depends, response_model=Item)
    def model() -> Item:
        return Item(name="model")

    @app.get("/response")
    async def own_response(limit: Limit = Depends(limit)) -> PlainTextResponse:
        return PlainTextResponse("own\n", headers=limit.headers)

    return app


@pytest.mark.parametrize("path, body", [
    ("/async", {"hello": "async"}), ("/sync", {"hello": "sync"}), ("/model", {"name": "model"}), ("/response", None),
])
def test_fields_whatever_the_endpoint_returns_then_429_with_retry_after(clients, serve, r, path, body):
    url = serve(endpoints_app(RateLimit(RATES, client=clients())))
    with httpx.Client(base_url=url) as http:
        http.get(path)  # loads the script
        r.config_resetstat()
        for left in (1, 0):
            response = http.get(path)
            assert response.status_code == 200
            assert response.json() == body if body else response.text == "own\n"
            assert check_fields(response.headers, RULES)["gcra:3:3600000ms:b3"][0] == left
            assert "retry-after" not in response.headers
            assert all(header_counts(response.headers).get(name, 0) <= 1 for name in OURS)
        refused = http.get(path)
    assert refused.status_code == 429 and refused.json() == {"detail": "Too Many Requests"}
    remaining, wait = check_fields(refused.headers, RULES)["gcra:3:3600000ms:b3"]
    # GCRA(3, 3600): the next request in a third of the hour, the whole burst back in the hour
    assert remaining == 0 and wait == 3600 and int(refused.headers["retry-after"]) == 1200
    # one script call per limited request, the refused one included
    assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 3


def test_a_router_counts_per_route_a_name_shares_and_nothing_is_charged_twice(clients, serve, r):
    client = clients()
    per_route = RateLimit("2/hour", client=client)
    shared = RateLimit("2/hour", client=client, name="shared")
    router = APIRouter(dependencies=[Depends(per_route)])

    @router.get("/a")
    async def a() -> str:
        return "a"

    # the router's RateLimit again, and another with the same rules and name
    @router.get("/b", dependencies=[Depends(per_route), Depends(RateLimit("2/hour", client=client, name="b"))])
    async def b() -> str:
        return "b"

    app = FastAPI()
    app.include_router(router)

    @app.get("/c", dependencies=[Depends(shared)])
    async def c() -> str:
        return "c"

    @app.get("/d", dependencies=[Depends(RateLimit("2/hour", client=client, name="shared"))])
    async def d() -> str:
        return "d"

    url = serve(app)
    with httpx.Client(base_url=url) as http:
        http.get("/c")  # loads the script
        r.config_resetstat()
        assert [http.get("/a").status_code for _ in range(3)] == [200, 200, 429]
        assert [http.get("/b").status_code for _ in range(3)] == [200, 200, 429]
        # /b's two RateLimits: the router's (per route) and its own, one call each
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 3 + 5
        assert [http.get(path).status_code for path in ("/d", "/c", "/d")] == [200, 429, 429]


def test_beside_the_middleware(clients, serve, r):
    client = clients()
    app = FastAPI()
    middleware_limiter = AsyncRateLimiter(client, "100/second")

    @app.get("/own", dependencies=[Depends(RateLimit("2/hour", client=client))])
    async def own() -> str:
        return "own"

    # the middleware's own limit, as a dependency on the same state: not charged again
    @app.get("/same", dependencies=[Depends(RateLimit("100/second", client=client, name=""))])
    async def same() -> str:
        return "same"

    app.add_middleware(RateLimitMiddleware, limiter=middleware_limiter)
    url = serve(app)
    with httpx.Client(base_url=url) as http:
        http.get("/own")
        r.config_resetstat()
        responses = [http.get("/own") for _ in range(2)]
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 4  # two limits, each charged once
        assert [response.status_code for response in responses] == [200, 429]
        # the route's own fields, once
        for response in responses:
            check_fields(response.headers, parse_rules("2/hour"))
            assert all(header_counts(response.headers).get(name, 0) <= 1 for name in OURS)
        r.config_resetstat()
        assert http.get("/same").status_code == 200
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 1


def test_an_exception_handler_reshapes_the_refusal(clients, serve):
    app = endpoints_app(RateLimit("1/hour", client=clients()))

    @app.exception_handler(RateLimitExceeded)
    async def slow_down(request: Request, exc: RateLimitExceeded) -> JSONResponse:
        return JSONResponse({"error": "slow down", "retry_after": exc.decision.retry_after}, status_code=429,
                            headers=exc.headers)

    url = serve(app)
    with httpx.Client(base_url=url) as http:
        http.get("/sync")
        refused = http.get("/sync")
    assert refused.status_code == 429 and refused.json()["error"] == "slow down"
    assert int(refused.headers["retry-after"]) >= 1
    check_fields(refused.headers, parse_rules("1/hour"))


@pytest.mark.parametrize("on_error, codes", [("allow", [200] * 4), ("deny", [429] * 4)])
def test_a_redis_that_is_down_follows_on_error(clients, serve, private_server, on_error, codes):
    gone = clients(f"redis://{private_server.host}:{private_server.port}", connect_timeout_ms=50)
    private_server.stop()
    url = serve(endpoints_app(RateLimit("1/hour", client=gone, on_error=on_error)))
    with httpx.Client(base_url=url) as http:
        responses = [http.get("/async") for _ in range(4)]
    assert [response.status_code for response in responses] == codes
    if on_error == "deny":
        assert responses[-1].headers["retry-after"] == "1"


def test_keys_forwarded_addresses_and_tiers(clients, serve):
    client = clients()
    plans = {"free": "1/hour", "pro": [GCRA(3, 3600)], "staff": None}
    app = FastAPI()

    @app.get("/ip", dependencies=[Depends(RateLimit("2/hour", client=client))])
    async def ip() -> str:
        return "ip"

    @app.get("/proxied", dependencies=[Depends(RateLimit("2/hour", client=client, trusted_proxies=["127.0.0.1"]))])
    async def proxied() -> str:
        return "proxied"

    tiered = RateLimit(lambda request: plans[request.headers.get("x-plan", "free")], client=client,
                       key="header:x-api-key", cost=lambda request: int(request.headers.get("x-cost", "1")))

    @app.get("/tiered", dependencies=[Depends(tiered)])
    async def tiers() -> str:
        return "tiered"

    url = serve(app)
    with httpx.Client(base_url=url) as http:
        def codes(path, n, **headers):
            return [http.get(path, headers=headers).status_code for _ in range(n)]

        # a spoofed X-Forwarded-For from an untrusted peer is ignored
        assert [http.get("/ip", headers={"x-forwarded-for": f"203.0.113.{i}"}).status_code
                for i in range(3)] == [200, 200, 429]
        # from a trusted proxy it names the client
        assert codes("/proxied", 3, **{"x-forwarded-for": "203.0.113.1"}) == [200, 200, 429]
        assert codes("/proxied", 1, **{"x-forwarded-for": "203.0.113.2"}) == [200]
        assert codes("/tiered", 2, **{"x-api-key": "k1"}) == [200, 429]
        assert codes("/tiered", 2, **{"x-api-key": "k2", "x-plan": "pro", "x-cost": "2"}) == [200, 429]
        staff = http.get("/tiered", headers={"x-api-key": "k1", "x-plan": "staff"})
        assert staff.status_code == 200 and "ratelimit-policy" not in staff.headers
        check_fields(http.get("/tiered", headers={"x-api-key": "k3", "x-plan": "pro"}).headers, (GCRA(3, 3600),))
    assert len(tiered._tiers._by_rules) == 2  # type: ignore[union-attr]


def test_disabled_keeps_the_fields(clients, serve):
    url = serve(endpoints_app(RateLimit("1/hour", client=clients())))
    with httpx.Client(base_url=url) as http, disabled():
        responses = [http.get("/async") for _ in range(3)]
    assert [response.status_code for response in responses] == [200] * 3
    for response in responses:
        assert check_fields(response.headers, parse_rules("1/hour"))["gcra:1:3600000ms:b1"][0] == 1


@pytest.mark.parametrize("kwargs, error, message", [
    ({"key": "ipaddress"}, ValueError, "unknown key 'ipaddress'"),
    ({"cost": -1}, ValueError, "cost must not be negative"),
    ({"name": 3}, TypeError, "name must be a str, not int"),
    ({"on_error": "ignore"}, ValueError, "on_error must be 'raise', 'allow' or 'deny'"),
    ({"kind": "leaky"}, ValueError, "kind must be one of"),
])
def test_bad_arguments_are_refused_at_set_up(make_client, kwargs, error, message):
    with pytest.raises(error, match=message):
        RateLimit("5/minute", client=make_client(pool_size=1), **kwargs)


def test_a_fixed_window_string(make_client):
    limit = RateLimit("5/minute", client=make_client(pool_size=1), kind="fixed")
    assert limit.limiter is not None and limit.limiter.rules == (FixedWindow(5, 60),)

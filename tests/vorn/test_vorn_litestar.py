"""vorn.asgi's middleware under Litestar, over real HTTP: uvicorn serving,
the middleware given to Litestar with DefineMiddleware, httpx as the
client."""

from __future__ import annotations

import contextlib

import httpx
import pytest
from litestar import Litestar, Response, get
from litestar.middleware import DefineMiddleware
from web import check_fields, header_counts, uvicorn_serving

from servers import free_port

from vorn import parse_rules
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware
from vorn.testing import disabled

RATES = "3/hour; 10/second"
RULES = parse_rules(RATES)
OURS = ["ratelimit-policy", "ratelimit", "retry-after"]


@get("/hello")
async def hello() -> dict[str, str]:
    return {"hello": "world"}


@get("/sync", sync_to_thread=True)
def sync() -> str:
    return "sync"


@get("/free")
async def free() -> Response[str]:
    return Response("free", headers={"x-own": "1"})


@pytest.fixture
def serve(redis_server, r):
    """serve(rules, **middleware kwargs) -> base URL of a Litestar app behind the middleware."""
    clients: list[AsyncRedisClient] = []
    with contextlib.ExitStack() as stack:
        def start(rules, url=f"redis://{redis_server.host}:{redis_server.port}", limiter_options=None, **kwargs):
            clients.append(AsyncRedisClient.from_url(url, connect_timeout_ms=50))
            limiter = AsyncRateLimiter(clients[-1], rules, **(limiter_options or {}))
            app = Litestar(route_handlers=[hello, sync, free],
                           middleware=[DefineMiddleware(RateLimitMiddleware, limiter=limiter, **kwargs)])
            return stack.enter_context(uvicorn_serving(app))
        yield start
    for client in clients:
        client.close()


@pytest.mark.parametrize("path", ["/hello", "/sync"])
def test_fields_429_and_one_script_call_per_request(serve, r, path):
    url = serve(RATES, routes={"GET /free": None})
    with httpx.Client(base_url=url) as http:
        http.get(path)
        r.config_resetstat()
        responses = [http.get(path) for _ in range(3)]
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] == 3
        free_answer = http.get("/free")
    assert [response.status_code for response in responses] == [200, 200, 429]
    for left, response in zip((1, 0), responses):
        assert check_fields(response.headers, RULES)["gcra:3:3600000ms:b3"][0] == left
    refused = responses[-1]
    remaining, wait = check_fields(refused.headers, RULES)["gcra:3:3600000ms:b3"]
    # GCRA(3, 3600): the next request in a third of the hour, the whole burst back in the hour
    assert remaining == 0 and wait == 3600 and int(refused.headers["retry-after"]) == 1200
    assert refused.text == "Too Many Requests\n"
    assert all(header_counts(response.headers).get(name, 0) <= 1 for response in responses for name in OURS)
    assert free_answer.status_code == 200 and "ratelimit-policy" not in free_answer.headers
    assert free_answer.headers["x-own"] == "1"


def test_spoofed_forwarded_for_is_ignored_and_a_trusted_proxys_is_read(serve):
    untrusted = serve("2/hour")
    trusted = serve("2/hour", trusted_proxies=["127.0.0.1"], limiter_options={"prefix": "trusted:"})
    with httpx.Client() as http:
        assert [http.get(untrusted + "/hello", headers={"x-forwarded-for": f"203.0.113.{i}"}).status_code
                for i in range(3)] == [200, 200, 429]
        assert [http.get(trusted + "/hello", headers={"x-forwarded-for": f"203.0.113.{i}"}).status_code
                for i in range(3)] == [200, 200, 200]


@pytest.mark.parametrize("on_error, code", [("allow", 200), ("deny", 429)])
def test_a_redis_that_is_down_follows_on_error(serve, on_error, code):
    url = serve("1/hour", url=f"redis://127.0.0.1:{free_port()}", limiter_options={"on_error": on_error})
    with httpx.Client(base_url=url) as http:
        assert [http.get("/hello").status_code for _ in range(4)] == [code] * 4


def test_disabled(serve):
    url = serve("1/hour")
    with httpx.Client(base_url=url) as http, disabled():
        responses = [http.get("/hello") for _ in range(3)]
    assert [response.status_code for response in responses] == [200] * 3
    assert all("ratelimit" in response.headers for response in responses)

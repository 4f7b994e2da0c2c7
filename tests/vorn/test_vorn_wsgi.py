"""vorn.wsgi: gunicorn with forked sync workers serving a Flask app through
the middleware, sharing one limit; and the middleware on its own."""

from __future__ import annotations

import os
import subprocess
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
from route_apps import LOGIN_BODY, STRICT
from web import check_fields, header_counts, raw_request

from vorn import FixedWindow, GCRA, RateLimiter
from vorn.wsgi import RateLimitMiddleware

from servers import free_port
from vorn._resp import Endpoint, wait_listening

LIMIT = 25
RULES = (FixedWindow(LIMIT, 3600), FixedWindow(10_000, 86_400))


@pytest.fixture
def gunicorn(redis_server, r):
    port = free_port()
    env = dict(os.environ, VORN_TEST_REDIS=f"redis://{redis_server.host}:{redis_server.port}",
               VORN_TEST_LIMIT=str(LIMIT))
    # --preload: the app and its client are made before the fork, as a
    # service with a shared setup does
    server = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "--workers", "3", "--worker-class", "sync", "--preload",
         "--bind", f"127.0.0.1:{port}", "--chdir", str(Path(__file__).parent), "--log-level", "warning",
         "flask_app:app"], env=env)
    try:
        wait_listening(Endpoint("127.0.0.1", port), timeout=30)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(30)


def test_forked_workers_share_the_limit_exactly(gunicorn):
    # a burst well inside one hour's window (wait out a boundary that is near)
    left = 3600 - time.time() % 3600
    if left < 30:
        time.sleep(left + 1)
    with httpx.Client(base_url=gunicorn, timeout=30) as http:
        with ThreadPoolExecutor(8) as pool:
            responses = list(pool.map(lambda _: http.get("/hello"), range(4 * LIMIT)))
        streamed = http.get("/stream")
    admitted = [response for response in responses if response.status_code == 200]
    refused = [response for response in responses if response.status_code == 429]
    assert len(admitted) == LIMIT and len(refused) == 3 * LIMIT
    workers = {response.text.split()[-1] for response in responses}
    assert len(workers) >= 2, workers
    remaining = sorted(check_fields(response.headers, RULES)["fixed:25:3600000ms"][0] for response in admitted)
    assert remaining == list(range(LIMIT))  # each admission saw its own count
    for response in refused:
        assert check_fields(response.headers, RULES)["fixed:25:3600000ms"][0] == 0
        assert 1 <= int(response.headers["retry-after"]) <= 3600
        assert response.headers["x-ratelimit-limit"] == str(LIMIT) and response.headers["x-ratelimit-remaining"] == "0"
        assert all(count == 1 for count in header_counts(response.headers).values())
    # a streamed body is passed on; refused here, with the fields
    assert streamed.status_code == 429 and streamed.text.startswith("refused by")


def call(app, environ):
    """Runs a WSGI app; (status, headers, body)."""
    got = {}

    def start_response(status, headers, exc_info=None):
        got["status"], got["headers"] = status, headers
        return lambda data: None

    body = b"".join(app(environ, start_response))
    return got["status"], got["headers"], body


def environ(path="/x", method="GET", **extra):
    return {"REQUEST_METHOD": method, "PATH_INFO": path, "SCRIPT_NAME": "", "REMOTE_ADDR": "192.0.2.1", **extra}


def test_middleware_alone_fields_routes_keys_and_streaming(make_client, r):
    limiter = RateLimiter(make_client(pool_size=1), [FixedWindow(2, 3600), GCRA(5, 1)])

    def app(environ, start_response):
        start_response("200 OK", [("Content-Type", "text/plain"), ("ratelimit", "app's own")])
        yield b"a"
        yield b"b"

    middleware = RateLimitMiddleware(app, limiter, routes={"GET /free/**": None, "GET /caf\u00e9": None},
                                     trusted_proxies=["192.0.2.0/24"])
    status, headers, body = call(middleware, environ())
    assert status == "200 OK" and body == b"ab"
    assert [value for name, value in headers if name.lower() == "ratelimit"] == ["app's own"]
    assert len([name for name, _ in headers if name == "RateLimit-Policy"]) == 1
    assert call(middleware, environ("/free/x/y"))[1] == [("Content-Type", "text/plain"), ("ratelimit", "app's own")]
    # PATH_INFO carries UTF-8 bytes as latin-1 text
    assert len(call(middleware, environ("/caf\u00e9".encode().decode("latin-1")))[1]) == 2
    # behind the trusted proxy, each forwarded client has its own count
    for client in ("203.0.113.1", "203.0.113.2"):
        codes = [call(middleware, environ(HTTP_X_FORWARDED_FOR=client))[0] for _ in range(3)]
        assert codes == ["200 OK", "200 OK", "429 Too Many Requests"]
    assert call(middleware, environ())[0] == "200 OK"  # the proxy's own second request
    status, headers, body = call(middleware, environ())
    assert status == "429 Too Many Requests" and body == b"Too Many Requests\n"
    assert dict(headers)["Content-Length"] == str(len(body)) and int(dict(headers)["Retry-After"]) >= 1


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limiter": object()}, TypeError, "limiter must be a vorn.RateLimiter or None, not object"),
    ({"routes": {"GET /x": 3}}, TypeError, "a route's limiter must be a vorn.RateLimiter"),
    ({"routes": {"x": None}}, ValueError, "a route is 'METHOD /path/pattern'"),
    ({"key": "ip"}, TypeError, "key must be a function"),
    ({"on_refused": 429}, TypeError, "on_refused must be a function"),
    ({"ipv6_prefix": 200}, ValueError, "ipv6_prefix must lie in"),
])
def test_bad_arguments_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        RateLimitMiddleware(lambda environ, start_response: [], **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def route_app(request, redis_server, r):
    """(server, framework, base URL): an app of route_apps served by gunicorn
    (a sync worker) or Werkzeug's development server, in a process of its
    own."""
    server, framework = request.param
    port = free_port()
    here = Path(__file__).parent
    if server == "gunicorn":
        command = [sys.executable, "-m", "gunicorn", "--workers", "1", "--bind", f"127.0.0.1:{port}",
                   "--chdir", str(here), "--log-level", "warning", f"route_apps:{framework}_app()"]
    else:
        command = [sys.executable, str(here / "route_apps.py"), framework, str(port)]
    process = subprocess.Popen(command, env=dict(os.environ, VORN_TEST_REDIS=f"redis://{redis_server.host}:"
                                                                             f"{redis_server.port}"))
    try:
        wait_listening(Endpoint("127.0.0.1", port), timeout=30)
        yield server, framework, f"http://127.0.0.1:{port}"
    finally:
        process.terminate()
        process.wait(30)


# What a router routes to the login view beside "POST /login": (server,
# framework), request line, header fields. Each must be counted by the login
# view's limit.
TO_LOGIN = [
    # Werkzeug's router strips leading slashes (its own server sends "//login"
    # as "/login" already)
    (("gunicorn", "flask"), "POST //login", {}),
    # both upper-case the method (gunicorn refuses a lower-case one)
    (("werkzeug", "flask"), "post /login", {}),
    (("werkzeug", "django"), "post /login", {}),
    # gunicorn takes the mount point from a forwarder's field: PATH_INFO is "/login"
    (("gunicorn", "flask"), "POST /x/login", {"SCRIPT_NAME": "/x"}),
    (("gunicorn", "django"), "POST /x/login", {"SCRIPT_NAME": "/x"}),
]


@pytest.mark.parametrize("route_app, line, headers", TO_LOGIN, indirect=["route_app"],
                         ids=[f"{'-'.join(app)}: {line}" for app, line, _ in TO_LOGIN])
def test_what_the_router_sends_to_a_view_is_counted_by_its_route(route_app, line, headers):
    _, _, url = route_app
    policy = f'"{STRICT.figures}";q=1;w=3600'
    key = uuid.uuid4().hex
    status, fields, body = raw_request(url, line, {"X-Test": key, **headers})
    # the router sent it to the login view, and the login view's limit counted it
    assert (status, LOGIN_BODY.encode() in body, fields.get("ratelimit-policy")) == (200, True, policy)
    assert raw_request(url, "POST /login", {"X-Test": key})[0] == 429

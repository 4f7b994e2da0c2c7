"""vorn.flask: the extension in a small app (flask_ext_app.py) under
Flask's test client and under gunicorn with forked workers."""

from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
from flask import Flask
from flask_ext_app import create_app
from web import check_fields, codes, wait_for_workers

from servers import free_port
from vorn import GCRA
from vorn._resp import Endpoint, wait_listening
from vorn.flask import Limiter

HERE = Path(__file__).parent
DEFAULT = GCRA(1000, 3600)


@pytest.fixture
def http(url):
    return create_app(url).test_client()


@pytest.mark.parametrize("requests, expected, rules", [
    # failed logins are charged: five, then refused
    ([("post", "/login", {"data": {"password": "wrong"}})] * 7, [401] * 5 + [429] * 2, (GCRA(5, 60),)),
    # successful ones are given back
    ([("post", "/login", {"data": {"password": "right"}})] * 7, [200] * 7, (GCRA(5, 60),)),
    # a cost from the request
    ([("get", "/search?pages=2", {})] * 2 + [("get", "/search", {})] * 2, [200, 429, 200, 429],
     (GCRA(3, 60),)),
    # a limit two views share
    ([("get", "/shared/a", {}), ("get", "/shared/b", {})] * 2, [200, 200, 200, 429], (GCRA(3, 60),)),
    # a blueprint's limit
    ([("get", "/api/item", {})] * 3, [200, 200, 429], (GCRA(2, 60),)),
    # only POST counts; an admin goes uncounted
    ([("get", "/mine", {})] * 4 + [("post", "/mine", {"headers": {"X-Admin": "yes"}})] * 4
     + [("post", "/mine", {})] * 4, [200] * 11 + [429], (GCRA(3, 60),)),
    # without limits of its own, a view has the default ones
    ([("get", "/hello", {})] * 3, [200] * 3, (DEFAULT,)),
], ids=["failed-logins", "good-logins", "cost", "scope", "blueprint", "methods-exempt-when", "default"])
def test_limits_on_views(http, requests, expected, rules):
    responses = [getattr(http, method)(path, **kwargs) for method, path, kwargs in requests]
    assert codes(responses) == expected
    for response, (method, path, kwargs) in zip(responses, requests):
        if path == "/mine" and (method == "get" or kwargs):
            assert "RateLimit" not in response.headers
            continue
        check_fields(response.headers, rules)
        if response.status_code == 429:
            # the app's own 429 handler shaped the answer; the fields are there
            assert response.json == {"error": "slow down"} and 1 <= int(response.headers["Retry-After"]) <= 60


def test_an_exempt_view_has_no_limits(http):
    responses = [http.get("/free") for _ in range(3)]
    assert codes(responses) == [200] * 3 and all("RateLimit-Policy" not in r.headers for r in responses)


def test_a_spoofed_forwarded_address_is_ignored_from_an_untrusted_peer(url):
    http = create_app(url).test_client()
    responses = [http.get("/api/item", headers={"X-Forwarded-For": f"203.0.113.{i}"}) for i in range(3)]
    assert codes(responses) == [200, 200, 429]
    # behind a trusted proxy, each forwarded client counts apart
    http = create_app(url, trusted_proxies=["127.0.0.0/8"]).test_client()
    responses = [http.get("/shared/a", headers={"X-Forwarded-For": f"203.0.113.{i}"}) for i in range(5)]
    assert codes(responses) == [200] * 5


@pytest.mark.parametrize("policy, expected", [("allow", 200), ("deny", 429)])
def test_a_redis_that_is_down_meets_the_failure_policy(policy, expected):
    http = create_app(f"redis://127.0.0.1:{free_port()}/0", on_error=policy).test_client()
    for path in ("/hello", "/api/item"):
        response = http.get(path)
        assert response.status_code == expected
        if expected == 429:
            assert response.headers["Retry-After"] == "1"
    # a login refused by the policy is not given back; one admitted by it has nothing to give back
    assert http.post("/login", data={"password": "right"}).status_code == (200 if policy == "allow" else 429)


@pytest.mark.parametrize("make, error, message", [
    (lambda: Limiter(Flask("x")), ValueError, "needs a client, or a redis:// URL in the app's VORN_URL"),
    (lambda: Limiter(key="cookie"), ValueError, "unknown key .cookie."),
    (lambda: Limiter().limit("5 a minute"), ValueError, "rate string '5 a minute'"),
    (lambda: Limiter().limit("5/m", cost=-1), ValueError, "cost must not be negative"),
    (lambda: Limiter().limit("5/m", methods="POST"), TypeError, "methods must be a list"),
    (lambda: Limiter().limit("5/m", deduct_when=401), TypeError, "deduct_when must be a function"),
])
def test_bad_arguments_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


WORKERS = 4


def serve(url, on_error="raise"):
    """gunicorn with forked workers serving the app; its base URL."""
    port = free_port()
    env = dict(os.environ, VORN_URL=url, VORN_ON_ERROR=on_error)
    return port, subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "--workers", str(WORKERS), "--worker-class", "sync", "--bind",
         f"127.0.0.1:{port}", "--chdir", str(HERE), "--log-level", "warning", "flask_ext_app:create_app()"],
        env=env)


@pytest.fixture
def gunicorn(redis_server, r):
    started = []

    def start(url=f"redis://{redis_server.host}:{redis_server.port}/0", on_error="raise"):
        port, server = serve(url, on_error)
        started.append(server)
        wait_listening(Endpoint("127.0.0.1", port), timeout=30)
        if on_error == "raise":  # a server whose Redis is down answers each request the same
            wait_for_workers(f"http://127.0.0.1:{port}", "/hello", WORKERS)
        return f"http://127.0.0.1:{port}"

    yield start
    for server in started:
        server.terminate()
        server.wait(30)


def test_over_http_under_forked_workers(gunicorn, r):
    with httpx.Client(base_url=gunicorn(), timeout=30) as http:
        http.get("/hello")  # the script is loaded
        before = r.info("commandstats")["cmdstat_evalsha"]["calls"]
        with ThreadPoolExecutor(8) as pool:
            hellos = list(pool.map(lambda _: http.get("/hello"), range(30)))
        # one script call per limited request
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] - before == 30
        # 50 failing logins at once: exactly the limit reaches the view,
        # whatever address each claims to come from
        with ThreadPoolExecutor(50) as pool:
            logins = list(pool.map(lambda i: http.post("/login", data={"password": "wrong"},
                                                       headers={"X-Forwarded-For": f"203.0.113.{i}"}), range(50)))
        after = http.post("/login", data={"password": "right"})
    assert codes(hellos) == [200] * 30 and len({response.text.split()[-1] for response in hellos}) >= 2
    for response in hellos:
        check_fields(response.headers, (DEFAULT,))
    assert sorted(codes(logins)) == [401] * 5 + [429] * 45
    assert after.status_code == 429
    for response in logins:
        check_fields(response.headers, (GCRA(5, 60),))
        if response.status_code == 429:
            assert 1 <= int(response.headers["retry-after"]) <= 60


@pytest.mark.parametrize("policy, expected", [("allow", 200), ("deny", 429)])
def test_over_http_a_redis_that_is_down_meets_the_failure_policy(gunicorn, policy, expected):
    base = gunicorn(f"redis://127.0.0.1:{free_port()}/0", policy)
    with httpx.Client(base_url=base, timeout=30) as http:
        responses = [http.get("/hello") for _ in range(4)]
    assert codes(responses) == [expected] * 4
    if expected == 429:
        assert all(response.headers["retry-after"] == "1" for response in responses)


def test_disabled_enforcement_still_gives_the_fields(http):
    from vorn.testing import disabled

    with disabled():
        responses = [http.get("/api/item") for _ in range(4)]
    assert codes(responses) == [200] * 4
    assert [check_fields(r.headers, (GCRA(2, 60),))["gcra:2:60000ms:b2"][0] for r in responses] == [2] * 4
    assert codes(http.get("/api/item") for _ in range(3)) == [200, 200, 429]

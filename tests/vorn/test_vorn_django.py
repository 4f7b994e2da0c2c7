"""vorn.django: the decorator and the middleware in a small Django project
(tests/vorn/djsite), under Django's test client, under gunicorn with forked
workers (WSGI) and under uvicorn (ASGI)."""

from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import django
import httpx
import pytest
from web import check_fields, codes, wait_for_workers

from vorn import GCRA

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "djsite.settings")
django.setup()

from django.test import Client, override_settings  # noqa: E402

from servers import free_port  # noqa: E402
from vorn._resp import Endpoint, wait_listening  # noqa: E402
from vorn.django import ratelimit  # noqa: E402

HERE = Path(__file__).parent
VIEW = GCRA(3, 60)
DEFAULT = GCRA(1000, 3600)


@pytest.fixture
def site(url):
    with override_settings(VORN={"URL": url, "DEFAULT_LIMITS": "1000/hour"}):
        yield Client()


@pytest.mark.parametrize("method, path", [("post", "/login"), ("get", "/async"), ("get", "/class"),
                                          ("get", "/async-class"), ("get", "/key/ip")])
def test_decorated_views_refuse_past_their_limit_with_429_and_the_fields(site, method, path):
    responses = [getattr(site, method)(path) for _ in range(5)]
    assert codes(responses) == [200, 200, 200, 429, 429]
    for response in responses:
        # the view's limit, then the middleware's default
        check_fields(response.headers, (VIEW, DEFAULT))
    assert 1 <= int(responses[-1].headers["Retry-After"]) <= 60
    assert [check_fields(response.headers, (VIEW, DEFAULT))["gcra:3:60000ms:b3"][0] for response in responses] == \
        [2, 1, 0, 0, 0]


def test_methods_groups_and_block_false(site):
    # GET on a POST-only limit: only the default counts
    assert codes(site.get("/login") for _ in range(5)) == [200] * 5
    # two views of one group share a count
    assert codes([site.get("/shared/a"), site.get("/shared/b"), site.get("/shared/a"), site.get("/shared/b")]) == \
        [200, 200, 200, 429]
    # class-based views count apart, though method_decorator decorates
    # the dispatch they inherit
    assert codes([site.get("/class") for _ in range(4)] + [site.get("/async-class")]) == [200] * 3 + [429, 200]
    # block=False: the view runs and knows
    assert [site.get("/soft").json()["limited"] for _ in range(4)] == [False, False, False, True]


@pytest.mark.parametrize("path, one, other", [
    ("/key/ip", {"REMOTE_ADDR": "192.0.2.1"}, {"REMOTE_ADDR": "192.0.2.2"}),
    ("/key/user", {"HTTP_X_TEST_USER": "ann"}, {"HTTP_X_TEST_USER": "bob"}),
    ("/key/user_or_ip", {"HTTP_X_TEST_USER": "ann"}, {}),
    ("/key/header", {"HTTP_X_API_KEY": "k1"}, {"HTTP_X_API_KEY": "k2"}),
    ("/key/get?who=ann", {}, {"QUERY_STRING": "who=bob"}),
    ("/key/callable", {"HTTP_X_TENANT": "t1"}, {"HTTP_X_TENANT": "t2"}),
])
def test_each_key_form_counts_each_caller_apart(site, path, one, other):
    assert codes(site.get(path, **one) for _ in range(4)) == [200, 200, 200, 429]
    other_path = path.partition("?")[0] if "QUERY_STRING" in other else path
    assert site.get(other_path, **other).status_code == 200


def test_post_key_and_an_unlimited_caller(site):
    assert codes(site.post("/key/post", {"who": "ann"}) for _ in range(4)) == [200, 200, 200, 429]
    assert site.post("/key/post", {"who": "bob"}).status_code == 200
    # the callable's None: not limited by the view
    assert codes(site.get("/key/callable") for _ in range(5)) == [200] * 5


def test_a_spoofed_forwarded_address_is_ignored_from_an_untrusted_peer(site, url):
    responses = [site.get("/key/ip", HTTP_X_FORWARDED_FOR=f"203.0.113.{i}") for i in range(4)]
    assert codes(responses) == [200, 200, 200, 429]
    # behind a trusted proxy, each forwarded client counts apart
    with override_settings(VORN={"URL": url, "TRUSTED_PROXIES": ["127.0.0.0/8"]}):
        assert codes(Client().get("/class", HTTP_X_FORWARDED_FOR=f"203.0.113.{i}") for i in range(5)) == [200] * 5


@pytest.mark.parametrize("policy, expected", [("allow", 200), ("deny", 429)])
def test_a_redis_that_is_down_meets_the_failure_policy(policy, expected):
    with override_settings(VORN={"URL": f"redis://127.0.0.1:{free_port()}/0", "ON_ERROR": policy,
                                 "DEFAULT_LIMITS": "1000/hour"}):
        site = Client()
        for path in ("/hello", "/class"):
            response = site.get(path)
            assert response.status_code == expected
            if expected == 429:
                assert response.headers["Retry-After"] == "1"


@pytest.mark.parametrize("make, error, message", [
    (lambda: ratelimit(rate="5 a minute"), ValueError, "rate string '5 a minute'"),
    (lambda: ratelimit(rate="5/m", key="cookie:x"), ValueError, "unknown key .cookie:x.: expected one of"),
    (lambda: ratelimit(rate="5/m", key="get:"), ValueError, "key .get:. needs the parameter"),
    (lambda: ratelimit(rate="5/m", key=3), TypeError, "key must be a function of the request"),  # type: ignore[arg-type]
    (lambda: ratelimit(rate="5/m", block="no"), TypeError, "block must be True or False"),  # type: ignore[arg-type]
])
def test_bad_arguments_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.fixture(params=["gunicorn", "uvicorn"])
def served(request, redis_server, r):
    yield from serving(request.param, f"redis://{redis_server.host}:{redis_server.port}/0")


def serving(kind, url, on_error="raise"):
    port = free_port()
    env = dict(os.environ, VORN_TEST_REDIS=url, VORN_TEST_ON_ERROR=on_error,
               DJANGO_SETTINGS_MODULE="djsite.settings",
               PYTHONPATH=os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    if kind == "gunicorn":
        command = ["-m", "gunicorn", "--workers", "3", "--worker-class", "sync", "--bind", f"127.0.0.1:{port}",
                   "--log-level", "warning", "djsite.wsgi:application"]
    else:
        command = ["-m", "uvicorn", "--port", str(port), "--log-level", "warning", "--no-proxy-headers",
                   "djsite.asgi:application"]
    server = subprocess.Popen([sys.executable, *command], env=env, cwd=HERE)
    try:
        wait_listening(Endpoint("127.0.0.1", port), timeout=30)
        if kind == "gunicorn" and on_error == "raise":
            wait_for_workers(f"http://127.0.0.1:{port}", "/hello", 3)
        yield kind, f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(30)


def test_over_http_forked_workers_and_asgi_share_each_limit(served, r):
    kind, base = served
    with httpx.Client(base_url=base, timeout=30) as http:
        http.get("/hello")  # the script is loaded
        before = r.info("commandstats")["cmdstat_evalsha"]["calls"]
        with ThreadPoolExecutor(8) as pool:
            hellos = list(pool.map(lambda _: http.get("/hello"), range(60)))
        # one script call per request the middleware limits
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] - before == 60
        with ThreadPoolExecutor(8) as pool:
            logins = list(pool.map(lambda i: http.post("/login", headers={"X-Forwarded-For": f"203.0.113.{i}"}),
                                   range(12)))
            asyncs = list(pool.map(lambda _: http.get("/async"), range(6)))
            async_classes = list(pool.map(lambda _: http.get("/async-class"), range(6)))
    assert codes(hellos) == [200] * 60
    for response in hellos:
        check_fields(response.headers, (DEFAULT,))
    if kind == "gunicorn":
        assert len({response.text.split()[-1] for response in hellos}) >= 2  # several workers answered
    # the spoofed addresses share the peer's count, across workers
    assert sorted(codes(logins)) == [200] * 3 + [429] * 9
    assert sorted(codes(asyncs)) == sorted(codes(async_classes)) == [200] * 3 + [429] * 3
    for response in logins + asyncs + async_classes:
        check_fields(response.headers, (VIEW, DEFAULT))
        if response.status_code == 429:
            assert 1 <= int(response.headers["retry-after"]) <= 60


@pytest.mark.parametrize("kind, policy, expected", [("gunicorn", "allow", 200), ("uvicorn", "deny", 429)])
def test_over_http_a_redis_that_is_down_meets_the_failure_policy(kind, policy, expected):
    for _, base in serving(kind, f"redis://127.0.0.1:{free_port()}/0", policy):
        with httpx.Client(base_url=base, timeout=30) as http:
            responses = [http.get(path) for path in ("/hello", "/async", "/hello", "/class")]
        assert codes(responses) == [expected] * 4
        if expected == 429:
            assert all(response.headers["retry-after"] == "1" for response in responses)

"""Every code sample of the site (docs/examples/, shown with literalinclude)
run against the tests' own servers, so that no sample drifts from the code."""

from __future__ import annotations

import asyncio
import contextlib
import re
import subprocess
import sys
import threading
import types
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from wsgiref.simple_server import WSGIRequestHandler, make_server

import httpx
import pytest
from web import check_fields, uvicorn_serving

from vorn import GCRA, FixedWindow, parse_rules

ROOT = Path(__file__).parents[2]
EXAMPLES = ROOT / "docs" / "examples"
LOCAL = "redis://localhost:6379"


def load(name: str, **replace: str) -> dict[str, object]:
    """Runs docs/examples/NAME as a module after the replacements (each
    must be found), and gives its namespace."""
    path = EXAMPLES / name
    source = path.read_text(encoding="utf-8")
    for old, new in replace.items():
        assert old in source, (name, old)
        source = source.replace(old, new)
    # a module in sys.modules, as when imported: Django imports its URLconf by name
    module = types.ModuleType(f"docs_{path.stem}")
    module.__file__ = str(path)
    sys.modules[module.__name__] = module
    exec(compile(source, str(path), "exec"), module.__dict__)
    return module.__dict__


def test_every_example_is_shown_on_a_page_and_tested_here():
    pages = "".join(p.read_text(encoding="utf-8") for p in (ROOT / "docs").rglob("*.md"))
    shown = set(re.findall(r"literalinclude\}\s+(?:\.\./)*examples/(\S+)", pages))
    files = {p.name for p in EXAMPLES.glob("*.py")}
    assert shown == files
    here = Path(__file__).read_text(encoding="utf-8")
    assert {name for name in files if f'"{name}"' not in here} == set()


@pytest.fixture
def url(redis_server, r) -> str:
    # without a database: it replaces the examples' server URL, which some
    # follow with a database of their own
    return f"redis://{redis_server.host}:{redis_server.port}"


@pytest.fixture
def closing() -> Iterator[list[object]]:
    """Clients the test's examples made, closed after it."""
    made: list[object] = []
    yield made
    for client in made:
        close = getattr(client, "close")
        close()


def hammer(base: str, path: str = "/hello", **kwargs: object) -> list[httpx.Response]:
    """Requests until the first refusal (at most 100)."""
    with httpx.Client(base_url=base) as http:
        responses = [http.get(path, **kwargs)]  # type: ignore[arg-type]
        while responses[-1].status_code != 429 and len(responses) < 100:
            responses.append(http.get(path, **kwargs))  # type: ignore[arg-type]
    return responses


def limited(base: str, rules: object, path: str = "/hello") -> list[httpx.Response]:
    """Requests until the first refusal, which comes after the burst of 10
    with Retry-After 1; every response's fields checked against `rules`."""
    responses = hammer(base, path)
    assert responses[-1].status_code == 429 and int(responses[-1].headers["retry-after"]) == 1
    assert len(responses) >= 11
    for response in responses:
        check_fields(response.headers, rules)  # type: ignore[arg-type]
    return responses


class Quiet(WSGIRequestHandler):
    def log_message(self, *args: object) -> None:
        pass


def wsgi_serving(app: object) -> tuple[str, object]:
    server = make_server("127.0.0.1", 0, app, handler_class=Quiet)  # type: ignore[arg-type]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}", server


def stop(server: object) -> None:
    server.shutdown()  # type: ignore[attr-defined]
    server.server_close()  # type: ignore[attr-defined]


def test_first_limiter(url, closing, capsys):
    ns = load("first_limiter.py", **{LOCAL: url})
    closing.append(ns["client"])
    assert capsys.readouterr().out == "admitted, 99 left\n"


@pytest.mark.parametrize("name", ["fastapi_app.py", "starlette_app.py", "proxy.py"])
def test_asgi_apps(name, url, r, closing):
    ns = load(name, **{LOCAL: url})
    closing.append(ns["client"])
    with uvicorn_serving(ns["app"]) as base:
        responses = hammer(base)
        assert responses[0].status_code == 200 and responses[0].json() == {"hello": "world"}
        assert 11 <= len(responses) <= 13 and int(responses[-1].headers["retry-after"]) == 1
        if name == "starlette_app.py":
            assert responses[-1].json()["error"] == "too many requests"
            assert all(httpx.get(f"{base}/static/logo.svg").status_code == 200 for _ in range(20))
            logins = [httpx.post(f"{base}/login").status_code for _ in range(6)]
            assert logins == [200] * 5 + [429]
        if name == "fastapi_app.py":
            for response in responses:
                check_fields(response.headers, (GCRA(10, 1), FixedWindow(1000, 3600)))
        if name == "proxy.py":
            # the peer (127.0.0.1) is a trusted proxy: each forwarded client has its own key
            other = hammer(base, headers={"X-Forwarded-For": "198.51.100.9"})
            assert len(other) >= 11
            # the field the proxies do not write is never read: no key of its own from it
            keys = set(r.keys())
            assert len(keys) == 2
            httpx.get(f"{base}/hello", headers={"Forwarded": "for=198.51.100.10"})
            assert set(r.keys()) == keys


# Serves a Django example's `application` on a free port and prints the port:
# Django's settings are made once per process, so each example has its own.
SERVE_DJANGO = """
import importlib, sys
from wsgiref.simple_server import WSGIRequestHandler, make_server

class Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass

sys.path.insert(0, sys.argv[1])
server = make_server("127.0.0.1", 0, importlib.import_module(sys.argv[2]).application, handler_class=Quiet)
print(server.server_port, flush=True)
server.serve_forever()
"""


@contextmanager
def django_serving(name: str, tmp_path: Path, **replace: str) -> Iterator[str]:
    """docs/examples/NAME (a one-file Django project) after the replacements,
    served over HTTP by a process of its own; gives its base URL."""
    pytest.importorskip("django")
    source = (EXAMPLES / name).read_text(encoding="utf-8")
    for old, new in replace.items():
        assert old in source, (name, old)
        source = source.replace(old, new)
    (tmp_path / name).write_text(source, encoding="utf-8")
    process = subprocess.Popen([sys.executable, "-c", SERVE_DJANGO, str(tmp_path), Path(name).stem],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = process.stdout.readline().strip()  # type: ignore[union-attr]
        assert port, f"{name} did not start"
        yield f"http://127.0.0.1:{port}"
    finally:
        process.terminate()
        process.wait()


@pytest.mark.parametrize("name", ["flask_app.py", "django_app.py", "threads_http.py"])
def test_wsgi_apps(name, url, closing, tmp_path):
    with contextlib.ExitStack() as stack:
        if name == "django_app.py":
            base = stack.enter_context(django_serving(name, tmp_path, **{LOCAL: url}))
        else:
            ns = load(name, **{LOCAL: url})
            closing.append(ns["client"])
            if name == "threads_http.py":
                from http.server import ThreadingHTTPServer

                server = ThreadingHTTPServer(("127.0.0.1", 0), ns["Handler"])  # type: ignore[arg-type]
                threading.Thread(target=server.serve_forever, daemon=True).start()
                base = f"http://127.0.0.1:{server.server_port}"
            else:
                base, server = wsgi_serving(ns["app"])
            stack.callback(stop, server)
        responses = hammer(base)
        assert responses[0].status_code == 200 and 11 <= len(responses) <= 13
        assert int(responses[-1].headers["retry-after"]) == 1
        if name == "django_app.py":
            assert responses[0].json() == {"hello": "world"}
            with httpx.Client(base_url=base) as http:
                assert [http.post("/login").status_code for _ in range(6)] == [200] * 5 + [429]


def test_asyncio_service(url):
    ns = load("asyncio_service.py", **{LOCAL: url})

    async def go() -> list[bytes]:
        from servers import free_port

        port = free_port()
        task = asyncio.create_task(ns["main"](port))  # type: ignore[operator]
        for _ in range(200):
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                break
            except OSError:
                await asyncio.sleep(0.02)
        writer.write(b"x\n" * 12)
        answers = [await reader.readline() for _ in range(12)]
        writer.close()
        task.cancel()
        return answers

    answers = asyncio.run(go())
    assert answers[:10] == [b"ok\n"] * 10 and answers[-1].startswith(b"slow down 0.")


def test_asyncio_cluster(redis_cluster):
    seeds = ",".join(f"{node.host}:{node.port}" for node in redis_cluster.masters()[:2])
    ns = load("asyncio_cluster.py", **{"redis-1:7000,redis-2:7000": seeds})

    async def go() -> list[bool]:
        try:
            return [await ns["allowed"](f"doc-user-{i % 3}") for i in range(33)]  # type: ignore[operator]
        finally:
            await ns["client"].aclose()  # type: ignore[attr-defined]

    assert sum(asyncio.run(go())) == 30


def test_forked_workers(url, closing):
    ns = load("forked_workers.py", **{LOCAL: url})
    closing.append(ns["client"])
    assert ns["main"]() == 50  # type: ignore[operator]


def test_limits_storages(url):
    ns = load("flask_limiter_app.py", **{LOCAL: url})
    http = ns["app"].test_client()  # type: ignore[attr-defined]
    assert [http.get("/hello").status_code for _ in range(11)] == [200] * 10 + [429]
    assert [http.post("/login").status_code for _ in range(6)] == [200] * 5 + [429]
    ns = load("slowapi_app.py", **{LOCAL: url})
    with uvicorn_serving(ns["app"]) as base, httpx.Client(base_url=base) as client:
        assert [client.get("/hello").status_code for _ in range(11)] == [200] * 10 + [429]


def test_limits_direct(url, capsys):
    load("limits_direct.py", **{LOCAL: url})
    assert capsys.readouterr().out.startswith("admitted; the window: WindowStats(reset_time=")


def test_several_rules(url, closing):
    ns = load("several_rules.py", **{LOCAL: url})
    closing.append(ns["client"])
    lines = [ns["attempt"]("ada") for _ in range(6)]  # type: ignore[operator]
    assert re.fullmatch(r"admitted \(gcra: 4 left, full in 12 s, fixed: 19 left, full in \d+ s\)", lines[0])
    assert lines[5].startswith("refused for 12.0 s (gcra: 0 left")


def test_decisions_and_keys(url, r, closing, capsys):
    closing.append(load("decisions.py", **{LOCAL: url})["client"])
    ns = load("keys.py", **{LOCAL: url})
    closing.append(ns["client"])
    derived = capsys.readouterr().out.strip()
    assert r.exists(derived) and derived.startswith("vorn:gcra:10:1000ms:b10:")


def test_costs(url, closing):
    ns = load("costs.py", **{LOCAL: url})
    closing.append(ns["client"])
    charge, left = ns["charge"], ns["left"]
    assert charge("key-1", "export") and charge("key-1", "search")  # type: ignore[operator]
    assert left("key-1") == 40  # type: ignore[operator]
    assert not charge("key-1", "export") and charge("key-1", "lookup")  # type: ignore[operator]


def test_shadow(url, closing, capsys):
    ns = load("shadow.py", **{LOCAL: url})
    closing.append(ns["client"])
    assert all(ns["admit"]("eve") for _ in range(60))  # type: ignore[operator]
    assert ns["report"]() == "planned limit: 10 of 60 would be refused"  # type: ignore[operator]
    assert capsys.readouterr().out.count("would be refused for") == 10


@pytest.mark.parametrize("name, tests", [("test_with_vorn.py", 1), ("test_simulated_time.py", 2)])
def test_testing_examples_pass(name, tests):
    # a pytest run of its own: vorn's plugin (vorn_redis_url) is found where vorn is installed
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(EXAMPLES / name)],
                          capture_output=True, text=True, cwd=EXAMPLES)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{tests} passed" in done.stdout


def test_testing_example_as_written(vorn_redis_url):
    ns = load("test_with_vorn.py")
    ns["test_login_is_limited"](vorn_redis_url)  # type: ignore[operator]


def test_rate_strings(url, closing, capsys):
    ns = load("rate_strings.py", **{LOCAL: url})
    closing.append(ns["client"])
    assert ns["api"].rules == parse_rules("10/second; 1000/day")  # type: ignore[attr-defined]
    assert ns["quota"].rules == (GCRA(10, 1), FixedWindow(1000, 86400))  # type: ignore[attr-defined]
    assert capsys.readouterr().out.startswith("rate string '5 a minute': cannot read '5 a minute'; expected")


def test_fastapi_routes(url, closing):
    ns = load("fastapi_routes.py", **{LOCAL: url})
    closing.append(ns["client"])
    with uvicorn_serving(ns["app"]) as base:
        assert limited(base, parse_rules("10/second; 1000/hour"), "/api/items")[0].json() == ["a", "b"]
        with httpx.Client(base_url=base) as http:
            logins = [http.post("/login") for _ in range(6)]
    assert [response.status_code for response in logins] == [200] * 5 + [429]
    assert logins[0].json() == {"login": "ok"} and logins[-1].json() == {"detail": "Too Many Requests"}
    for response in logins:
        check_fields(response.headers, parse_rules("5/minute"))


def test_litestar(url, closing):
    ns = load("litestar_app.py", **{LOCAL: url})
    closing.append(ns["client"])
    with uvicorn_serving(ns["app"]) as base:
        assert limited(base, parse_rules("10/second; 1000/hour"))[0].json() == {"hello": "world"}


def test_api_keys(url, closing):
    ns = load("api_keys.py", **{LOCAL: url})
    closing.append(ns["client"])

    def statuses(http: httpx.Client, count: int, **headers: str) -> list[int]:
        return [http.get("/hello", headers=headers).status_code for _ in range(count)]

    with uvicorn_serving(ns["app"]) as base, httpx.Client(base_url=base) as http:
        assert statuses(http, 11, **{"x-api-key": "key-free-1"}) == [200] * 10 + [429]
        assert statuses(http, 30, **{"x-api-key": "key-pro-1"}) == [200] * 30
        assert statuses(http, 30, **{"x-api-key": "key-ops-1"}) == [200] * 30
        # no key: the anonymous plan, counted by address; a key nobody holds: that plan too, per key
        assert statuses(http, 6) == statuses(http, 6, **{"x-api-key": "forged"}) == [200] * 5 + [429]
        free = http.get("/hello", headers={"x-api-key": "key-free-1"})
        check_fields(free.headers, parse_rules("10/minute; 500/day"))
        assert "ratelimit" not in http.get("/hello", headers={"x-api-key": "key-ops-1"}).headers


def test_bad_days(url, capsys):
    pytest.importorskip("prometheus_client")
    ns = load("bad_days.py", **{LOCAL: url, 'register_prometheus(limiter, "api")':
                                'register_prometheus(limiter, "api", registry=__import__("prometheus_client").CollectorRegistry())'})
    ns["client"].close()  # type: ignore[attr-defined]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "redis" and out[1].startswith("{'allowed': 1, 'refused': 0, 'refused_locally': 0")


def test_cluster(redis_cluster, closing):
    seeds = ",".join(f"{node.host}:{node.port}" for node in redis_cluster.masters())
    ns = load("cluster.py", **{"redis-1:6379,redis-2:6379,redis-3:6379": seeds})
    closing.append(ns["client"])
    assert ns["decision"].allowed  # type: ignore[attr-defined]


def test_sentinel(closing):
    from vorn._local_sentinel import LocalSentinel

    with LocalSentinel(service="mymaster") as deployment:
        hosts = deployment.url.split("@", 1)[1].split("/", 1)[0]
        ns = load("sentinel.py", **{"master-password": deployment.password, "sentinel-password":
                                    deployment.sentinel_password, "sentinel-1:26379,sentinel-2,sentinel-3": hosts})
        try:
            assert ns["limiter"].hit("user:42").remaining == 99  # type: ignore[attr-defined]
        finally:
            ns["client"].close()  # type: ignore[attr-defined]


def test_tls_client_checks_its_files_before_connecting(tmp_path):
    ns = load("tls_client.py", **{"/etc/vorn": str(tmp_path)})
    with pytest.raises(ValueError):
        ns["tls_client"]()  # type: ignore[operator]


def test_readme_examples_are_the_site_examples():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for framework, name in [("FastAPI", "fastapi_app.py"), ("Flask", "flask_app.py")]:
        block = re.search(rf"\*\*{framework}\*\*.*?```python\n(.*?)```", readme, re.DOTALL)
        assert block and block.group(1) == (EXAMPLES / name).read_text(encoding="utf-8"), framework


def test_flask_extension(url):
    ns = load("flask_extension.py", **{LOCAL: url})
    app = ns["app"]
    try:
        http = app.test_client()  # type: ignore[attr-defined]
        responses = [http.get("/hello")]
        while responses[-1].status_code == 200 and len(responses) < 100:
            responses.append(http.get("/hello"))
        assert responses[-1].status_code == 429 and int(responses[-1].headers["retry-after"]) == 1
        assert len(responses) >= 11 and responses[0].json == {"hello": "world"}
        for response in responses:
            check_fields(response.headers, parse_rules("10/second; 1000/hour"))
        # good logins cost nothing; five failed ones use up the limit
        assert [http.post("/login", data={"password": "secret"}).status_code for _ in range(6)] == [200] * 6
        failed = [http.post("/login", data={"password": "guess"}).status_code for _ in range(6)]
        assert failed == [401] * 5 + [429]
    finally:
        app.extensions["vorn"].client.close()  # type: ignore[attr-defined]


def test_login_throttling(url):
    ns = load("login_throttling.py", **{LOCAL: url})
    app = ns["app"]

    def logins(count: int, username: str, password: str, address: str = "192.0.2.1") -> list[int]:
        return [http.post("/login", data={"username": username, "password": password},
                          environ_base={"REMOTE_ADDR": address}).status_code for _ in range(count)]

    try:
        http = app.test_client()  # type: ignore[attr-defined]
        assert logins(8, "ada", "correct horse") == [200] * 8  # successes are not counted
        assert logins(6, "ada", "guess", "192.0.2.2") == [401] * 5 + [429]  # per account
        assert logins(1, "Ada", "correct horse", "192.0.2.3") == [429]  # whoever tries it, until it refills
        # per address: 30 failures an hour, over many accounts (the account limit refunds nothing there)
        codes = [logins(1, f"user{i}", "guess", "198.51.100.7")[0] for i in range(31)]
        assert codes == [401] * 30 + [429]
    finally:
        app.extensions["vorn"].client.close()  # type: ignore[attr-defined]


def test_django_views(url, r, tmp_path):
    with django_serving("django_views.py", tmp_path, **{LOCAL: url}) as base, httpx.Client(base_url=base) as http:
        logins = [http.post("/login") for _ in range(6)]
        assert [response.status_code for response in logins] == [200] * 5 + [429]
        for response in logins:  # the view's limit, then the defaults
            check_fields(response.headers, parse_rules("5/m") + parse_rules("10/second; 1000/hour"))
        r.flushdb()  # the defaults' count afresh
        assert limited(base, parse_rules("10/second; 1000/hour"))[0].json() == {"hello": "world"}

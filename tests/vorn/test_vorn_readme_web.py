"""The README's web examples (FastAPI, Flask), run as written (on the
test's server) and asked over HTTP. The site's examples are run by
test_vorn_docs_examples.py."""

from __future__ import annotations

import re
import sys
import threading
import types
from pathlib import Path
from wsgiref.simple_server import WSGIRequestHandler, make_server

import httpx
import pytest
from web import check_fields, uvicorn_serving

from vorn import GCRA, FixedWindow

README = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
RULES = (GCRA(10, 1), FixedWindow(1000, 3600))


def example(framework: str, url: str) -> dict[str, object]:
    """The README's first Python block after the **framework** paragraph, run
    as a module of its own (Litestar looks its handlers' module up)."""
    block = re.search(rf"\*\*{framework}\*\*.*?```python\n(.*?)```", README, re.DOTALL)
    assert block, framework
    source = block.group(1)
    assert "redis://localhost:6379/0" in source
    module = types.ModuleType("readme_" + framework.lower().replace(" ", "_"))
    sys.modules[module.__name__] = module
    exec(compile(source.replace("redis://localhost:6379/0", url), f"README {framework}", "exec"), module.__dict__)
    return module.__dict__


def hammer(base: str, rules: tuple[object, ...] = RULES, path: str = "/hello") -> list[httpx.Response]:
    # GCRA(10, 1): a burst of 10, then one more every 100 ms
    with httpx.Client(base_url=base) as http:
        responses = [http.get(path)]
        while responses[-1].status_code == 200 and len(responses) < 100:
            responses.append(http.get(path))
    assert responses[-1].status_code == 429 and int(responses[-1].headers["retry-after"]) == 1
    assert len(responses) >= 11
    for response in responses:
        check_fields(response.headers, rules)  # type: ignore[arg-type]
    return responses


def test_fastapi_example(url):
    namespace = example("FastAPI", url)
    try:
        with uvicorn_serving(namespace["app"]) as base:
            assert hammer(base)[0].json() == {"hello": "world"}
    finally:
        namespace["client"].close()  # type: ignore[attr-defined]


class Quiet(WSGIRequestHandler):
    def log_message(self, *args: object) -> None:
        pass


def test_flask_example(url):
    namespace = example("Flask", url)
    server = make_server("127.0.0.1", 0, namespace["app"], handler_class=Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        assert hammer(f"http://127.0.0.1:{server.server_port}")[0].json() == {"hello": "world"}
    finally:
        server.shutdown()
        server.server_close()
        namespace["client"].close()  # type: ignore[attr-defined]

"""The stub of _vorn_core against the real module, and what mypy makes of it."""

from __future__ import annotations

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import _vorn_core
import pytest

import vorn
import vorn.aio
from helpers import signature

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_vorn_core.pyi"
SITE = Path(_vorn_core.__file__).parent


def stub_methods() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RedisClient")
    return {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}


def stub_params(fn: ast.FunctionDef) -> list[tuple[str, bool, object]]:
    """(name, positional-only, default or ...) after self."""
    a = fn.args
    plain = [(p, True) for p in a.posonlyargs] + [(p, False) for p in a.args]
    defaults: list[object] = [...] * (len(plain) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    return [(p.arg, posonly, d) for (p, posonly), d in zip(plain, defaults)][1:]


def runtime_params(method: object) -> list[tuple[str, bool, object]]:
    """(name, positional-only, default or ...) after self, from pybind11's signature line."""
    return [(name, re.fullmatch(r"arg\d+", name) is not None, ... if default is None else ast.literal_eval(default))
            for name, _, default in signature(method)[0][1:]]


def test_stub_declares_exactly_the_public_names_of_the_module():
    tree = ast.parse(STUB.read_text())
    stub_top = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assert stub_top == {n for n in dir(_vorn_core) if not n.startswith("_")}
    runtime_members = {n for n in vars(_vorn_core.RedisClient) if not n.startswith("_")} | {
        "__init__", "__enter__", "__exit__"}
    assert set(stub_methods()) == runtime_members


@pytest.mark.parametrize("name", ["__init__", "ping", "load_script", "eval_sha", "eval_script"])
def test_stub_signature_matches_the_runtime(name):
    method = getattr(_vorn_core.RedisClient, name)
    fn = stub_methods()[name]
    assert stub_params(fn) == runtime_params(method)
    # the docstring that pybind11 puts after the signature line
    assert ast.get_docstring(fn) == method.__doc__.split("\n\n", 1)[1].strip()


def test_runtime_keeps_positional_only_parameters_positional(make_client):
    client = make_client(pool_size=1)
    with pytest.raises(TypeError):
        client.load_script(arg0="return 1")  # type: ignore[call-arg]


@pytest.mark.parametrize("where", [SITE / "_vorn_core-stubs" / "__init__.pyi"])
def test_installed_stub_is_the_source_stub(where):
    assert where.read_text() == STUB.read_text()


def test_package_is_marked_typed():
    assert (Path(vorn.__file__).parent / "py.typed").is_file()


def test_stubtest_finds_no_difference_but_the_pybind11_metaclass(tmp_path):
    allow = tmp_path / "allow.txt"
    # pybind11_type is a metaclass no stub can name; RedisClusterClient has no
    # constructor (from_url makes it), which pybind11 shows as __init__(*args, **kwargs).
    allow.write_text("_vorn_core.RedisClient\n_vorn_core.RedisClusterClient\n_vorn_core.RedisClusterClient.__init__\n")
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_vorn_core", "--allowlist", str(allow)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_sees_the_real_signatures_from_an_installed_copy(tmp_path):
    # Run from outside the source tree, so only what `pip install` put into
    # site-packages is found.
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from vorn import GCRA, RateLimiter, RedisClient
        c = RedisClient(port=6379, log_file=b"x.log")
        c.load_script(arg0="return 1")
        c.eval_sha("sha", [7], [1])
        c.eval_script("sha", "src", keys=["k"], args=[1], key_prefix="p")
        d = RateLimiter(c, GCRA(10, 60)).hit("k", 2, now_ms=None)
        reveal_type(c.eval_script("sha", "src", [], []))
        reveal_type(d.retry_after)
    """))
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                         capture_output=True, text=True, cwd=tmp_path)
    lines = [line.removeprefix("use.py:") for line in run.stdout.splitlines()
             if line.startswith("use.py:") and ("error:" in line or "Revealed" in line)]
    assert lines == [
        '4: error: Unexpected keyword argument "arg0" for "load_script" of "RedisClient"  [call-arg]',
        '5: error: List item 0 has incompatible type "int"; expected "str | bytes | bytearray"  [list-item]',
        '8: note: Revealed type is "tuple[int, float]"',
        '9: note: Revealed type is "float"',
    ], run.stdout + run.stderr


USER_SCRIPT = '''
import asyncio
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor

import vorn.aio
from vorn import (GCRA, Algorithm, Decision, FixedWindow, RateLimiter, RedisClient, ScriptClient,
                  SlidingWindow, TokenBucket)
from vorn.aio import AsyncRateLimiter


class Recorder:
    """A client of one's own: anything with the four methods will do."""

    def ping(self) -> str:
        return "PONG"

    def load_script(self, script: str | bytes, /) -> str:
        return ""

    def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]:
        return 1, 0.0

    def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                    key_prefix: str | bytes = "", /) -> tuple[int, float]:
        return 1, 0.0


client: ScriptClient = RedisClient(port=6379)
rules: list[Algorithm] = [GCRA(10, 1), FixedWindow(1000, 3600), SlidingWindow(5, 60.0), TokenBucket(10, 1, burst=20)]
both = RateLimiter(client, rules, prefix="app:")
one = RateLimiter(Recorder(), GCRA(10, 1))
decision: Decision = both.hit("user:42", 2, now_ms=None)
forgot: bool = one.reset(b"user:42")
reveal_type(one.peek("user:42").retry_after)
reveal_type(both.rules)


async def handler() -> bool:
    limiter = AsyncRateLimiter(client, [GCRA(10, 1)], prefix=b"app:", executor=ThreadPoolExecutor(2))
    reveal_type(await limiter.hit("user:42", now_ms=1))
    await limiter.peek("user:42", 3)
    reveal_type(await limiter.reset("user:42"))
    limiter.hit("user:42").allowed
    return True


RateLimiter(client, "gcra")
RateLimiter(object(), GCRA(10, 1))
asyncio.run(handler())
vorn.aio.AsyncRateLimiter(one.client, one.rules)

from vorn import (AuthenticationError, NoScriptError, RedisConnectionError, RedisError, RedisTimeoutError,
                  ResponseError)

try:
    with RedisClient.from_url("redis://:pw@localhost/1", pool_size=2, command_timeout_ms=50) as production:
        production.close()
except (AuthenticationError, RedisTimeoutError, RedisConnectionError, NoScriptError, ResponseError) as error:
    failure: RedisError = error
'''


def test_a_user_script_with_every_public_name_passes_mypy_strict(tmp_path):
    # every public name of the package is used by the script
    names = set(vorn.__all__) | set(vorn.aio.__all__)
    assert all(re.search(rf"\b{name}\b", USER_SCRIPT) for name in names), names
    (tmp_path / "use.py").write_text(USER_SCRIPT)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                         capture_output=True, text=True, cwd=tmp_path)
    lines = [line.removeprefix("use.py:") for line in run.stdout.splitlines()
             if line.startswith("use.py:") and ("error:" in line or "Revealed" in line)]
    assert lines == [
        '35: note: Revealed type is "float"',
        '36: note: Revealed type is "tuple[vorn.algorithms.Algorithm, ...]"',
        '41: note: Revealed type is "vorn.limiter.Decision"',
        '43: note: Revealed type is "bool"',
        '44: error: "Coroutine[Any, Any, Decision]" has no attribute "allowed"  [attr-defined]',
        '48: error: Argument 2 to "RateLimiter" has incompatible type "str"; '
        'expected "Algorithm | Iterable[Algorithm]"  [arg-type]',
        '49: error: Argument 1 to "RateLimiter" has incompatible type "object"; expected "ScriptClient"  [arg-type]',
    ], run.stdout + run.stderr

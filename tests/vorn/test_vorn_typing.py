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
from helpers import mypy_strict, signature

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_vorn_core.pyi"
SITE = Path(_vorn_core.__file__).parent


CLIENTS = ["RedisClient", "RedisClusterClient"]


def stub_methods(cls_name: str) -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls_name)
    return {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}


def is_static(fn: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def stub_params(fn: ast.FunctionDef, method: bool = True) -> list[tuple[str, str, object]]:
    """(name, kind, default or ...) after self (of a method); kind is
    "positional-only", "plain" or "keyword-only"."""
    a = fn.args
    plain = [(p, "positional-only") for p in a.posonlyargs] + [(p, "plain") for p in a.args]
    defaults: list[object] = [...] * (len(plain) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, kind, d) for (p, kind), d in zip(plain, defaults)]
    params += [(p.arg, "keyword-only", ... if d is None else ast.literal_eval(d))
               for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return params if is_static(fn) or not method else params[1:]


def runtime_params(method: object, static: bool) -> list[tuple[str, str, object]]:
    """(name, kind, default or ...) after self, from pybind11's signature
    line, where `*` after a parameter's type starts the keyword-only ones."""
    params = []
    keyword_only = False
    for name, ptype, default in signature(method)[0][0 if static else 1:]:
        kind = ("keyword-only" if keyword_only else
                "positional-only" if re.fullmatch(r"arg\d+", name) else "plain")
        params.append((name, kind, ... if default is None else ast.literal_eval(default)))
        keyword_only = keyword_only or ptype.endswith(", *")
    return params


def test_stub_declares_exactly_the_public_names_of_the_module():
    tree = ast.parse(STUB.read_text())
    stub_top = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert stub_top == {n for n in dir(_vorn_core) if not n.startswith("_")}
    for name in CLIENTS:
        runtime_members = {n for n in vars(getattr(_vorn_core, name)) if not n.startswith("_")} | {
            "__enter__", "__exit__"}
        constructor = {"__init__"} if name == "RedisClient" else set()
        assert set(stub_methods(name)) == runtime_members | constructor, name


def test_cluster_client_is_made_by_from_url_only():
    with pytest.raises(TypeError, match="No constructor defined"):
        _vorn_core.RedisClusterClient()
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RedisClusterClient")
    assert ast.get_docstring(cls) == _vorn_core.RedisClusterClient.__doc__


@pytest.mark.parametrize("cls, name", [
    *((cls, name) for cls in CLIENTS for name in ["from_url", "ping", "load_script", "eval_sha", "eval_script",
                                                  "close"]),
    ("RedisClient", "__init__"),
])
def test_stub_signature_matches_the_runtime(cls, name):
    method = getattr(getattr(_vorn_core, cls), name)
    fn = stub_methods(cls)[name]
    assert stub_params(fn) == runtime_params(method, is_static(fn))
    # the docstring that pybind11 puts after the signature line
    assert ast.get_docstring(fn) == method.__doc__.split("\n\n", 1)[1].strip()


def test_stub_of_the_sentinel_lookup_matches_the_runtime():
    tree = ast.parse(STUB.read_text())
    fn = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "find_sentinel_master")
    assert stub_params(fn, method=False) == runtime_params(_vorn_core.find_sentinel_master, True)
    assert ast.get_docstring(fn) == _vorn_core.find_sentinel_master.__doc__.split("\n\n", 1)[1].strip()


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
    # pybind11_type is a metaclass no stub can name; the cluster client and
    # the asyncio clients have no constructor (pybind11's stand-in takes
    # anything and raises), so their stubs leave __init__ out and users are
    # steered to from_url
    allow.write_text("_vorn_core.RedisClient\n_vorn_core.RedisClusterClient\n"
                     "_vorn_core.RedisClusterClient.__init__\n_vorn_core.AsyncRedisClient\n"
                     "_vorn_core.AsyncRedisClient.__init__\n_vorn_core.AsyncRedisClusterClient\n"
                     "_vorn_core.AsyncRedisClusterClient.__init__\n")
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_vorn_core", "--allowlist", str(allow)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_sees_the_real_signatures_from_an_installed_copy(tmp_path):
    # Run from outside the source tree, so only what `pip install` put into
    # site-packages is found.
    lines = mypy_strict(tmp_path, textwrap.dedent("""
        from vorn import GCRA, RateLimiter, RedisClient
        c = RedisClient(port=6379, log_file=b"x.log")
        c.load_script(arg0="return 1")
        c.eval_sha("sha", [7], [1])
        c.eval_script("sha", "src", keys=["k"], args=[1], key_prefix="p")
        d = RateLimiter(c, GCRA(10, 60)).hit("k", 2, now_ms=None)
        reveal_type(c.eval_script("sha", "src", [], []))
        reveal_type(d.retry_after)
    """))
    assert lines == [
        '4: error: Unexpected keyword argument "arg0" for "load_script" of "RedisClient"  [call-arg]',
        '5: error: List item 0 has incompatible type "int"; expected "str | bytes | bytearray"  [list-item]',
        '8: note: Revealed type is "tuple[int, float]"',
        '9: note: Revealed type is "float"',
    ], lines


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


RateLimiter(client, 10)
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

from vorn import RedisClusterClient

with RedisClusterClient.from_url("redis://127.0.0.1:7000,127.0.0.1:7001", pool_size=2, connect_timeout_ms=100,
                                 command_timeout_ms=None, log_file=None) as cluster:
    spread = RateLimiter(cluster, [GCRA(10, 1), FixedWindow(1000, 3600)])
    reveal_type(spread.hit("user:42").remaining)
    reveal_type(cluster.eval_sha("sha", [b"k"], [1]))
    cluster.load_script(arg0="return 1")
RedisClusterClient(port=7000)
from vorn.aio import AsyncRedisClient, AsyncRedisClusterClient, AsyncScriptClient


async def native() -> None:
    async with AsyncRedisClient.from_url("redis://localhost", pool_size=1, command_timeout_ms=100) as aio_client:
        held: AsyncScriptClient = aio_client
        reveal_type(await aio_client.eval_sha_ints("sha", ["k"], [1]))
        reveal_type(await AsyncRateLimiter(held, GCRA(1, 1)).hit("k"))
        await aio_client.eval_script("sha", "return 1", [b"k"], [1], b"p:")
        await aio_client.aclose()
    async with AsyncRedisClusterClient.from_url("redis://localhost:7000,localhost:7001") as aio_cluster:
        reveal_type(await AsyncRateLimiter(aio_cluster, GCRA(1, 1)).peek("k"))
        reveal_type(await aio_cluster.eval_script_ints("sha", "return {1}", ["k"], [1]))

from vorn import RuleState

states: tuple[RuleState, ...] = decision.rules
reveal_type(states[0].reset_after)
reveal_type(RedisClient(port=6379).eval_script_ints("sha", "src", ["k"], [1]))
from vorn import parse_rules

reveal_type(parse_rules("10/second; 1000/day", kind="fixed"))
strings = RateLimiter(client, "10/second; 1000/day")
'''


def test_a_user_script_with_every_public_name_passes_mypy_strict(tmp_path):
    # every public name of the package is used by the script
    names = set(vorn.__all__) | set(vorn.aio.__all__)
    assert all(re.search(rf"\b{name}\b", USER_SCRIPT) for name in names), names
    lines = mypy_strict(tmp_path, USER_SCRIPT)
    assert lines == [
        '35: note: Revealed type is "float"',
        '36: note: Revealed type is "tuple[vorn.algorithms.Algorithm, ...]"',
        '41: note: Revealed type is "vorn.limiter.Decision"',
        '43: note: Revealed type is "bool"',
        '44: error: "Coroutine[Any, Any, Decision]" has no attribute "allowed"  [attr-defined]',
        '48: error: Argument 2 to "RateLimiter" has incompatible type "int"; '
        'expected "str | Algorithm | Iterable[Algorithm | str]"  [arg-type]',
        '49: error: Argument 1 to "RateLimiter" has incompatible type "object"; expected "ScriptClient"  [arg-type]',
        '67: note: Revealed type is "int"',
        '68: note: Revealed type is "tuple[int, float]"',
        '69: error: Unexpected keyword argument "arg0" for "load_script" of "RedisClusterClient"  [call-arg]',
        '70: error: Unexpected keyword argument "port" for "RedisClusterClient"  [call-arg]',
        '77: note: Revealed type is "list[int]"',
        '78: note: Revealed type is "vorn.limiter.Decision"',
        '82: note: Revealed type is "vorn.limiter.Decision"',
        '83: note: Revealed type is "list[int]"',
        '88: note: Revealed type is "float"',
        '89: note: Revealed type is "list[int]"',
        '92: note: Revealed type is "tuple[vorn.algorithms.Algorithm, ...]"',
    ], lines

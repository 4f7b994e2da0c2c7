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
    """Parsed from pybind11's signature line: `name(self: T, a: X = default, ...) -> R`."""
    line = (method.__doc__ or "").splitlines()[0]
    inner = line[line.index("(") + 1: line.rindex(") ->")]
    params = []
    for part in re.split(r", (?=\w+: )", inner)[1:]:
        name, _, rest = part.partition(": ")
        default: object = ...
        if " = " in rest:
            default = ast.literal_eval(rest.split(" = ", 1)[1])
        params.append((name, re.fullmatch(r"arg\d+", name) is not None, default))
    return params


def test_stub_declares_exactly_the_public_names_of_the_module():
    tree = ast.parse(STUB.read_text())
    stub_top = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assert stub_top == {n for n in dir(_vorn_core) if not n.startswith("_")}
    runtime_members = {n for n in vars(_vorn_core.RedisClient) if not n.startswith("_")} | {"__init__"}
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
    allow.write_text("_vorn_core.RedisClient\n")  # pybind11_type is a metaclass no stub can name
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

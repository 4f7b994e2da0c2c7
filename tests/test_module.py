"""The Python face of _vorn_core: module, class, members, argument conversion."""

from __future__ import annotations

import decimal
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

import _vorn_core
from _vorn_core import RedisClient
from helpers import client_ports, log_lines, messages, signature
from servers import read_command

MEMBERS = ["__init__", "ping", "load_script", "eval_sha", "eval_script", "eval_sha_ints", "eval_script_ints",
           "from_url", "close", "__enter__", "__exit__"]
# each exception class and its base
ERRORS = {
    "RedisError": RuntimeError,
    "RedisConnectionError": "RedisError",
    "RedisTimeoutError": "RedisConnectionError",
    "AuthenticationError": "RedisError",
    "ResponseError": "RedisError",
    "NoScriptError": "ResponseError",
}
PYBIND11_OWN = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
INIT_MISMATCH = "__init__(): incompatible constructor arguments."


def test_module_surface():
    assert _vorn_core.__doc__ == "Vorn Core: High-performance C++ Rate Limiter Engine"
    assert [n for n in dir(_vorn_core) if not n.startswith("_")] == sorted(["AsyncRedisClient", "AsyncRedisClusterClient",
                                                                            "RedisClient", "RedisClusterClient",
                                                                            "find_sentinel_master", *ERRORS])
    for name, base in ERRORS.items():
        cls = getattr(_vorn_core, name)
        assert cls.__name__ == name and cls.__module__ == "_vorn_core"
        assert cls.__bases__ == (base if isinstance(base, type) else getattr(_vorn_core, base),)
    assert RedisClient.__name__ == RedisClient.__qualname__ == "RedisClient"
    assert RedisClient.__module__ == "_vorn_core"
    assert RedisClient.__doc__ is None
    assert [b.__name__ for b in RedisClient.__mro__] == ["RedisClient", "pybind11_object", "object"]
    assert [n for n in RedisClient.__dict__ if n not in PYBIND11_OWN] == MEMBERS


def test_importing_again_yields_the_same_module(monkeypatch):
    import importlib

    monkeypatch.delitem(sys.modules, "_vorn_core")
    again = importlib.import_module("_vorn_core")
    assert again is _vorn_core and again.RedisClient is RedisClient


INT = "typing.SupportsInt"
SEQ_INT = "collections.abc.Sequence[typing.SupportsInt"
SEQ_STR = "collections.abc.Sequence[str]"


@pytest.mark.parametrize(
    "name, docline, params, ret",
    [
        ("__init__", "Initialize Redis Connection Pool",
         [("host", "str", "'127.0.0.1'"), ("port", INT, "6379"), ("pool_size", INT, "5"),
          ("timeout_ms", INT, "200"), ("log_file", "str", "'vorn_debug.log'"),
          ("enable_console_logging", "bool", "False")], "None"),
        ("ping", "Thread-safe PING", [], "str"),
        ("load_script", "Cache Lua script on Redis. Returns SHA1.", [("arg0", "str", None)], "str"),
        ("eval_sha", "Execute cached script by SHA1.",
         [("arg0", "str", None), ("arg1", SEQ_STR, None), ("arg2", SEQ_INT, None)], "tuple[int, float]"),
        ("eval_script",
         "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally.",
         [("script_sha", "str", None), ("script_content", "str", None), ("keys", SEQ_STR, None),
          ("args", SEQ_INT, None), ("key_prefix", "str", "''")], "tuple[int, float]"),
        ("eval_sha_ints", "Execute cached script by SHA1; its whole reply, a list of integers.",
         [("arg0", "str", None), ("arg1", SEQ_STR, None), ("arg2", SEQ_INT, None)], "list[int]"),
        ("eval_script_ints",
         "Execute with automatic fallback, as eval_script does; its whole reply, a list of integers.",
         [("script_sha", "str", None), ("script_content", "str", None), ("keys", SEQ_STR, None),
          ("args", SEQ_INT, None), ("key_prefix", "str", "''")], "list[int]"),
    ],
)
def test_member_docstrings(name, docline, params, ret):
    method = getattr(RedisClient, name)
    sig_line, *rest = method.__doc__.split("\n")
    assert sig_line.startswith(name + "(")
    assert rest == ["", docline, ""]
    (self, *got), got_ret = signature(method)
    assert self == ("self", "_vorn_core.RedisClient", None)
    assert [p[0] for p in got] == [p[0] for p in params]
    for (pname, ptype, default), (_, got_type, got_default) in zip(params, got):
        assert got_type.startswith(ptype), (pname, got_type)
        assert got_default == default, pname
    assert got_ret == ret


def test_no_instance_attributes_but_subclassable(redis_server, make_client, log_file):
    c = make_client(pool_size=1)
    with pytest.raises(AttributeError):
        c.anything = 1
    assert not hasattr(c, "__dict__")

    class Sub(RedisClient):
        def twice(self):
            return [self.ping(), self.ping()]

    sub = Sub(port=redis_server.port, pool_size=1, log_file=str(log_file))
    assert isinstance(sub, RedisClient)
    assert sub.twice() == ["PONG", "PONG"]


def test_second_init_keeps_the_first_pool(make_client, r, redis_server, tmp_path):
    c = make_client(pool_size=2)
    before = sorted(client_ports(r))
    other_log = tmp_path / "other.log"
    assert c.__init__(port=redis_server.port, pool_size=4, log_file=str(other_log)) is None
    assert sorted(client_ports(r)) == before and len(before) == 2
    assert not other_log.exists()
    assert c.ping() == "PONG"


class _Index:  # an integer only through __index__
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class _RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError

    def __repr__(self):  # a stable test id
        return "_RaisingBool()"


# Each row overrides constructor arguments; "{port}" stands for the shared server's port.
@pytest.mark.parametrize(
    "kwargs",
    [
        {"port": "float"},
        {"port": "str"},
        {"port": None},
        {"pool_size": 2**31},
        {"pool_size": -(2**31) - 1},
        {"timeout_ms": 2**31},
        {"timeout_ms": 1.0},
        {"enable_console_logging": "yes"},
        {"enable_console_logging": ""},
        {"enable_console_logging": [1]},
        {"enable_console_logging": _RaisingBool()},
        {"host": None},
        {"host": 127},
        {"host": "\ud800"},
        {"log_file": None},
        {"bogus": 1},
    ],
    ids=repr,
)
def test_constructor_rejects_unconvertible_arguments(kwargs, redis_server, log_file, r):
    kw = {"port": redis_server.port, "log_file": str(log_file), "pool_size": 2, **kwargs}
    if kw["port"] == "float":
        kw["port"] = float(redis_server.port)
    elif kw["port"] == "str":
        kw["port"] = str(redis_server.port)
    with pytest.raises(TypeError) as e:
        RedisClient(**kw)
    assert str(e.value).startswith(INIT_MISMATCH)
    assert "1. _vorn_core.RedisClient(host: str = '127.0.0.1'" in str(e.value)
    assert client_ports(r) == []
    assert not log_file.exists()


@pytest.mark.parametrize(
    "kwargs, console",
    [
        ({"host": b"127.0.0.1"}, False),
        ({"host": bytearray(b"127.0.0.1")}, False),
        ({"port": "decimal"}, False),
        ({"port": "index"}, False),
        ({"pool_size": True}, False),
        ({"enable_console_logging": None}, False),
        ({"enable_console_logging": 0}, False),
        ({"enable_console_logging": 2}, True),
        ({"enable_console_logging": 0.5}, True),
    ],
    ids=repr,
)
def test_constructor_converts_arguments(kwargs, console, redis_server, log_file, r, capfd):
    kw = {"port": redis_server.port, "log_file": str(log_file), "pool_size": 2, **kwargs}
    if kw["port"] == "decimal":  # converted through __int__, truncating
        kw["port"] = decimal.Decimal(redis_server.port) + decimal.Decimal("0.9")
    elif kw["port"] == "index":
        kw["port"] = _Index(redis_server.port)
    c = RedisClient(**kw)
    assert c.ping() == "PONG"
    assert len(client_ports(r)) == kw["pool_size"]
    first = log_lines(log_file)[0]
    where = "console and " if console else ""
    assert first == ("vorn", "info", f"Vorn logging initialized. Writing to {where}{log_file}")
    assert bool(capfd.readouterr().out) is console


def _listening_on_port_1():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", 1))
    except OSError:
        s.close()
        pytest.skip("cannot listen on port 1 here")
    s.listen(8)
    return s


def test_port_true_is_port_1(log_file):
    with pytest.raises(RuntimeError) as e:
        RedisClient(port=True, pool_size=1, log_file=str(log_file))
    assert str(e.value) == "Redis Connection Failed: Connection refused"
    with _listening_on_port_1() as listener:
        RedisClient(port=True, pool_size=1, log_file=str(log_file))
        listener.settimeout(2)
        conn, _ = listener.accept()
        conn.close()


PAIR = "return {#KEYS, #ARGV}"


@pytest.fixture
def pair_script(r):
    """A cached script that returns {#KEYS, #ARGV}; its digest."""
    return r.script_load(PAIR)


def test_unnamed_parameters_refuse_keywords(make_client, pair_script, monitor):
    c = make_client(pool_size=1)
    with monitor() as m:
        for call in (
            lambda: c.load_script(script="return 1"),
            lambda: c.load_script(arg0="return 1"),
            lambda: c.eval_sha(pair_script, [], args=[]),
            lambda: c.eval_sha(arg0=pair_script, arg1=[], arg2=[]),
        ):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call()
        assert m.stop() == []
    assert c.load_script("return {#KEYS, #ARGV}") == pair_script
    assert c.eval_sha(pair_script, ["k"], [1]) == (1, 1.0)
    assert c.eval_script(script_sha=pair_script, script_content="", keys=[], args=[7]) == (0, 1.0)


# The two calls that take keys and integer arguments; eval_script sends each
# key as its SHA-256 in hex.
CALLS = {
    "eval_sha": lambda c, sha, keys, args: c.eval_sha(sha, keys, args),
    "eval_script": lambda c, sha, keys, args: c.eval_script(sha, PAIR, keys, args),
}
K12, A12 = [b"k1", b"k2"], [b"1", b"2"]

# name: (build keys and args, keys sent, args sent). Each row builds its
# values afresh: a generator or a map is used up by one call.
ACCEPTED = {
    "tuple": (lambda: (("k1", "k2"), (1, 2)), K12, A12),
    "generator": (lambda: ((k for k in ["k1", "k2"]), (a for a in [1, 2])), K12, A12),
    "dict_keys-range": (lambda: ({"k1": 0, "k2": 0}.keys(), range(1, 3)), K12, A12),
    "dict_keys-dict_values": (lambda: ({"k1": 0, "k2": 0}.keys(), {"x": 1, "y": 2}.values()), K12, A12),
    "map-dict_keys": (lambda: (map(str, ["k1", "k2"]), {1: 0, 2: 0}.keys()), K12, A12),
    "map-map": (lambda: (map(str, ["k1", "k2"]), map(int, ["1", "2"])), K12, A12),
    "bytes-bool-index": (lambda: ([b"k1", bytearray(b"k2")], [True, _Index(2)]), K12, A12),
    "index": (lambda: (["k1", "k2"], [_Index(1), _Index(2)]), K12, A12),
    "set-frozenset": (lambda: ({"k1"}, frozenset([5])), [b"k1"], [b"5"]),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("case", ACCEPTED)
def test_sequences_accepted(case, call, make_client, pair_script, monitor):
    build, keys_sent, args_sent = ACCEPTED[case]
    keys, args = build()
    if call == "eval_script":
        keys_sent = [hashlib.sha256(k).hexdigest().encode() for k in keys_sent]
    c = make_client(pool_size=1)
    with monitor() as m:
        assert CALLS[call](c, pair_script, keys, args) == (len(keys_sent), float(len(args_sent)))
        seen = m.stop()
    assert [a for _, a in seen] == [
        [b"EVALSHA", pair_script.encode(), str(len(keys_sent)).encode(), *keys_sent, *args_sent]]


REJECTED = {
    "keys_str": ("k1", []),  # a str is not split into characters
    "keys_bytes": (b"k1", []),
    "keys_dict": ({"k1": 0}, []),
    "keys_none": (None, []),
    "key_int": ([1], []),
    "key_none": (["k1", None], []),
    "args_str": ([], "12"),
    "args_int": ([], 5),
    "arg_float": ([], [1, 1.5]),
    "arg_too_big": ([], [2**63]),
    "arg_too_small": ([], [-(2**63) - 1]),
    "arg_str": ([], ["1"]),
    "arg_none": ([], [None]),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("case", REJECTED)
def test_sequences_rejected_before_sending(case, call, make_client, pair_script, monitor, log_file):
    keys, args = REJECTED[case]
    c = make_client(pool_size=1)
    with monitor() as m:
        with pytest.raises(TypeError, match=rf"^{call}\(\): incompatible function arguments"):
            CALLS[call](c, pair_script, keys, args)
        assert m.stop() == []
    assert messages(log_file) == []


def test_non_utf8_result_raises_decode_error(fake_server, log_file):
    def handler(conn, events):
        buf = bytearray()
        while read_command(conn, buf) is not None:
            conn.sendall(b"+ok \xff\xfe\r\n")

    fake = fake_server(handler)
    c = RedisClient(port=fake.port, pool_size=1, log_file=str(log_file))
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            c.ping()
    assert [m for _, _, m in log_lines(log_file)][1:] == ["Executing PING command"] * 2


# --- interpreter version check, through an LD_PRELOAD stand-in for Py_GetVersion ---

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

const char *Py_GetVersion(void) {
    const char *fake = getenv("VORN_FAKE_PY_VERSION");
    if (fake != NULL) {
        return fake;
    }
    const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    return real != NULL ? real() : "";
}
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    with open("/proc/self/maps") as maps:
        if "/libpython" not in maps.read():
            pytest.skip("the interpreter has libpython linked in: a preloaded Py_GetVersion cannot come before it")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    d = tmp_path_factory.mktemp("shim")
    (d / "pyversion_shim.c").write_text(SHIM)
    so = d / "pyversion_shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(so), str(d / "pyversion_shim.c"), "-ldl"], check=True)
    return so


# The module is built for the interpreter that runs the tests: the check
# accepts exactly that major.minor version, whatever follows it but a digit.
BUILT = "%d.%d" % sys.version_info[:2]
_MINOR = sys.version_info[1]


@pytest.mark.parametrize(
    "version, ok",
    [
        (f"{BUILT}.4 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", True),
        (BUILT, True),
        (f"{BUILT}+", True),
        (f"3.{_MINOR + 1}.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", False),
        (f"3.{_MINOR - 1}.2", False),
        ("3.1", False),
        (f"{BUILT}0", False),
        (f"2.{_MINOR}.0", False),
    ],
)
def test_interpreter_version_check(version, ok, version_shim):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(version_shim)]))
    env = {**os.environ, "LD_PRELOAD": preload, "VORN_FAKE_PY_VERSION": version}
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; print(sys.version, flush=True); import _vorn_core; print('imported')"],
        env=env, capture_output=True, text=True, timeout=60)
    out = proc.stdout.splitlines()
    assert out[0] == version  # the stand-in really answers for the interpreter
    if ok:
        assert proc.returncode == 0 and out[1:] == ["imported"], proc.stderr
    else:
        assert proc.returncode != 0 and out[1:] == []
        assert proc.stderr.splitlines()[-1] == (
            f"ImportError: Python version mismatch: module was compiled for Python {BUILT}, "
            f"but the interpreter version is incompatible: {version}.")


@pytest.mark.parametrize(
    "name, args",
    [("ping", ()), ("load_script", ("return 1",)), ("eval_sha", ("0" * 40, [], [])),
     ("eval_script", ("0" * 40, "return {1, 2}", [], []))],
)
def test_methods_refuse_an_instance_never_initialised(name, args, redis_server, log_file):
    # in a child: without the check the call runs on unconstructed memory (it hung)
    code = textwrap.dedent(f"""
        import _vorn_core
        c = _vorn_core.RedisClient.__new__(_vorn_core.RedisClient)
        try:
            c.{name}(*{args!r})
        except TypeError as e:
            print(e)
        c.__init__(port={redis_server.port}, pool_size=1, log_file={str(log_file)!r})
        print(c.ping())
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "RedisClient object is not initialized: its __init__() was never called", "PONG"]

"""Checks an installed vorn wheel: what the module links, the metadata, and
that it works against a redis-server of its own on a free loopback port."""

from __future__ import annotations

import importlib.metadata as md
import re
import subprocess
import sys
import tempfile

import _vorn_core
import vorn
from vorn import GCRA, RateLimiter, RedisClient
from vorn._local_server import PrivateRedis

# Shared libraries the module may load: the C and C++ runtimes only.
ALLOWED = re.compile(r"^(linux-vdso|libc|libm|libstdc\+\+|libgcc_s|ld-linux-x86-64)\.so")


def check_links() -> None:
    out = subprocess.run(["ldd", _vorn_core.__file__], capture_output=True, text=True, check=True).stdout
    libs = [line.split()[0] for line in out.splitlines() if line.strip()]
    libs = [lib.rsplit("/", 1)[-1] for lib in libs]
    bad = [lib for lib in libs if not ALLOWED.match(lib)]
    assert not bad and "not found" not in out, out
    print("links only:", " ".join(sorted(libs)))


def check_metadata() -> None:
    dist = md.distribution("vorn")
    assert vorn.__version__ == dist.version, (vorn.__version__, dist.version)
    assert dist.metadata["License-Expression"] == "MIT"
    names = {str(f) for f in dist.files or ()}
    lic = {n for n in names if "/licenses/" in n}
    expected = {"LICENSE", "bundled/hiredis.copyright", "bundled/spdlog.copyright", "bundled/fmt.copyright"}
    assert {n.split("/licenses/", 1)[1] for n in lic} >= expected, sorted(lic)
    assert "_vorn_core-stubs/__init__.pyi" in names and "vorn/py.typed" in names
    # the Lua files the scripts are put together from
    assert {"vorn/lua/limiter.lua", "vorn/lua/clock_behind_window.lua", "vorn/lua/limits/now_us.lua"} <= names
    print(f"vorn {dist.version}: license files", ", ".join(sorted(expected)))


def check_redis() -> None:
    with PrivateRedis() as server, tempfile.TemporaryDirectory() as tmp:
        client = RedisClient(port=server.port, pool_size=2, log_file=f"{tmp}/vorn.log")
        assert client.ping() == "PONG"
        limiter = RateLimiter(client, GCRA(5, 60))
        allowed = [limiter.hit("smoke").allowed for _ in range(7)]
        assert allowed == [True] * 5 + [False] * 2, allowed
        check = subprocess.run([sys.executable, "-m", "vorn", "check", "--port", str(server.port)],
                               capture_output=True, text=True, timeout=60)
        assert check.returncode == 0, check.stdout + check.stderr
        print("against redis-server:", allowed.count(True), "of 7 hits admitted at 5/min; vorn check passed")
    demo = subprocess.run([sys.executable, "-m", "vorn", "demo", "--seconds", "3", "--no-progress"],
                          capture_output=True, text=True, timeout=120)
    assert demo.returncode == 0 and "GCRA" in demo.stdout, demo.stdout + demo.stderr
    print("vorn demo passed")


check_links()
check_metadata()
check_redis()
print("smoke: 3 passed, 0 failed")

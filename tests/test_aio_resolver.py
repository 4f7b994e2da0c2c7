"""Host names are resolved on the event loop's thread pool, not on the
loop: with a DNS server that answers only after a second, the loop keeps
running meanwhile, then the call reaches the server by the name.

The slow resolver lives in a network namespace of the test's own (`ip
netns`, root only), whose /etc/resolv.conf names it; slow_resolver.py runs
there, with the client, a redis-server and the DNS server."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from helpers import gap_allowed

# The largest pause of a 10 ms ticker on the loop that resolving may cause
# (on a quiet machine; see gap_allowed).
MAX_GAP = 0.05
SCRIPT = Path(__file__).with_name("slow_resolver.py")


def netns_usable() -> bool:
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = f"vorn-probe-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


pytestmark = pytest.mark.skipif(not netns_usable(), reason="needs root and `ip netns` for a resolver of its own")


@pytest.fixture
def namespace() -> Iterator[str]:
    """A network namespace with loopback up and a resolv.conf naming
    127.0.0.1 (ip netns exec mounts /etc/netns/NAME/* over /etc)."""
    name = f"vorn-dns-{os.getpid()}"
    etc = Path("/etc/netns") / name
    etc.mkdir(parents=True)
    (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n")
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)
        shutil.rmtree(etc, ignore_errors=True)
        try:
            Path("/etc/netns").rmdir()
        except OSError:
            pass


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_slow_resolver_leaves_the_loop_running(namespace: str, loop: str) -> None:
    done = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, str(SCRIPT), loop],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["pong"] == "PONG"
    assert result["took"] >= 1.0  # the resolver's delay
    allowed = gap_allowed(MAX_GAP, result["idle"])
    assert result["gap"] < allowed, f"the loop stood still for {result['gap'] * 1000:.0f} ms (idle: " \
                                    f"{result['idle'] * 1000:.0f} ms)"

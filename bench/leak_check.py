"""Long-running leak check for _vorn_core: memory and descriptors must stay flat.

Each cycle builds a client, runs every call (ping, load_script, eval_sha,
eval_script), drops all its connections on the server side and lets the
client reopen them, fails to build a client for a port nobody listens on,
and destroys the client. Every --slow-every cycles it also runs the failing
calls that go through all three attempts (a script that does not compile,
an unknown digest, the reload after SCRIPT FLUSH), which pause 150 ms each.

RSS (VmRSS) and the number of open descriptors are printed at every
checkpoint. The run fails (exit status 1) only if, after the warm-up (the
first checkpoint), descriptors grew at all or RSS grew by more than
--rss-tolerance-kb. Nothing here is timed.

    python bench/leak_check.py [--cycles N] [--checkpoint K] [--rss-tolerance-kb KB]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import tempfile

import redis

import _vorn_core
from vorn._local_server import PrivateRedis, free_port

SCRIPT = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
BAD_SCRIPT = "return {"


def rss_kb() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def expect_failure(call, message: str) -> None:
    try:
        call()
    except RuntimeError as e:
        if message not in str(e):
            raise AssertionError(f"unexpected failure: {e}") from e
    else:
        raise AssertionError(f"expected a failure with {message!r}")


def one_cycle(n: int, server: PrivateRedis, admin: redis.Redis, log_file: str, dead_port: int,
              slow: bool) -> None:
    client = _vorn_core.RedisClient(host=server.host, port=server.port, pool_size=2, log_file=log_file)
    assert client.ping() == "PONG"
    sha = client.load_script(SCRIPT)
    assert client.eval_sha(sha, [f"k{n}"], [n, -n]) == (n, float(-n))
    assert client.eval_script(sha, SCRIPT, [f"user:{n}"], [n, 2], "rl:") == (n, 2.0)

    # The server drops both connections; the next calls reopen them.
    for c in admin.client_list():
        if int(c["id"]) != admin.client_id():
            admin.client_kill_filter(_id=c["id"])
    assert client.ping() == "PONG"
    assert client.eval_sha(sha, [], [1, n]) == (1, float(n))

    expect_failure(
        lambda: _vorn_core.RedisClient(host=server.host, port=dead_port, pool_size=2, log_file=log_file),
        "Redis Connection Failed: ")

    if slow:
        expect_failure(lambda: client.load_script(BAD_SCRIPT), "SCRIPT LOAD error: ")
        expect_failure(lambda: client.eval_sha("0" * 40, [], [1, 2]), "NOSCRIPT")
        admin.script_flush()
        assert client.eval_script(sha, SCRIPT, ["k"], [3, 4]) == (3, 4.0)
    del client


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--checkpoint", type=int, default=200, help="cycles between measurements")
    parser.add_argument("--slow-every", type=int, default=20, help="cycles between the slow failures")
    parser.add_argument("--rss-tolerance-kb", type=int, default=2048,
                        help="allowed RSS growth after the warm-up; negative: report only")
    opts = parser.parse_args()
    if opts.cycles < 2 * opts.checkpoint:
        parser.error("--cycles must cover at least two checkpoints")

    server = PrivateRedis().start()
    admin = redis.Redis(host=server.host, port=server.port)
    tmp = tempfile.TemporaryDirectory(prefix="vorn-leak-")
    log_file = os.path.join(tmp.name, "leak.log")
    dead_port = free_port()
    points: list[tuple[int, int, int]] = []
    try:
        print(f"{'cycle':>7} {'rss_kb':>9} {'fds':>5}")
        for n in range(1, opts.cycles + 1):
            one_cycle(n, server, admin, log_file, dead_port, slow=n % opts.slow_every == 0)
            if n % opts.checkpoint == 0:
                gc.collect()
                os.truncate(log_file, 0)  # the file's size is not what is measured
                points.append((n, rss_kb(), len(os.listdir("/proc/self/fd"))))
                print(f"{n:>7} {points[-1][1]:>9} {points[-1][2]:>5}", flush=True)
    finally:
        admin.close()
        server.cleanup()
        tmp.cleanup()

    (_, base_rss, base_fds), (_, end_rss, end_fds) = points[0], points[-1]
    rss_growth, fd_growth = end_rss - base_rss, end_fds - base_fds
    print(f"after warm-up (cycle {points[0][0]} -> {points[-1][0]}): "
          f"rss {rss_growth:+d} kB, fds {fd_growth:+d}")
    failed = False
    if fd_growth > 0:
        print("FAIL: open descriptors grew")
        failed = True
    if opts.rss_tolerance_kb >= 0 and rss_growth > opts.rss_tolerance_kb:
        print(f"FAIL: RSS grew by more than {opts.rss_tolerance_kb} kB")
        failed = True
    if not failed:
        print("OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""Instructions and heap calls per call, counted by valgrind's callgrind.

Runs a small driver process under callgrind twice, with N1 and N2 calls of one
method against a private redis-server, and divides the difference by N2 - N1:
start-up, import and connection costs cancel out and what is left is the
client-side cost of one call, from the Python loop down to the socket (the
kernel's side of the system calls is not counted).

    .venv/bin/python bench/instructions.py              eval_sha, eval_script, redis-py evalsha
    .venv/bin/python bench/instructions.py --path DIR   measure a _vorn_core built into DIR instead
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
HEAP = ("malloc", "calloc", "realloc", "free")


def driver(port: int, calls: int, method: str) -> None:
    sys.path.insert(0, str(HERE))
    from run import ARGS, DERIVED_KEY, KEY, PREFIX, SCRIPT

    if method == "redis-py":
        import redis

        r = redis.Redis(host="127.0.0.1", port=port)
        sha = r.script_load(SCRIPT)
        fn, args = r.evalsha, (sha, 1, DERIVED_KEY, *ARGS)
    else:
        from _vorn_core import RedisClient

        log_dir = tempfile.mkdtemp(prefix="vorn-instr-")
        client = RedisClient("127.0.0.1", port, 1, 1000, os.path.join(log_dir, "vorn_debug.log"), False)
        sha = client.load_script(SCRIPT)
        if method == "eval_sha":
            fn, args = client.eval_sha, (sha, [DERIVED_KEY], ARGS)
        else:
            fn, args = client.eval_script, (sha, SCRIPT, [KEY], ARGS, PREFIX)
    for _ in range(calls):
        fn(*args)


def heap_calls(out_file: str) -> dict[str, int]:
    """Calls of the C heap functions, from callgrind's call records."""
    names: dict[str, str] = {}
    counts = dict.fromkeys(HEAP, 0)
    target = None
    with open(out_file) as f:
        for line in f:
            if line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2).strip()
                    target = names.get(m.group(1))
            elif line.startswith("calls=") and target is not None:
                base = target.split("'")[0]
                if base in counts:
                    counts[base] += int(line.split()[0][6:])
                target = None
    return counts


def measure(port: int, calls: int, method: str, path: str | None) -> tuple[int, dict[str, int]]:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                               __file__, "--driver", str(port), str(calls), method],
                              env=env, capture_output=True, text=True, timeout=600)
        m = re.search(r"Collected : (\d+)", proc.stderr)
        if proc.returncode != 0 or m is None:
            sys.exit(f"callgrind run failed:\n{proc.stderr[-2000:]}")
        return int(m.group(1)), heap_calls(out)


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--driver":
        driver(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--path", help="directory holding the _vorn_core to measure (default: the installed one)")
    ap.add_argument("--n1", type=int, default=1000)
    ap.add_argument("--n2", type=int, default=3000)
    ap.add_argument("methods", nargs="*", default=["eval_sha", "eval_script", "redis-py"])
    opts = ap.parse_args()

    sys.path.insert(0, str(HERE))
    from run import start_server

    server = start_server()
    try:
        print(f"{'method':<14}{'instructions/call':>18}" + "".join(f"{h + '/call':>14}" for h in HEAP))
        for method in opts.methods:
            ir1, heap1 = measure(server.port, opts.n1, method, opts.path)
            ir2, heap2 = measure(server.port, opts.n2, method, opts.path)
            span = opts.n2 - opts.n1
            print(f"{method:<14}{(ir2 - ir1) / span:>18.0f}"
                  + "".join(f"{(heap2[h] - heap1[h]) / span:>14.2f}" for h in HEAP), flush=True)
    finally:
        server.cleanup()


if __name__ == "__main__":
    main()

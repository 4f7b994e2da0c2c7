"""The `vorn` command: demo and check, exit codes and messages."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from servers import CLI, SERVER, free_port, server_identity

import vorn.demo as demo
from vorn._resp import Endpoint
from vorn import GCRA, FixedWindow, RedisClient, SlidingWindow, TokenBucket


VORN = [sys.executable, "-m", "vorn"]
ROW = re.compile(r"^  (fixed window|sliding window|token bucket|GCRA) +(\d+) +(\d+) +(\d+) +\d+%$", re.M)


def vorn(*args: str, **kw) -> subprocess.CompletedProcess[str]:
    return subprocess.run(VORN + list(args), capture_output=True, text=True, timeout=120, **kw)


def port_is_closed(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    return False


def test_console_script_is_installed():
    run = subprocess.run([str(Path(sys.executable).parent / "vorn"), "--version"],
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "vorn 0.1.0\n")


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["bogus"], "invalid choice: 'bogus'"),
    (["check", "--port", "0"], "port must lie in 1..65535, got 0"),
    (["check", "--port", "http"], "not a port number: 'http'"),
    (["demo", "--clients", "0"], "must be at least 1, got 0"),
    (["demo", "--period", "0.0001"], "period must be a whole number of milliseconds, got 0.0001 s"),
    (["demo", "--rules", "10/s,10/x"], "argument --rules: bad rule '10/x': expected LIMIT/UNIT such as 10/s or "
                                      "100/5m, with the unit s, m, h or d"),
    (["demo", "--rules", "10/s,,1/d"], "bad rule ''"),
    (["demo", "--rules", "0/s"], "bad rule '0/s': the limit and the count of units must be at least 1"),
    (["demo", "--rules", "10/s,10/1s"], "the rule '10/1s' is given twice"),
    (["demo", "--rules", "10/s", "--limit", "3"], "give --rules or --limit/--period, not both"),
    (["check", "--url", "redis://127.0.0.1:1", "--port", "1"], "give --url or --host/--port, not both"),
    (["demo", "--cluster", "--port", "7000"], "with --cluster, name the cluster's nodes with --url "
                                              "redis://HOST:PORT[,HOST:PORT...] instead of --host/--port"),
    (["demo", "--url", "redis://127.0.0.1:1,127.0.0.1:2"], "--url names several nodes, which only a Redis "
                                                           "Cluster has (add --cluster for a Redis Cluster)"),
])
def test_usage_errors_exit_2_with_usage(args, message):
    run = vorn(*args)
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith("usage: vorn")
    assert message in run.stderr.splitlines()[-1]


def test_check_reports_a_healthy_server(redis_server, r):
    run = vorn("check", "--host", redis_server.host, "--port", str(redis_server.port))
    assert (run.returncode, run.stderr) == (0, "")
    out = run.stdout
    assert out.startswith(f"vorn check 127.0.0.1:{redis_server.port}\n")
    assert re.search(r"^  ping +PONG, \d+\.\d{3} ms round trip \(median of 5\)$", out, re.M)
    name, version, mode = server_identity({k: str(v) for k, v in r.info("server").items()})
    assert (name, mode) == ("valkey" if "valkey" in SERVER else "redis", "standalone")
    assert f"  server        {name} {version} (standalone, uptime " in out
    assert "  script cache  SCRIPT LOAD + EVALSHA ok (" in out
    assert "  scripts       fixed, sliding, token, gcra load\n" in out
    assert out.endswith("ok\n")
    assert set(r.script_exists(FixedWindow.sha, SlidingWindow.sha, TokenBucket.sha, GCRA.sha)) == {True}


@pytest.mark.parametrize("fields, identity", [
    ({"redis_version": "7.0.15", "redis_mode": "standalone"}, ("redis", "7.0.15", "standalone")),
    ({"redis_version": "8.0.2", "redis_mode": "cluster"}, ("redis", "8.0.2", "cluster")),
    # Valkey keeps redis_version at a fixed compatibility value and has no redis_mode
    ({"redis_version": "7.2.4", "server_name": "valkey", "valkey_version": "8.1.1", "server_mode": "cluster"},
     ("valkey", "8.1.1", "cluster")),
    ({}, ("redis", "?", "?")),
])
def test_the_server_is_named_by_what_info_reports(fields, identity):
    assert server_identity(fields) == identity


def test_check_of_a_closed_port_is_one_line_on_stderr():
    port = free_port()
    run = vorn("check", "--port", str(port))
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"vorn: cannot connect to 127.0.0.1:{port}: Connection refused\n"


def test_check_of_a_server_that_wants_a_password_fails_clearly(private_server):
    import redis

    redis.Redis(port=private_server.port).config_set("requirepass", "secret")
    run = vorn("check", "--port", str(private_server.port))
    assert run.returncode == 1
    assert run.stderr == (f"vorn: 127.0.0.1:{private_server.port}: NOAUTH Authentication required. "
                          "(give the password with --url redis://:PASSWORD@HOST:PORT)\n")
    run = vorn("check", "--url", f"redis://:wrong@127.0.0.1:{private_server.port}")
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and "WRONGPASS" in run.stderr, run.stderr
    run = vorn("check", "--url", f"redis://:secret@127.0.0.1:{private_server.port}")
    assert (run.returncode, run.stderr) == (0, ""), run.stderr


def table(out: str) -> dict[str, tuple[int, int, int]]:
    return {m[0]: (int(m[1]), int(m[2]), int(m[3])) for m in ROW.findall(out)}


def test_demo_runs_on_a_private_server_and_stops_it():
    run = vorn("demo", "--seconds", "6", "--clients", "5")
    assert (run.returncode, run.stderr) == (0, "")
    started = re.match(rf"started {re.escape(os.path.basename(SERVER))} [\d.]+ on 127\.0\.0\.1:(\d+) "
                       r"\(private, no persistence, pid \d+\)\n", run.stdout)
    assert started, run.stdout
    port = int(started[1])
    assert run.stdout.endswith(f"stopped {os.path.basename(SERVER)} on 127.0.0.1:{port}\n")
    assert port_is_closed(port)
    offered = int(re.search(r"5 clients, (\d+) requests in 6 s", run.stdout)[1])
    rows = table(run.stdout)
    assert list(rows) == ["fixed window", "sliding window", "token bucket", "GCRA"]
    for admitted, refused, allows in rows.values():
        assert admitted + refused == offered
        assert 0 < admitted <= allows
    assert rows["fixed window"][2] == 60  # 10 per window, 6 windows
    assert rows["token bucket"] == rows["GCRA"]
    # not a terminal: no bar, no colours, one line per algorithm instead
    assert "\r" not in run.stdout and "\033[" not in run.stdout
    assert re.search(r"^  GCRA +\d+ requests in \d+\.\d\d s$", run.stdout, re.M)


def test_demo_is_repeatable_and_uses_a_given_server(redis_server, r):
    args = ("demo", "--host", "127.0.0.1", "--port", str(redis_server.port), "--seconds", "4", "--no-progress")
    first, second = vorn(*args), vorn(*args)
    assert first.returncode == second.returncode == 0
    assert first.stdout.startswith(f"using the Redis server at 127.0.0.1:{redis_server.port}")
    assert table(first.stdout) == table(second.stdout) != {}
    keys = r.keys("vorn:demo:*")
    assert len(keys) == 8 and all(re.fullmatch(rb"vorn:demo:[0-9a-f]{12}:(fixed|sliding|token|gcra):[0-9a-f]{64}", k)
                                  for k in keys)


def test_demo_numbers_match_the_limit_arithmetic():
    cfg = demo.DemoConfig(limit=5, period=2.0, clients=3, seconds=9)
    requests = demo.make_requests(cfg)
    assert requests == sorted(requests) and requests == demo.make_requests(cfg)
    assert all(0 <= t < 9000 and 0 <= c < 3 for t, c in requests)
    fw, sw, tb, gc = (rules for rules, in cfg.limiters())  # one rule per algorithm: one limit
    assert demo.allowed_by_limit(fw, 0, 8999) == 5 * 5 == demo.allowed_by_limit(sw, 0, 8999)
    assert demo.allowed_by_limit(fw, 1999, 2000) == 10
    assert demo.allowed_by_limit(tb, 0, 8999) == 5 + 8999 * 5 // 2000 == demo.allowed_by_limit(gc, 0, 8999)


@pytest.mark.parametrize("args, message", [
    ((), f"{SERVER} not found on PATH (install it, or give --host/--port)"),
    (("--cluster",), f"{SERVER} and {CLI} not found on PATH (install "
                     + ("redis-server and redis-tools" if SERVER == "redis-server" else f"{SERVER} and {CLI}")
                     + ", or give --url)"),
])
def test_demo_without_redis_server_on_path_says_so(tmp_path, args, message):
    run = vorn("demo", *args, env={**os.environ, "PATH": str(tmp_path)})
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"vorn: {message}\n"


def sigint_as_on_a_terminal() -> None:
    """In the child, before it runs: SIGINT's default action, even where
    this run was started with SIGINT ignored (a background job of a shell
    script), which Python would leave ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("sig, code, message", [
    (signal.SIGINT, 130, "vorn: interrupted\n"),
    (signal.SIGTERM, 128 + signal.SIGTERM, ""),
])
def test_demo_stops_its_server_when_interrupted(sig, code, message):
    proc = subprocess.Popen(VORN + ["demo", "--seconds", "3000", "--clients", "50"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=sigint_as_on_a_terminal)
    assert proc.stdout is not None and proc.stderr is not None
    first = proc.stdout.readline()
    port = int(re.search(r"127\.0\.0\.1:(\d+)", first)[1])
    time.sleep(0.3)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == code
    assert err == message
    assert "stopped" not in out and "admitted" not in out
    assert port_is_closed(port)


def test_demo_draws_a_progress_bar_on_a_terminal():
    import pty

    leader, follower = pty.openpty()
    proc = subprocess.Popen(VORN + ["demo", "--seconds", "5"], stdout=follower, stderr=follower,
                            env={**os.environ, "TERM": "xterm"})
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(leader)
    assert proc.wait(60) == 0
    text = b"".join(chunks).decode()
    assert re.search(r"\r  \[#+-*\] +\d+%  fixed window", text)
    assert "\r  [" + "#" * 30 + "] 100%  GCRA" in text
    assert "\033[1m20 clients" in text  # bold heading on a terminal


def test_demo_reports_a_server_lost_midway_in_one_line(private_server):
    proc = subprocess.Popen(VORN + ["demo", "--port", str(private_server.port), "--seconds", "3000",
                                    "--clients", "50", "--no-progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    assert proc.stdout.readline().startswith("using the Redis server at 127.0.0.1:")
    time.sleep(0.3)
    private_server.stop()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert re.fullmatch(r"vorn: demo failed: .+\n", err), err


@pytest.mark.parametrize("command", ["check", "demo"])
def test_url_reaches_the_server(redis_server, r, command):
    url = f"redis://127.0.0.1:{redis_server.port}"
    args = ("--seconds", "2", "--no-progress") if command == "demo" else ()
    run = vorn(command, "--url", url, *args)
    assert (run.returncode, run.stderr) == (0, "")
    assert f"127.0.0.1:{redis_server.port}" in run.stdout.splitlines()[0]


def test_check_over_a_unix_socket_with_a_password(tmp_path):
    from servers import RedisServer

    server = RedisServer(extra_args=("--requirepass", "s3cret"), unix_socket=True).start()
    try:
        ok = vorn("check", "--url", f"unix://:s3cret@{server.unix_path}?db=1")
        assert (ok.returncode, ok.stderr) == (0, ""), ok.stderr
        assert server.unix_path in ok.stdout
        wrong = vorn("check", "--url", f"unix://:nope@{server.unix_path}")
        assert wrong.returncode == 1
        assert len(wrong.stderr.splitlines()) == 1 and "WRONGPASS" in wrong.stderr
        assert "nope" not in wrong.stderr and "s3cret" not in wrong.stdout + wrong.stderr
    finally:
        server.cleanup()


def test_demo_applies_several_limits_together(redis_server, r):
    run = vorn("demo", "--port", str(redis_server.port), "--rules", "10/s, 100/m", "--seconds", "30",
               "--no-progress")
    assert (run.returncode, run.stderr) == (0, "")
    assert "against the limits 10 per 1 s and 100 per 60 s together\n" in run.stdout
    offered = int(re.search(r"20 clients, (\d+) requests in 30 s", run.stdout)[1])
    rows = table(run.stdout)
    # the run lies within one minute: the windows admit that minute's 100, the
    # bucket and GCRA their burst of 10 (the smaller) plus the minute's refill
    assert rows["fixed window"] == rows["sliding window"] == (100, offered - 100, 100)
    assert rows["token bucket"] == rows["GCRA"] and rows["GCRA"][0] == rows["GCRA"][2]
    # one hash per algorithm and key, a field group per rule
    fields = {k.split(b":")[3]: set(r.hkeys(k)) for k in r.keys("vorn:demo:*")}
    assert fields == {b"fixed": {b"1.w", b"1.n", b"2.w", b"2.n"}, b"sliding": {b"1.w", b"1.n", b"1.p", b"2.w",
                      b"2.n", b"2.p"}, b"token": {b"1.t", b"1.v", b"2.t", b"2.v"}, b"gcra": {b"1.s", b"1.f",
                      b"2.s", b"2.f"}}


@pytest.mark.parametrize("setup, memory, warning", [
    ([], "maxmemory-policy noeviction, no maxmemory set", None),
    ([("maxmemory-policy", "allkeys-lru"), ("maxmemory", "100mb")],
     "maxmemory-policy allkeys-lru, maxmemory 104857600 bytes", "lets the server evict the limiters' keys"),
    ([("maxmemory-policy", "volatile-ttl")], "maxmemory-policy volatile-ttl, no maxmemory set",
     "evict keys with a TTL when memory runs short, and every limiter key has one"),
    ("no CONFIG", "maxmemory-policy noeviction, no maxmemory set (from INFO memory: CONFIG GET was refused: NOPERM",
     None),
])
def test_check_reports_whether_the_server_may_evict_the_limiters_keys(private_server, setup, memory, warning):
    import redis

    admin = redis.Redis(port=private_server.port)
    if setup == "no CONFIG":
        admin.execute_command("ACL", "SETUSER", "default", "-config")
    else:
        for name, value in setup:
            admin.config_set(name, value)
    run = vorn("check", "--port", str(private_server.port))
    assert (run.returncode, run.stderr) == (0, ""), run.stdout
    (line,) = [x for x in run.stdout.splitlines() if x.startswith("  memory  ")]
    assert line.removeprefix("  memory").lstrip().startswith(memory)
    warnings = [x for x in run.stdout.splitlines() if x.startswith("  warning: ")]
    assert [warning in w and w.endswith("Use noeviction.") for w in warnings] == ([True] if warning else [])


@pytest.mark.parametrize("url, where", [
    ("redis://127.0.0.1", Endpoint("127.0.0.1", 6379)),
    ("redis://:p%40ss@host:7000/2", Endpoint("host", 7000, password="p@ss")),
    ("redis://al%3Ace:pw@[::1]:7000", Endpoint("::1", 7000, username="al:ce", password="pw")),
    ("rediss://host", Endpoint("host", 6379, tls=True)),
    ("unix://u:pw@/run/redis.sock?db=3", Endpoint(path="/run/redis.sock", username="u", password="pw")),
])
def test_the_command_lines_own_connections_read_the_url(url, where):
    assert Endpoint.from_url(url) == where


@pytest.mark.parametrize("url, message", [
    ("http://u:secret@host", "the URL must start with redis://, rediss:// or unix://, got 'http://u:***@host'"),
    ("redis://:secret@host:http", "bad port in 'redis://:***@host:http'"),
    ("unix://", "no socket path in 'unix://'"),
])
def test_bad_urls_are_refused_without_their_password(url, message):
    with pytest.raises(ValueError) as info:
        Endpoint.from_url(url)
    assert str(info.value) == message


CLUSTER_STARTED = re.compile(rf"started a Redis Cluster of 3 masters, {re.escape(os.path.basename(SERVER))} "
                             r"[\d.]+, in \d+\.\d s "
                             r"\(private, no replicas, no persistence\):\n")
CLUSTER_NODE = re.compile(r"  127\.0\.0\.1:(\d+)  bus port (\d+)  pid (\d+)  slots ([\d -]+)\n")


def process_is_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_demo_runs_on_a_private_cluster_and_stops_it():
    run = vorn("demo", "--cluster", "--seconds", "2", "--clients", "5", "--no-progress")
    assert (run.returncode, run.stderr) == (0, "")
    assert CLUSTER_STARTED.match(run.stdout), run.stdout
    nodes = CLUSTER_NODE.findall(run.stdout)
    assert len(nodes) == 3 and len({port for port, *_ in nodes}) == 3
    assert " ".join(slots for *_, slots in nodes) == "0-5460 5461-10922 10923-16383"
    addresses = ", ".join(f"127.0.0.1:{port}" for port, *_ in nodes)
    assert run.stdout.endswith(f"stopped the Redis Cluster ({addresses})\n")
    offered = int(re.search(r"5 clients, (\d+) requests in 2 s", run.stdout)[1])
    rows = table(run.stdout)
    assert list(rows) == ["fixed window", "sliding window", "token bucket", "GCRA"]
    assert all(admitted + refused == offered and 0 < admitted <= allows
               for admitted, refused, allows in rows.values())
    # the same traffic gives the same answers as on a single server
    single = vorn("demo", "--seconds", "2", "--clients", "5", "--no-progress")
    assert table(single.stdout) == rows
    # no redis-server is left behind, and neither are its ports
    for port, bus, pid, _ in nodes:
        assert process_is_gone(int(pid))
        assert port_is_closed(int(port)) and port_is_closed(int(bus))


@pytest.mark.parametrize("sig, code, message", [
    (signal.SIGINT, 130, "vorn: interrupted\n"),
    (signal.SIGTERM, 128 + signal.SIGTERM, ""),
])
def test_demo_stops_its_cluster_when_interrupted(sig, code, message):
    proc = subprocess.Popen(VORN + ["demo", "--cluster", "--seconds", "3000", "--clients", "50"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=sigint_as_on_a_terminal)
    assert proc.stdout is not None
    assert CLUSTER_STARTED.match(proc.stdout.readline())
    nodes = [CLUSTER_NODE.fullmatch(proc.stdout.readline()) for _ in range(3)]
    assert all(nodes)
    time.sleep(0.3)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (code, message)
    assert "stopped" not in out and "admitted" not in out
    assert all(process_is_gone(int(node[3])) and port_is_closed(int(node[1])) for node in nodes)


def test_demo_runs_on_a_given_cluster(redis_cluster):
    url = "redis://" + ",".join(node.address for node in redis_cluster.masters()[:2])
    try:
        run = vorn("demo", "--cluster", "--url", url, "--seconds", "2", "--no-progress")
        assert (run.returncode, run.stderr) == (0, "")
        assert run.stdout.startswith(f"using the Redis Cluster at {url} (keys under vorn:demo:)\n")
        assert len(table(run.stdout)) == 4
        keys = [key for node in redis_cluster.masters() for key in node.call("KEYS", "vorn:demo:*")]
        assert len(keys) == 4
    finally:
        for node in redis_cluster.masters():
            node.call("FLUSHALL")

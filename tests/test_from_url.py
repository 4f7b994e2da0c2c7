"""RedisClient.from_url: the client for real deployments.

Logins, databases, Unix sockets, calls that wait without the interpreter
lock, Ctrl-C, command timeouts, close() and logging that can be switched off.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import quote

import pytest
import redis

import _vorn_core
from _vorn_core import RedisClient
from helpers import client_ports, log_lines
from servers import RedisServer, read_command

ECHO = "return {tonumber(ARGV[1]), tonumber(ARGV[2])}"
COUNT = "return {redis.call('INCR', KEYS[1]), tonumber(ARGV[1])}"
PASSWORD = "p@ss:w/rd%é"


@pytest.fixture
def server_factory():
    started: list[RedisServer] = []

    def start(*extra: str, unix_socket: bool = False) -> RedisServer:
        server = RedisServer(extra_args=extra, unix_socket=unix_socket).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.cleanup()


def url_of(server: RedisServer, userinfo: str = "", path: str = "") -> str:
    return f"redis://{userinfo}{server.host}:{server.port}{path}"


# --- URLs -------------------------------------------------------------------

BAD_URLS = [
    ("http://127.0.0.1:{port}", "unsupported scheme 'http'"),
    ("127.0.0.1:{port}", "expected redis://, rediss:// or unix://"),
    ("redis://", "no host"),
    ("redis://127.0.0.1:0", "the port must be a number from 1 to 65535, got '0'"),
    ("redis://127.0.0.1:65536", "the port must be a number from 1 to 65535, got '65536'"),
    ("redis://127.0.0.1:6x", "the port must be a number from 1 to 65535, got '6x'"),
    ("redis://127.0.0.1:", "empty port"),
    ("redis://127.0.0.1:{port}/one", "the database must be a non-negative number, got 'one'"),
    ("redis://127.0.0.1:{port}/-1", "the database must be a non-negative number, got '-1'"),
    ("redis://127.0.0.1:{port}?timeout=1", "unknown query parameter 'timeout'"),
    ("redis://127.0.0.1:{port}#frag", "a fragment ('#') is not allowed"),
    ("redis://::1:{port}", "an IPv6 host must be written in brackets"),
    ("redis://[::1:{port}", "unclosed '[' in the host"),
    ("redis://127.0.0.1:1,127.0.0.1:2", "more than one host"),
    ("redis://secret@127.0.0.1:{port}", "the user information must be [username]:password"),
    ("redis://:sec%zzret@127.0.0.1:{port}", "bad percent-encoding in the password"),
    ("redis://us%4@127.0.0.1:{port}", "the user information must be [username]:password"),
    ("unix://", "no socket path"),
    ("unix://relative/sock", "the socket path must be absolute"),
    ("unix:///tmp/x.sock?db=two", "the database must be a non-negative number, got 'two'"),
    ("unix:///tmp/x.sock?dbx=1", "unknown query parameter 'dbx'"),
]


@pytest.mark.parametrize("url, part", BAD_URLS)
def test_bad_urls_are_refused_before_anything_is_opened(url, part, redis_server, r, tmp_path):
    log = tmp_path / "x.log"
    with pytest.raises(ValueError) as e:
        RedisClient.from_url(url.format(port=redis_server.port), log_file=str(log))
    assert str(e.value) == f"invalid Redis URL: {part}" or part in str(e.value)
    assert "secret" not in str(e.value) and "sec%zz" not in str(e.value)
    assert client_ports(r) == [] and not log.exists()


@pytest.mark.parametrize("options, message", [
    ({"pool_size": 0}, "pool_size must be at least 1"),
    ({"pool_size": -3}, "pool_size must be at least 1"),
    ({"connect_timeout_ms": 0}, "connect_timeout_ms must be at least 1"),
    ({"command_timeout_ms": 0}, "command_timeout_ms must be at least 1"),
    ({"ssl_ca_certs": "/etc/ssl/certs/ca-certificates.crt"}, "^ssl_ca_certs is given, but the URL does not ask for TLS"),
    ({"ssl_certfile": "client.crt"}, "^ssl_certfile is given, but the URL does not ask for TLS"),
    ({"ssl_keyfile": "client.key"}, "^ssl_keyfile is given, but the URL does not ask for TLS"),
])
def test_bad_options_are_refused(options, message, redis_server, r):
    with pytest.raises(ValueError, match=message):
        RedisClient.from_url(url_of(redis_server), **options)
    assert client_ports(r) == []


def test_keyword_options_only():
    with pytest.raises(TypeError):
        RedisClient.from_url("redis://127.0.0.1:1", 5)  # type: ignore[misc]


@pytest.mark.skipif(_vorn_core.RedisClient.from_url.__doc__ is None, reason="no docstring")
def test_tls_url_without_tls_support_says_so(redis_server):
    try:
        RedisClient.from_url(f"rediss://{redis_server.host}:{redis_server.port}", connect_timeout_ms=300)
    except ValueError as e:
        assert str(e) == "rediss:// needs TLS, and this build of vorn has no TLS support"
    except _vorn_core.RedisConnectionError:
        pass  # a TLS build: the plain server fails the handshake
    else:
        pytest.fail("a TLS handshake with a plain server succeeded")


# --- logins and databases ---------------------------------------------------

def our_clients(admin: redis.Redis) -> list[dict]:
    me = admin.client_id()
    return [c for c in admin.client_list() if int(c["id"]) != me]


def test_password_database_and_reopened_connections(server_factory, tmp_path):
    server = server_factory("--requirepass", PASSWORD)
    admin = redis.Redis(host=server.host, port=server.port, password=PASSWORD)
    log = tmp_path / "vorn.log"
    c = RedisClient.from_url(url_of(server, ":" + quote(PASSWORD, safe="") + "@", "/3"), pool_size=2,
                             log_file=str(log))
    sha = c.load_script(COUNT)
    assert c.eval_sha(sha, ["k"], [1]) == (1, 1.0)
    assert redis.Redis(host=server.host, port=server.port, password=PASSWORD, db=3).get("k") == b"1"
    assert sorted(int(cl["db"]) for cl in our_clients(admin)) == [3, 3]
    # Connections the server drops are reopened with AUTH and SELECT again.
    admin.client_kill_filter(skipme=True)
    assert c.eval_sha(sha, ["k"], [2]) == (2, 2.0)
    assert c.eval_sha(sha, ["k"], [3]) == (3, 3.0)
    assert sorted(int(cl["db"]) for cl in our_clients(admin)) == [3, 3]
    assert PASSWORD not in log.read_text() and quote(PASSWORD, safe="") not in log.read_text()


def test_acl_user(server_factory):
    server = server_factory()
    admin = redis.Redis(host=server.host, port=server.port)
    admin.acl_setuser("alice", enabled=True, passwords=["+" + PASSWORD], keys=["*"], commands=["+@all"])
    c = RedisClient.from_url(url_of(server, "alice:" + quote(PASSWORD, safe="") + "@"), pool_size=1)
    assert c.ping() == "PONG"
    assert [cl["user"] for cl in our_clients(admin)] == ["alice"]


@pytest.mark.parametrize("userinfo, error", [
    (":wrong@", "Authentication failed: WRONGPASS"),
    ("alice:" + quote(PASSWORD, safe="") + "@", "Authentication failed: WRONGPASS"),
    ("", "NOAUTH Authentication required."),
])
def test_refused_credentials_fail_the_construction_at_once(server_factory, tmp_path, userinfo, error):
    server = server_factory("--requirepass", PASSWORD)
    log = tmp_path / "vorn.log"
    with pytest.raises(_vorn_core.AuthenticationError) as e:
        RedisClient.from_url(url_of(server, userinfo), pool_size=3, log_file=str(log))
    assert str(e.value).startswith(error)
    assert "wrong" not in str(e.value) and PASSWORD not in str(e.value)
    assert not [m for _, level, m in log_lines(log) if level in ("warning", "error")]
    admin = redis.Redis(host=server.host, port=server.port, password=PASSWORD)
    stats = admin.info("errorstats")
    code = error.split()[-1] if "WRONGPASS" in error else "NOAUTH"
    assert stats[f"errorstat_{code}"]["count"] == 1  # one refusal, then nothing more
    assert our_clients(admin) == []


def test_unix_socket_with_password_and_database(server_factory):
    server = server_factory("--requirepass", PASSWORD, unix_socket=True)
    c = RedisClient.from_url(f"unix://:{quote(PASSWORD, safe='')}@{server.unix_path}?db=2", pool_size=1)
    sha = c.load_script(COUNT)
    assert c.eval_sha(sha, ["u"], [7]) == (1, 7.0)
    assert redis.Redis(unix_socket_path=server.unix_path, password=PASSWORD, db=2).get("u") == b"1"


def test_missing_socket_is_a_connection_error(tmp_path):
    with pytest.raises(_vorn_core.RedisConnectionError, match="^Redis Connection Failed: "):
        RedisClient.from_url(f"unix://{tmp_path}/nothing.sock")


# --- the interpreter lock, interrupts and timeouts ---------------------------

def ticks_during(action) -> tuple[int, object]:
    """How often another thread got to run while `action` ran."""
    ticks = [0]
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        result = action()
    finally:
        done.set()
        t.join()
    return ticks[0], result


def test_waiting_releases_the_interpreter_lock(private_server, server_factory):
    c = RedisClient.from_url(url_of(private_server), pool_size=1)
    healthy = RedisClient.from_url(url_of(server_factory()), pool_size=1)
    sha = c.load_script(ECHO)
    other = []

    def call_while_stalled():
        waker = private_server.stall(0.6)
        t = threading.Thread(target=lambda: other.extend(healthy.ping() for _ in range(20)))
        t.start()
        result = c.eval_sha(sha, [], [1, 2])
        t.join()
        waker.wait()
        return result

    ticks, result = ticks_during(call_while_stalled)
    assert result == (1, 2.0)
    assert ticks >= 20  # about 60 while the server was stopped
    assert other == ["PONG"] * 20


def test_n_threads_make_n_calls_at_once(fake_server):
    """A peer that answers only once four requests are waiting at once."""

    def gathering(conn, events):
        buf = bytearray()
        while (cmd := read_command(conn, buf)) is not None:
            if cmd[0] == b"PING":
                conn.sendall(b"+PONG\r\n")
                continue
            # The peer runs on threads of one process: count requests in a file.
            with open(f"/tmp/vorn-gather-{os.getppid()}", "a+") as f:
                f.write("x")
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and os.path.getsize(f"/tmp/vorn-gather-{os.getppid()}") < 4:
                time.sleep(0.005)
            conn.sendall(b"*2\r\n:%s\r\n:%d\r\n" % (cmd[-2], os.path.getsize(f"/tmp/vorn-gather-{os.getppid()}")))

    marker = Path(f"/tmp/vorn-gather-{os.getpid()}")
    marker.unlink(missing_ok=True)
    try:
        fake = fake_server(gathering)
        c = RedisClient.from_url(f"redis://127.0.0.1:{fake.port}", pool_size=4, command_timeout_ms=10_000)
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(c.eval_sha("x" * 40, [], [i, 0])))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Every reply saw all four requests waiting.
        assert sorted(results) == [(i, 4.0) for i in range(4)]
    finally:
        marker.unlink(missing_ok=True)


@pytest.mark.parametrize("how", ["SIGINT", "handler"])
def test_ctrl_c_interrupts_a_wait_and_the_connection_is_renewed(private_server, how):
    c = RedisClient.from_url(url_of(private_server), pool_size=1)
    sha = c.load_script(ECHO)
    if how == "SIGINT":
        # Python's own handler, even where the run was started with SIGINT
        # ignored (a background job of a shell script)
        signum, handler = signal.SIGINT, signal.default_int_handler
    else:
        signum, handler = signal.SIGALRM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt())
    previous = signal.signal(signum, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signum))
    waker = private_server.stall(1.0)
    try:
        timer.start()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            c.eval_sha(sha, [], [1, 1])
        elapsed = time.monotonic() - started
    finally:
        timer.cancel()
        signal.signal(signum, previous)
        waker.wait()
    assert elapsed < 0.6  # the signal came at 0.2 s, the server woke at 1.0 s
    # The interrupted call's reply never reaches the next call.
    assert c.eval_sha(sha, [], [2, 2]) == (2, 2.0)


def test_command_timeout(private_server, tmp_path):
    log = tmp_path / "vorn.log"
    c = RedisClient.from_url(url_of(private_server), pool_size=1, command_timeout_ms=200, log_file=str(log))
    sha = c.load_script(COUNT)
    waker = private_server.stall(0.6)
    started = time.monotonic()
    with pytest.raises(_vorn_core.RedisTimeoutError) as e:
        c.eval_sha(sha, ["t"], [1])
    elapsed = time.monotonic() - started
    waker.wait()
    assert str(e.value) == "Redis command timed out after 200 ms"
    assert isinstance(e.value, _vorn_core.RedisConnectionError)
    assert 0.19 <= elapsed < 0.55
    # Sent once, not again: the server ran it when it woke up.
    assert c.eval_sha(sha, ["t"], [2]) == (2, 2.0)
    assert not [m for _, _, m in log_lines(log) if m.startswith("Attempt")]


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss (iproute2) to see socket timers")
def test_tcp_keepalive_is_on(redis_server):
    c = RedisClient.from_url(url_of(redis_server), pool_size=1)
    out = subprocess.run(["ss", "-tnpo", "state", "established", f"dport = :{redis_server.port}"],
                         capture_output=True, text=True).stdout
    ours = [line for line in out.splitlines() if f"pid={os.getpid()}," in line]
    assert ours and all("keepalive" in line for line in ours)
    del c


# --- closing and logging -----------------------------------------------------

@pytest.mark.parametrize("kind", ["from_url", "constructor"])
def test_close(kind, redis_server, r, log_file):
    c = (RedisClient.from_url(url_of(redis_server), pool_size=3) if kind == "from_url"
         else RedisClient(redis_server.host, redis_server.port, 3, log_file=str(log_file)))
    assert len(client_ports(r)) == 3
    c.close()
    assert client_ports(r) == []
    for _ in range(2):
        with pytest.raises(_vorn_core.RedisConnectionError, match="^client is closed$"):
            c.ping()
    c.close()
    with RedisClient.from_url(url_of(redis_server), pool_size=2) as d:
        assert d.ping() == "PONG"
    assert client_ports(r) == []


def test_close_while_other_threads_call(redis_server, r):
    c = RedisClient.from_url(url_of(redis_server), pool_size=2)
    sha = c.load_script(ECHO)
    outcomes: list[str] = []

    def caller(tag: int) -> None:
        for i in range(100_000):
            try:
                assert c.eval_sha(sha, [], [tag, i]) == (tag, float(i))
            except _vorn_core.RedisConnectionError as e:
                outcomes.append(str(e))
                return
        outcomes.append("finished")

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    c.close()
    for t in threads:
        t.join()
    assert outcomes == ["client is closed"] * 4
    assert client_ports(r) == []


def test_no_log_file_writes_nothing(redis_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = RedisClient.from_url(url_of(redis_server), pool_size=1)
    c.eval_script(c.load_script(ECHO), ECHO, ["k"], [1, 2])
    with pytest.raises(_vorn_core.ResponseError):
        c.eval_sha("0" * 40 + "x", [], [])
    assert list(tmp_path.iterdir()) == []


def test_threads_keep_logging_while_clients_replace_the_logger(redis_server, tmp_path):
    """Clients with a log file share the process-wide logger, which every new
    client replaces; calls in other threads must not notice."""
    c = RedisClient.from_url(url_of(redis_server), pool_size=4, log_file=str(tmp_path / "a.log"))
    sha = c.load_script(ECHO)
    stop = threading.Event()
    wrong: list[tuple] = []

    def caller(tag: int) -> None:
        i = 0
        while not stop.is_set() and i < 1_000_000:
            if c.eval_sha(sha, [], [tag, i]) != (tag, float(i)):
                wrong.append((tag, i))
            i += 1

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    try:
        for n in range(30):
            RedisClient.from_url(url_of(redis_server), pool_size=1, log_file=str(tmp_path / f"{n}.log")).ping()
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert wrong == []
    assert "eval_sha: keys=0, args=2" in (tmp_path / "29.log").read_text()

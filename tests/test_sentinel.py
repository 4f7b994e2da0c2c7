"""RedisClient.from_url on redis+sentinel:// URLs, against real sentinels: one
master, one replica and three sentinels on loopback, with passwords on the
data nodes and on the sentinels (vorn._local_sentinel). Failovers, demoted
masters, sentinels that are down, and the limiters on top."""

from __future__ import annotations

import hashlib
import re
import time
from pathlib import Path
from typing import Iterator
from urllib.parse import quote

import pytest
import redis

import _vorn_core
from _vorn_core import RedisClient, find_sentinel_master
from helpers import log_lines
from servers import FakeServer, free_port
from vorn import FixedWindow, RateLimiter
from vorn._local_sentinel import Failover, Instance, LocalSentinel

COUNT = "return {redis.call('INCR', KEYS[1]), 0}"
COUNT_SHA = hashlib.sha1(COUNT.encode()).hexdigest()
# Long enough for a failover after a SIGKILL (down after 1 s, then a vote,
# perhaps a second one) on a loaded machine.
FAILOVER_WITHIN = 30.0


@pytest.fixture
def deployment() -> Iterator[LocalSentinel]:
    """A deployment of the test's own, free to fail over."""
    with LocalSentinel() as d:
        yield d


@pytest.fixture(scope="module")
def shared() -> Iterator[LocalSentinel]:
    """One deployment for the tests that change nothing in it."""
    with LocalSentinel() as d:
        yield d


def client(d: LocalSentinel, log: Path, url: str | None = None, **kw: object) -> RedisClient:
    return RedisClient.from_url(url or d.url, log_file=str(log), **kw)  # type: ignore[arg-type]


def count(c: RedisClient, key: str = "n") -> int:
    return c.eval_script(COUNT_SHA, COUNT, [key], [])[0]


def data_client(node: Instance, db: int = 0) -> redis.Redis:
    return redis.Redis(host=node.host, port=node.port, password=node.password, db=db)


def replicated(d: LocalSentinel) -> None:
    """Until the replicas hold every write the master took."""
    d.wait_replicated()


def until_ok(call, within: float = FAILOVER_WITHIN):
    """Calls `call` until it returns; (its result, the errors seen meanwhile)."""
    errors: list[BaseException] = []
    deadline = time.monotonic() + within
    while True:
        try:
            return call(), errors
        except _vorn_core.RedisError as exc:
            errors.append(exc)
            if time.monotonic() > deadline:
                raise


def demote_quietly(d: LocalSentinel) -> tuple[Instance, Instance]:
    """A failover whose old master is demoted here, without closing any
    connection, before the sentinels would do it themselves (they wait a
    while): the clients' connections to it meet READONLY. (old, new)."""
    replicated(d)
    old, new = d.master(), d.data[1]
    for i in range(len(d.sentinels)):
        d.sentinel_command(i, "SENTINEL", "DEBUG", "publish-period", "5000")
    sentinels_name(d, new, d.failover())
    data_client(old).replicaof(new.host, new.port)
    assert d.role(old) == "slave"
    return old, new


def sentinels_name(d: LocalSentinel, node: Instance, failover: Failover | None = None,
                   within: float = FAILOVER_WITHIN) -> None:
    deadline = time.monotonic() + within
    while d.master_address() != (node.host, node.port):
        assert time.monotonic() < deadline, "the sentinels never named the new master"
        if failover is not None:
            failover.poke()
        time.sleep(0.02)


# --- URLs -------------------------------------------------------------------

BAD_URLS = [
    ("redis+sentinel://127.0.0.1:26379", "no service name"),
    ("redis+sentinel://127.0.0.1:26379/", "no service name"),
    ("redis+sentinel://127.0.0.1:26379/svc/", "empty database after the service name"),
    ("redis+sentinel://127.0.0.1:26379/svc/x", "the database must be a non-negative number, got 'x'"),
    ("redis+sentinel://127.0.0.1:0/svc", "the port must be a number from 1 to 65535, got '0'"),
    ("redis+sentinel://127.0.0.1:1,,127.0.0.1:2/svc", "no host"),
    ("redis+sentinel://::1/svc", "an IPv6 host must be written in brackets"),
    ("redis+sentinel://secret@127.0.0.1/svc", "the user information must be [username]:password"),
    ("redis+sentinel://:sec%zzret@127.0.0.1/svc", "bad percent-encoding in the password"),
    ("redis+sentinel://127.0.0.1/svc?sentinel_password=sec%zzret", "bad percent-encoding in the sentinel password"),
    ("redis+sentinel://127.0.0.1/svc?sentinel_username=sec%zz&sentinel_password=secret",
     "bad percent-encoding in the sentinel user name"),
    ("redis+sentinel://:secret@127.0.0.1/svc?timeout=1", "unknown query parameter 'timeout'"),
    ("redis+sentinel://127.0.0.1/svc#secret", "a fragment ('#') is not allowed"),
]


@pytest.mark.parametrize("url, part", BAD_URLS)
def test_bad_urls_name_the_part_and_no_credential(url, part, tmp_path):
    log = tmp_path / "x.log"
    for call in (lambda: RedisClient.from_url(url, log_file=str(log)), lambda: find_sentinel_master(url)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"invalid Redis URL: {part}" or part in str(e.value)
        assert "secret" not in str(e.value) and "sec%zz" not in str(e.value)
    assert not log.exists()


@pytest.mark.parametrize("hosts, asked", [
    ("127.0.0.1", ["127.0.0.1:26379"]),
    ("[::1]", ["::1:26379"]),
    ("127.0.0.1:{p},localhost", ["127.0.0.1:{p}", "localhost:26379"]),
])
def test_a_sentinel_port_defaults_to_26379(hosts, asked):
    port = free_port()
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        find_sentinel_master(f"redis+sentinel://{hosts.format(p=port)}/svc", connect_timeout_ms=500)
    named = re.findall(r"(?:: |; )([^ ;]+:\d+): ", str(e.value))
    assert named == [a.format(p=port) for a in asked], str(e.value)


def test_tls_sentinel_url_without_tls_support_says_so():
    port = free_port()
    try:
        RedisClient.from_url(f"rediss+sentinel://127.0.0.1:{port}/svc", connect_timeout_ms=300)
    except ValueError as e:
        assert str(e) == "rediss:// needs TLS, and this build of vorn has no TLS support"
    except _vorn_core.RedisConnectionError:
        pass  # a TLS build: nothing listens there
    else:
        pytest.fail("a client without a sentinel to ask")


# --- finding the master -----------------------------------------------------

def test_calls_reach_the_master_logged_in_with_its_database(shared, tmp_path):
    c = client(shared, tmp_path / "v.log", url=shared.url.replace(f"/{shared.service}?", f"/{shared.service}/3?"))
    assert c.ping() == "PONG"
    assert [count(c, "db3") for _ in range(3)] == [1, 2, 3]
    master = shared.master()
    key = hashlib.sha256(b"db3").hexdigest()
    assert data_client(master, db=3).get(key) == b"3" and data_client(master).get(key) is None
    (host, port), answered = find_sentinel_master(shared.url)
    assert (host, port) == (master.host, master.port)
    assert answered == [shared.sentinels[0].address]
    assert shared.password not in (tmp_path / "v.log").read_text()
    assert shared.sentinel_password not in (tmp_path / "v.log").read_text()


def test_percent_encoded_credentials_and_a_sentinel_user(shared, tmp_path):
    url = shared.url.replace("sentinel_password=", "sentinel_username=default&sentinel_password=")
    url = url.replace(f":{shared.password}@", f"default:{quote(shared.password, safe='')}@")
    assert count(client(shared, tmp_path / "v.log", url=url), "enc") == 1


def test_wrong_passwords(shared, tmp_path):
    wrong_master = shared.url.replace(f":{shared.password}@", ":nope-master@")
    with pytest.raises(_vorn_core.AuthenticationError) as e:
        client(shared, tmp_path / "v.log", url=wrong_master)
    assert "nope" not in str(e.value)
    wrong_sentinels = shared.url.replace(shared.sentinel_password, "nope-sentinel")
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        client(shared, tmp_path / "v.log", url=wrong_sentinels)
    message = str(e.value)
    assert message.startswith(f"No master for service '{shared.service}' from the sentinels: ")
    for s in shared.sentinels:
        assert f"{s.address}: Authentication failed: WRONGPASS" in message
    assert "nope" not in message and shared.password not in message
    assert "nope" not in (tmp_path / "v.log").read_text()


def test_a_service_no_sentinel_knows(shared, tmp_path):
    url = shared.url.replace(f"/{shared.service}?", "/other?")
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        client(shared, tmp_path / "v.log", url=url)
    assert str(e.value) == "No master for service 'other' from the sentinels: " + "; ".join(
        f"{s.address}: does not know the service" for s in shared.sentinels)


def test_one_sentinel_down_still_works_all_down_is_a_clear_error(deployment, tmp_path):
    d = deployment
    c = client(d, tmp_path / "v.log", pool_size=2)
    assert count(c) == 1
    d.kill(d.sentinels[0])
    assert count(client(d, tmp_path / "v.log")) == 2  # a new client: asks the next sentinel
    (_, _), answered = find_sentinel_master(d.url)
    assert answered == [d.sentinels[1].address]
    for s in d.sentinels[1:]:
        d.kill(s)
    # Connections that are open go on working; a new one finds no master.
    assert count(c) == 3
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        client(d, tmp_path / "v.log")
    assert str(e.value) == f"No master for service '{d.service}' from the sentinels: " + "; ".join(
        f"{s.address}: Redis Connection Failed: Connection refused" for s in d.sentinels)
    data_client(d.data[0]).client_kill_filter(_type="normal", skipme=True)
    with pytest.raises(_vorn_core.RedisConnectionError, match="No master for service"):
        count(c)


def test_a_stale_answer_is_not_taken(deployment, tmp_path):
    # A sentinel that names a replica (it has not heard of a failover yet)
    # is passed over for the next one.
    d = deployment
    first = d.sentinels[0]
    d.sentinel_command(0, "SENTINEL", "REMOVE", d.service)
    replica = d.data[1]
    d.sentinel_command(0, "SENTINEL", "MONITOR", d.service, replica.host, str(replica.port), "2")
    d.sentinel_command(0, "SENTINEL", "SET", d.service, "auth-pass", d.password)
    c = client(d, tmp_path / "v.log")
    assert count(c) == 1
    assert d.role(d.data[0]) == "master"
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        find_sentinel_master(d.url.replace(",".join(s.address for s in d.sentinels), first.address))
    assert f"named {replica.address}, which is not a master (role slave)" in str(e.value)


def test_the_sentinel_that_answered_is_asked_first_next_time(deployment, tmp_path):
    # A peer that hangs up on every connection, named before the real
    # sentinels: the first lookup tries it and moves on; later ones start
    # with the sentinel that answered and never come back to it. (Counting
    # a real sentinel's connections would count its peers' as well.)
    hang_up = FakeServer(lambda conn: conn.close())
    try:
        d = deployment
        url = d.url.replace("@", f"@127.0.0.1:{hang_up.port},", 1)
        c = client(d, tmp_path / "v.log", url=url, pool_size=3)
        assert hang_up.accepted == 1
        data_client(d.master()).client_kill_filter(_type="normal", skipme=True)
        before = [count(c, "asked-first") for _ in range(3)]
        assert before[1:] == [before[0] + 1, before[0] + 2]  # each connection looks the master up again
        assert hang_up.accepted == 1
    finally:
        hang_up.stop()


# --- failovers --------------------------------------------------------------

def test_sigkill_of_the_master_then_the_promoted_replica_counts_on(deployment, tmp_path):
    d = deployment
    c = client(d, tmp_path / "v.log", pool_size=3)
    assert [count(c) for _ in range(50)] == list(range(1, 51))
    replicated(d)
    old = d.master()
    d.kill(old)
    first, errors = until_ok(lambda: count(c))
    assert errors and all(isinstance(e, _vorn_core.RedisConnectionError) for e in errors)
    # Nothing was lost (every write had reached the replica), and every
    # count the client reports is the new master's.
    assert first == 51
    assert [count(c) for _ in range(20)] == list(range(52, 72))
    new = d.data[1]
    assert old is d.data[0]
    sentinels_name(d, new)  # the first sentinel may hear of the switch last
    assert data_client(new).get(hashlib.sha256(b"n").hexdigest()) == b"71"
    # The replica held no script (scripts replicate their effects): it was
    # loaded into the new master.
    reloads = [m for _, _, m in log_lines(tmp_path / "v.log") if m == "NOSCRIPT received, re-loading script..."]
    assert len(reloads) == 2


def test_manual_failover_reaches_the_caller_as_no_error(deployment, tmp_path):
    d = deployment
    c = client(d, tmp_path / "v.log", pool_size=2)
    assert count(c) == 1
    old = d.master()
    failover = d.failover()
    deadline = time.monotonic() + FAILOVER_WITHIN
    # The sentinels turn the old master into a replica (closing its clients'
    # connections) a moment after they announce the new one.
    while d.role(old) != "slave":
        count(c)
        assert time.monotonic() < deadline, open(d.sentinels[0].log_path).read()[-2000:]
        failover.poke()
        time.sleep(0.01)
    new = d.data[1]
    sentinels_name(d, new)
    before = int(data_client(new).get(hashlib.sha256(b"n").hexdigest()) or 0)
    assert count(c) == before + 1


def test_a_demoted_masters_readonly_leads_to_the_new_master(deployment, tmp_path):
    d = deployment
    log = tmp_path / "v.log"
    c = client(d, log, pool_size=2)
    assert [count(c) for _ in range(2)] == [1, 2]
    _, new = demote_quietly(d)
    assert [count(c) for _ in range(3)] == [3, 4, 5]
    assert data_client(new).get(hashlib.sha256(b"n").hexdigest()) == b"5"
    warnings = [m for _, level, m in log_lines(log) if level == "warning"]
    assert any(m.startswith("Attempt 1/3 failed: READONLY You can't write against a read only replica") for m in
               warnings), warnings


# --- the limiters on top ----------------------------------------------------

def test_rate_limiter_through_a_failover(deployment, tmp_path):
    d = deployment
    limiter = RateLimiter(client(d, tmp_path / "v.log"), FixedWindow(5, 3600))
    assert [limiter.hit("user").allowed for _ in range(3)] == [True] * 3
    replicated(d)
    d.kill(d.master())
    decision, _ = until_ok(lambda: limiter.hit("user"))
    assert decision.allowed and decision.remaining == 1
    assert [limiter.hit("user").allowed for _ in range(2)] == [True, False]


@pytest.mark.parametrize("scheme", ["vorn+redis+sentinel"])
def test_limits_strategies_through_a_failover(deployment, scheme, tmp_path):
    limits = pytest.importorskip("limits")
    from limits.storage import storage_from_string
    from limits.strategies import (FixedWindowRateLimiter, MovingWindowRateLimiter,
                                   SlidingWindowCounterRateLimiter)

    import vorn.limits_storage  # noqa: F401

    d = deployment
    uri = scheme + d.url.removeprefix("redis+sentinel")
    storage = storage_from_string(uri, log_file=str(tmp_path / "v.log"))
    assert storage.check()
    strategies = [cls(storage) for cls in (FixedWindowRateLimiter, MovingWindowRateLimiter,
                                           SlidingWindowCounterRateLimiter)]
    item = limits.RateLimitItemPerHour(4)
    for s in strategies:
        assert [s.hit(item, type(s).__name__) for _ in range(3)] == [True] * 3
    replicated(d)
    d.kill(d.master())
    until_ok(lambda: storage.get("ping-after-failover"))
    for s in strategies:
        assert [s.hit(item, type(s).__name__) for _ in range(2)] == [True, False], type(s).__name__
    with pytest.raises(limits.errors.ConfigurationError) as e:
        storage_from_string(uri.replace(f"/{d.service}?", f"/{d.service}/x?"))
    assert d.password not in str(e.value) and d.sentinel_password not in str(e.value)


# --- vorn check -------------------------------------------------------------

def test_vorn_check_reports_the_master_and_what_each_sentinel_said(deployment, capsys):
    from vorn.cli import main

    d = deployment
    master = d.master()
    d.kill(d.sentinels[1])
    assert main(["check", "--url", d.url]) == 0
    out, err = capsys.readouterr()
    assert err == "" and out.endswith("ok\n")
    assert out.startswith(f"vorn check {master.address}\n"
                          f"  master        {master.address}, the master of '{d.service}' (ROLE master)\n"
                          f"  sentinel      {d.sentinels[0].address}: names {master.address}\n"
                          f"  sentinel      {d.sentinels[1].address}: Redis Connection Failed: Connection refused\n"
                          f"  sentinel      {d.sentinels[2].address}: names {master.address}\n"), out
    assert main(["check", "--url", d.url.replace(d.password, "nope")]) == 1
    out, err = capsys.readouterr()
    assert err.startswith("vorn: the master of the Sentinel service: Authentication failed: WRONGPASS")
    assert "nope" not in err
    for s in d.sentinels:
        d.kill(s)
    assert main(["check", "--url", d.url]) == 1
    out, err = capsys.readouterr()
    assert err.startswith(f"vorn: No master for service '{d.service}' from the sentinels: ") and out == ""
    assert d.sentinel_password not in err and d.password not in err

"""vorn as a storage of the limits library: the same answers as limits' own
Redis storage, side by side on one server (and on a cluster), and
Flask-Limiter on top of it."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

limits = pytest.importorskip("limits")
from limits import RateLimitItemPerSecond  # noqa: E402
from limits.storage import storage_from_string  # noqa: E402
from limits.errors import ConfigurationError  # noqa: E402
from limits.strategies import (  # noqa: E402
    FixedWindowRateLimiter,
    MovingWindowRateLimiter,
    SlidingWindowCounterRateLimiter,
)

import vorn.limits_storage  # noqa: E402,F401
from vorn.limits_storage import VornAsyncClusterStorage, VornClusterStorage, VornStorage  # noqa: E402

STRATEGIES = [FixedWindowRateLimiter, MovingWindowRateLimiter, SlidingWindowCounterRateLimiter]

# Calls run back to back on both storages a few milliseconds apart (more on a
# loaded machine), so the times they report may differ by that much; a fixed
# window's reset time is its TTL in whole seconds plus now, so two readings
# may differ by a second.
CLOSE = 0.1


def vorn_uri(server) -> str:
    return f"vorn+redis://{server.host}:{server.port}"


@pytest.fixture
def pair(r, redis_server, tmp_path):
    """(vorn storage, limits' redis storage) on the same emptied server."""
    ours = storage_from_string(vorn_uri(redis_server), key_prefix="vorn", log_file=str(tmp_path / "vorn.log"))
    theirs = storage_from_string(f"redis://{redis_server.host}:{redis_server.port}")
    yield ours, theirs
    ours.close()


def same(value):
    return value


def step(limiters, op, item, arg, resolve=same):
    """Runs one step on each limiter; returns what a caller would see.
    `resolve` turns what a limiter returns into its answer (an async
    limiter's coroutine, run on a loop)."""
    out = []
    for limiter in limiters:
        if op == "hit":
            out.append(resolve(limiter.hit(item, "who", cost=arg)))
        elif op == "test":
            out.append(resolve(limiter.test(item, "who", cost=arg)))
        elif op == "stats":
            out.append(tuple(resolve(limiter.get_window_stats(item, "who"))))
        elif op == "clear":
            out.append(resolve(limiter.clear(item, "who")))
    return out


def assert_same(strategy, op, ours, theirs, storages, item, resolve=same):
    if op != "stats":
        assert ours == theirs, (strategy.__name__, op)
        return
    (our_reset, our_left), (their_reset, their_left) = ours, theirs
    assert our_left == their_left, (strategy.__name__, ours, theirs)
    if strategy.__name__ == "SlidingWindowCounterRateLimiter":
        # Its reset time is a remainder of the windows' TTLs, which jumps when
        # a TTL crosses a multiple; the TTLs themselves are compared instead.
        key = item.key_for("who")
        a, b = (resolve(s.get_sliding_window(key, item.get_expiry())) for s in storages)
        assert (a[0], a[2]) == (b[0], b[2]), (a, b)
        assert a[1] == pytest.approx(b[1], abs=CLOSE) and a[3] == pytest.approx(b[3], abs=CLOSE), (a, b)
    else:
        tolerance = 1 + CLOSE if strategy.__name__ == "FixedWindowRateLimiter" else CLOSE
        assert our_reset == pytest.approx(their_reset, abs=tolerance), (strategy.__name__, ours, theirs)


def run_side_by_side(storages, sequence, amount=3, seconds=1, strategies=STRATEGIES, resolve=same):
    # Limits' fixed and moving windows share a key name, so each strategy
    # gets a limit item of its own.
    items = {s: RateLimitItemPerSecond(amount, seconds, namespace=s.__name__) for s in strategies}
    for strategy, item in items.items():
        step([strategy(s) for s in storages], "clear", item, None, resolve)
    for op, arg in sequence:
        if op == "sleep":
            time.sleep(arg)
            continue
        for strategy, item in items.items():
            ours, theirs = step([strategy(s) for s in storages], op, item, arg, resolve)
            assert_same(strategy, op, ours, theirs, storages, item, resolve)


# Sequences that cross window boundaries, on 3 per 1 s. The two storages'
# calls of a step are a few milliseconds apart, so a step must not land near
# a moment where an answer changes: a fixed window's end, a moving window's
# entry leaving it, or (sliding window counter) a whole number of weighted
# hits, previous count * previous TTL / 1 s, which for a previous count of 3
# is at TTLs of 0, 333, 667 and 1000 ms. The sleeps put every step 100 ms or
# more from all of these (times in the comments: since the first hit).
TIMED = {
    # 1.5 s: the fixed and moving windows have ended; the sliding one holds
    # 3 previous hits at 500 ms TTL (weight 1).
    "fill, refuse, next window": [("hit", 1), ("hit", 1), ("stats", None), ("hit", 1), ("hit", 1),
                                  ("test", 1), ("stats", None), ("sleep", 1.5), ("test", 1), ("hit", 1),
                                  ("stats", None)],
    # 0.6 s: all windows still open. 1.17 s: the fixed window and the hits of
    # 0 s have gone; sliding: 3 previous at 830 ms (weight 2). 1.47 s: the hit
    # of 0.6 s still counts (until 1.6 s); sliding: 3 previous at 530 ms (weight 1).
    "costs across a turnover": [("hit", 2), ("sleep", 0.6), ("hit", 1), ("hit", 1), ("stats", None),
                                ("sleep", 0.57), ("test", 2), ("hit", 2), ("stats", None), ("hit", 1),
                                ("sleep", 0.3), ("stats", None), ("hit", 3), ("test", 1)],
    # 2.3 s: everything has expired, the sliding window's 2 s counter too.
    "cost above the limit, clear": [("hit", 4), ("test", 4), ("hit", 3), ("hit", 1), ("stats", None),
                                    ("clear", None), ("stats", None), ("hit", 3), ("sleep", 2.3),
                                    ("stats", None), ("hit", 1)],
}


@pytest.mark.parametrize("sequence", TIMED.values(), ids=TIMED.keys())
def test_same_answers_as_limits_redis_storage(pair, sequence):
    run_side_by_side(pair, sequence)


def test_async_storage_gives_the_answers_of_limits_async_redis_storage(r, redis_server, tmp_path):
    from limits.aio import strategies as aio

    loop = asyncio.new_event_loop()
    try:
        ours = storage_from_string(f"async+vorn+redis://{redis_server.host}:{redis_server.port}", key_prefix="vorn",
                                   log_file=str(tmp_path / "vorn.log"))
        theirs = storage_from_string(f"async+redis://{redis_server.host}:{redis_server.port}", implementation="redispy")
        for sequence in TIMED.values():
            run_side_by_side([ours, theirs], sequence, resolve=loop.run_until_complete, strategies=[
                aio.FixedWindowRateLimiter, aio.MovingWindowRateLimiter, aio.SlidingWindowCounterRateLimiter])
        assert loop.run_until_complete(ours.check())
        assert loop.run_until_complete(ours.reset()) > 0
        loop.run_until_complete(ours.aclose())
        assert not loop.run_until_complete(ours.check())
    finally:
        loop.close()
    with pytest.raises(ConfigurationError, match="unknown option"):
        storage_from_string("async+vorn+redis://127.0.0.1:1", nope=1)


OPS = st.lists(
    st.tuples(st.sampled_from(["hit", "hit", "test", "stats"]), st.integers(0, 5)), min_size=1, max_size=12
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(sequence=OPS, amount=st.integers(1, 6))
def test_same_answers_within_a_window(pair, sequence, amount):
    # A 10 s window: a sequence of calls stays inside the first one.
    run_side_by_side(pair, [(op, cost if op != "stats" else None) for op, cost in sequence], amount, 10)


def test_same_answers_on_a_cluster(redis_cluster, tmp_path):
    seeds = ",".join(f"{n.host}:{n.port}" for n in redis_cluster.masters())
    ours = storage_from_string(f"vorn+cluster://{seeds}", log_file=str(tmp_path / "vorn.log"))
    theirs = storage_from_string(f"redis+cluster://{seeds}")
    assert isinstance(ours, VornClusterStorage) and ours.check()
    try:
        for sequence in TIMED.values():
            run_side_by_side((ours, theirs), sequence)
        with pytest.raises(NotImplementedError, match="cluster"):
            ours.reset()
    finally:
        ours.close()


def test_same_answers_on_a_cluster_for_async_strategies(redis_cluster, tmp_path):
    from limits.aio import strategies as aio

    seeds = ",".join(f"{n.host}:{n.port}" for n in redis_cluster.masters())
    loop = asyncio.new_event_loop()
    try:
        ours = storage_from_string(f"async+vorn+cluster://{seeds}", log_file=str(tmp_path / "vorn.log"))
        theirs = storage_from_string(f"async+redis+cluster://{seeds}", implementation="redispy")
        assert isinstance(ours, VornAsyncClusterStorage) and loop.run_until_complete(ours.check())
        for sequence in TIMED.values():
            run_side_by_side([ours, theirs], sequence, resolve=loop.run_until_complete, strategies=[
                aio.FixedWindowRateLimiter, aio.MovingWindowRateLimiter, aio.SlidingWindowCounterRateLimiter])
        with pytest.raises(NotImplementedError, match="async\\+vorn\\+cluster"):
            loop.run_until_complete(ours.reset())
        loop.run_until_complete(ours.aclose())
    finally:
        loop.close()


def test_storage_surface(pair):
    ours, _ = pair
    assert ours.incr("k", 10, 3) == 3 and ours.incr("k", 10) == 4 and ours.get("k") == 4
    assert ours.get_expiry("k") == pytest.approx(time.time() + 10, abs=1.1)
    assert ours.get("missing") == 0 and ours.get_expiry("missing") == pytest.approx(time.time(), abs=CLOSE)
    assert ours.acquire_entry("m", 2, 10, 2) and not ours.acquire_entry("m", 2, 10)
    start, count = ours.get_moving_window("m", 2, 10)
    assert count == 2 and start == pytest.approx(time.time(), abs=CLOSE)
    assert not ours.acquire_entry("m", 2, 10, 3)  # more than the limit at once
    assert ours.acquire_sliding_window_entry("s", 5, 10, 5)
    assert ours.get_sliding_window("s", 10) == (0, 0.0, 5, pytest.approx(20, abs=CLOSE))
    ours.clear_sliding_window("s", 10)
    assert ours.get_sliding_window("s", 10) == (0, 0.0, 0, 0.0)
    assert ours.check()
    assert ours.reset() == 2  # "k" and "m"; the other storage's keys stay
    assert ours.get("k") == 0


def test_large_sliding_window_counts_stay_exact(pair):
    # 2^53 / (2 * one day in ms) is about 5.2e7: counts above that are read
    # one window at a time instead of packed together.
    ours, _ = pair
    day = 86400
    for count in (10**6, 10**8):
        key = f"big{count}"
        assert ours.acquire_sliding_window_entry(key, count, day, count)
        previous, previous_ttl, current, current_ttl = ours.get_sliding_window(key, day)
        assert (previous, previous_ttl, current) == (0, 0.0, count)
        assert current_ttl == pytest.approx(2 * day, abs=1)


def test_uri_and_options(redis_server, tmp_path):
    path = str(tmp_path / "vorn.log")
    ours = storage_from_string(vorn_uri(redis_server) + "/3", pool_size=2, command_timeout_ms=1000, log_file=path)
    assert type(ours) is VornStorage and ours.check()
    ours.close()
    assert not ours.check()
    with pytest.raises(ConfigurationError, match="unknown option.*socket_timeout"):
        storage_from_string(vorn_uri(redis_server), socket_timeout=3)
    with pytest.raises(vorn.RedisConnectionError):
        storage_from_string("vorn+redis://127.0.0.1:1", log_file=path)
    with pytest.raises(ConfigurationError, match="port") as bad:
        storage_from_string("vorn+redis://me:secret@127.0.0.1:notaport", log_file=path)
    assert "secret" not in str(bad.value)


def test_unix_socket_and_wrapped_errors(tmp_path):
    from servers import RedisServer

    server = RedisServer(unix_socket=True).start()
    try:
        ours = storage_from_string(
            f"vorn+unix://{server.unix_path}?db=1", wrap_exceptions=True, log_file=str(tmp_path / "v.log")
        )
        assert MovingWindowRateLimiter(ours).hit(RateLimitItemPerSecond(1), "x")
        ours.close()
        with pytest.raises(limits.errors.StorageError):
            ours.incr("k", 1)
    finally:
        server.cleanup()


def test_flask_limiter_answers_429_after_the_limit(redis_server, tmp_path):
    flask = pytest.importorskip("flask")
    flask_limiter = pytest.importorskip("flask_limiter")
    from flask_limiter.util import get_remote_address

    app = flask.Flask(__name__)
    limiter = flask_limiter.Limiter(
        get_remote_address,
        app=app,
        storage_uri=vorn_uri(redis_server),
        storage_options={"log_file": str(tmp_path / "vorn.log"), "key_prefix": "flask"},
        strategy="moving-window",
    )

    @app.route("/")
    @limiter.limit("3 per minute")
    def index() -> str:
        return "ok"

    client = app.test_client()
    assert [client.get("/").status_code for _ in range(5)] == [200, 200, 200, 429, 429]
    assert isinstance(limiter.storage, VornStorage)
    limiter.reset()
    assert client.get("/").status_code == 200


def test_import_vorn_does_not_import_limits():
    # The rest of the environment stays (a sanitizer run preloads its runtime).
    env = {**os.environ,
           "PYTHONPATH": ":".join([str(Path(__file__).resolve().parent.parent / "python"), *sys.path])}
    code = "import sys, vorn; assert 'limits' not in sys.modules, sorted(m for m in sys.modules if 'limits' in m)"
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
    # Without limits installed (here: made unimportable), the storage module says what to install.
    code = "import sys; sys.modules['limits'] = None; import vorn.limits_storage"
    failed = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert failed.returncode == 1 and "pip install 'vorn[limits]'" in failed.stderr

"""vorn.keys on a request type of the test's own: named keys, hashed
headers, users and tiers."""

from __future__ import annotations

import hashlib
import threading
from dataclasses import dataclass, field

import pytest

from vorn import GCRA, FixedWindow
from vorn.keys import Keys, Tiers, cost_function, user_id


@dataclass
class Request:
    peer: str
    headers: dict[str, str] = field(default_factory=dict)
    user: object = None


class Anonymous:
    is_authenticated = False
    pk = 7


class StarletteLike:
    is_authenticated = True

    @property
    def identity(self) -> str:
        raise NotImplementedError

    username = "ann"


@dataclass
class DjangoLike:
    pk: int
    is_authenticated: bool = True


def keys() -> Keys[Request]:
    # the integrations give the address their AddressKey finds; here, the peer's
    return Keys(lambda request: request.peer, lambda request, name: request.headers.get(name),
                lambda request: request.user)


@pytest.mark.parametrize("key, request_, expected", [
    (None, Request("192.0.2.1"), "192.0.2.1"),
    ("ip", Request("192.0.2.9", user=DjangoLike(1)), "192.0.2.9"),
    ("user", Request("192.0.2.1", user=DjangoLike(42)), "user:42"),
    ("user", Request("192.0.2.1", user=Anonymous()), None),
    ("user_or_ip", Request("192.0.2.1", user=StarletteLike()), "user:ann"),
    ("user_or_ip", Request("192.0.2.1", user="bob"), "user:bob"),
    ("user_or_ip", Request("192.0.2.1", user=Anonymous()), "192.0.2.1"),
    ("user_or_ip", Request("192.0.2.1"), "192.0.2.1"),
    ("header:X-API-Key", Request("192.0.2.1", {"x-api-key": "s3cret"}),
     "header:x-api-key:" + hashlib.sha256(b"s3cret").hexdigest()),
    # leaving the header out does not escape the limit
    ("header:X-API-Key", Request("192.0.2.1", {}), "192.0.2.1"),
    (lambda request: "mine", Request("192.0.2.1"), "mine"),
])
def test_named_keys(key, request_, expected):
    assert keys().resolve(key)(request_) == expected


@pytest.mark.parametrize("key, error, message", [
    ("ipaddress", ValueError, "unknown key 'ipaddress': expected one of 'ip', 'user', 'user_or_ip', "
                              "'header:<name>', or a function"),
    ("header:", ValueError, "a header key needs the header's name"),
    (3, TypeError, "key must be a function of the request or a name like 'user_or_ip', not int"),
])
def test_bad_keys(key, error, message):
    with pytest.raises(error, match=message):
        keys().resolve(key)


def test_user_id_of_what_frameworks_hand_over():
    assert [user_id(user) for user in (None, Anonymous(), DjangoLike(3), "x", 5, True, object())] == [
        None, None, "3", "x", "5", None, None]


def test_costs():
    assert cost_function(3)(Request("x")) == 3
    assert cost_function(lambda request: len(request.peer))(Request("abc")) == 3
    with pytest.raises(ValueError, match="cost must not be negative, got -1"):
        cost_function(-1)
    with pytest.raises(TypeError, match="cost must be an int or a function of the request, not float"):
        cost_function(1.5)  # type: ignore[arg-type]


PLANS = {"free": "10/minute", "pro": [GCRA(100, 60), FixedWindow(10_000, 86_400)], "internal": None}


def test_tiers_make_one_limiter_per_set_of_rules():
    made = []

    def make(rules):
        made.append(rules)
        return rules

    tiers = Tiers(lambda request: PLANS[request.headers["plan"]], make)
    for _ in range(3):
        for plan in ("free", "pro", "internal"):
            tiers.limiter(Request("x", {"plan": plan}))
    assert tiers.limiter(Request("x", {"plan": "internal"})) is None
    assert made == [(GCRA(10, 60),), (GCRA(100, 60), FixedWindow(10_000, 86_400))]
    # the same rules in another order, or as a generator, share the limiter
    assert tiers.limiter_for(rule for rule in reversed(PLANS["pro"])) is made[1]
    assert len(made) == 2
    with pytest.raises(ValueError, match="rate string 'ten/minute'"):
        tiers.limiter_for("ten/minute")


def test_tiers_keep_at_most_max_limiters_and_share_between_threads():
    tiers = Tiers(lambda request: f"{request.peer}/minute", lambda rules: object(), max_limiters=4)
    first = tiers.limiter(Request("1"))
    for n in range(2, 10):
        tiers.limiter(Request(str(n)))
    assert len(tiers._by_rules) == 4 and tiers.limiter(Request("1")) is not first
    seen = set()

    def worker():
        for _ in range(200):
            seen.add(id(tiers.limiter(Request("42"))))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(seen) == 1
    with pytest.raises(ValueError, match="max_limiters must be a positive int"):
        Tiers(lambda request: None, lambda rules: None, max_limiters=0)

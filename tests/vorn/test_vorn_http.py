"""What the web middleware share, without a server: route patterns, the
client's address as its key, and the rate-limit fields."""

from __future__ import annotations

import ipaddress

import pytest

from vorn import GCRA, Decision, FixedWindow, RuleState, TokenBucket
from vorn._http import AddressKey, Fields, Routes

ROUTES = {
    "GET /free": None,
    "GET /items/*": "items",
    "POST /items/*/edit": "edit",
    "* /api/**": "api",
    "DELETE /a/**/z": "az",
    "get /lower": "lower",
}

PICKS = [
    ("GET", "/free", None),
    ("HEAD", "/free", None),  # a GET route covers HEAD
    ("POST", "/free", "default"),
    ("GET", "/items/42", "items"),
    ("GET", "/items/", "items"),  # '*' may match nothing
    ("GET", "/items/42/x", "default"),  # '*' stays within its segment
    ("POST", "/items/42/edit", "edit"),
    ("PUT", "/items/42/edit", "default"),
    ("PATCH", "/api", "api"),
    ("GET", "/api/", "api"),
    ("GET", "/api/a/b/c", "api"),
    ("GET", "/apix", "default"),
    ("DELETE", "/a/z", "az"),
    ("DELETE", "/a/b/c/z", "az"),
    ("DELETE", "/a/b/c/zz", "default"),
    ("GET", "/lower", "lower"),
]


@pytest.mark.parametrize("method, path, expected", PICKS)
def test_first_matching_route_wins(method, path, expected):
    assert Routes(ROUTES, "default").pick(method, path) == expected


def test_earlier_route_shadows_a_later_one_and_no_default_means_unlimited():
    routes = Routes({"* /x/*": "first", "GET /x/y": "second"}, None)
    assert routes.pick("GET", "/x/y") == "first" and routes.pick("GET", "/other") is None


@pytest.mark.parametrize("routes, error, message", [
    ({"/no/method": 1}, ValueError, "a route is 'METHOD /path/pattern'"),
    ({"GET no/slash": 1}, ValueError, "a route is 'METHOD /path/pattern'"),
    ({"G(T /x": 1}, ValueError, "a route is 'METHOD /path/pattern'"),
    ({"GET /a**b": 1}, ValueError, "'\\*\\*' must be a whole path segment"),
    ({b"GET /x": 1}, TypeError, "a route must be a str"),
    ([("GET /x", 1)], TypeError, "routes must be a mapping"),
])
def test_bad_routes_are_refused(routes, error, message):
    with pytest.raises(error, match=message):
        Routes(routes, None)


TRUSTED = ["10.0.0.0/8", "2001:db8:ffff::1", "127.0.0.1"]

# peer, Forwarded, X-Forwarded-For -> key
KEYS = [
    ("198.51.100.7", None, None, "198.51.100.7"),
    # an untrusted peer's fields are ignored, whatever they claim
    ("198.51.100.7", None, "1.2.3.4", "198.51.100.7"),
    ("198.51.100.7", "for=1.2.3.4", None, "198.51.100.7"),
    # a trusted proxy: the right-most address that is not a trusted proxy
    ("10.1.2.3", None, "1.2.3.4", "1.2.3.4"),
    ("10.1.2.3", None, "6.6.6.6, 1.2.3.4, 10.9.9.9", "1.2.3.4"),
    ("10.1.2.3", None, "1.2.3.4:5678", "1.2.3.4"),
    ("10.1.2.3", None, "[2001:db8:1:2::5]:443", "2001:db8:1:2::/64"),
    ("10.1.2.3", None, "::ffff:1.2.3.4", "1.2.3.4"),
    # Forwarded comes first, with quoted and bracketed forms
    ("10.1.2.3", 'for=5.5.5.5;proto=https, for="[2001:db8::7]:80"', "1.2.3.4", "2001:db8::/64"),
    ("10.1.2.3", "for=5.5.5.5, for=10.0.0.2", None, "5.5.5.5"),
    ("10.1.2.3", "For=5.5.5.5", None, "5.5.5.5"),
    # every hop trusted: the peer
    ("10.1.2.3", None, "10.0.0.1, 127.0.0.1", "10.1.2.3"),
    # malformed, on the way from the right: the peer
    ("10.1.2.3", None, "1.2.3.4, garbage", "10.1.2.3"),
    ("10.1.2.3", None, "", "10.1.2.3"),
    ("10.1.2.3", None, ",,,", "10.1.2.3"),
    ("10.1.2.3", None, "1.2.3.4, [::1", "10.1.2.3"),
    ("10.1.2.3", None, "1.2.3.4, [::1]x", "10.1.2.3"),
    ("10.1.2.3", None, "\x00\xff, 300.1.1.1", "10.1.2.3"),
    ("10.1.2.3", "for=unknown", "1.2.3.4", "10.1.2.3"),
    ("10.1.2.3", "for=_hidden, for=1.2.3.4", None, "1.2.3.4"),  # left of the client: never read
    ("10.1.2.3", "proto=http", None, "10.1.2.3"),
    ("10.1.2.3", ";;;=,=", None, "10.1.2.3"),
    # IPv6 peers by their /64
    ("2001:db8:1:2:3:4:5:6", None, None, "2001:db8:1:2::/64"),
    ("2001:db8:ffff::1", None, "2001:db8:1:2::1", "2001:db8:1:2::/64"),
    ("2001:db8:ffff::2", None, "2001:db8:1:2::1", "2001:db8:ffff::/64"),  # a neighbour is not trusted
    # no address at all
    (None, None, "1.2.3.4", "unknown"),
    ("not-an-address", None, None, "not-an-address"),
]


@pytest.mark.parametrize("peer, fwd, xff, expected", KEYS)
def test_default_key(peer, fwd, xff, expected):
    assert AddressKey(TRUSTED)(peer, lambda request: request, (fwd, xff)) == expected


def test_ipv6_prefix_and_trusted_networks():
    none = (None, None)
    assert AddressKey(ipv6_prefix=48)("2001:db8:1:2::1", lambda request: request, none) == "2001:db8:1::/48"
    assert AddressKey(ipv6_prefix=128)("2001:db8::1", lambda request: request, none) == "2001:db8::1/128"
    key = AddressKey([ipaddress.ip_network("192.0.2.0/24"), ipaddress.ip_address("192.0.3.1")])
    assert key("192.0.2.9", lambda request: request, (None, "1.1.1.1")) == "1.1.1.1"
    assert key("192.0.3.1", lambda request: request, (None, "1.1.1.1")) == "1.1.1.1"


def test_forwarded_fields_are_read_only_for_a_trusted_peer():
    def forwarded(request):
        raise AssertionError("read")
    assert AddressKey(["10.0.0.1"])("192.0.2.1", forwarded, None) == "192.0.2.1"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"trusted_proxies": "10.0.0.1"}, TypeError, "trusted_proxies must be a list"),
    ({"trusted_proxies": ["10.0.0.1/8"]}, ValueError, "has host bits set"),
    ({"trusted_proxies": ["nonsense"]}, ValueError, "does not appear to be"),
    ({"trusted_proxies": [10]}, TypeError, "a trusted proxy is an address or a CIDR block"),
    ({"ipv6_prefix": 129}, ValueError, "ipv6_prefix must lie in \\[0, 128\\]"),
    ({"ipv6_prefix": "64"}, TypeError, "ipv6_prefix must be an int"),
])
def test_bad_key_settings_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        AddressKey(**kwargs)


def test_fields_name_each_rule_and_render_its_state():
    fixed, gcra, bucket = FixedWindow(100, 60), GCRA(10, 1.5), TokenBucket(5, 86400, burst=2)
    fields = Fields.of((fixed, gcra, bucket))
    assert fields.policy == ('"fixed:100:60000ms";q=100;w=60, "gcra:10:1500ms:b10";q=10;w=2, '
                             '"token:5:86400000ms:b2";q=5;w=86400')
    states = (RuleState(fixed, 40, 12.001), RuleState(gcra, 0, 0.15), RuleState(bucket, 1, 0.0))
    admitted = dict(fields.render(Decision(True, 0, 0.0, rules=states), legacy=True))
    assert admitted == {
        "RateLimit-Policy": fields.policy,
        "RateLimit": '"fixed:100:60000ms";r=40;t=13, "gcra:10:1500ms:b10";r=0;t=1, "token:5:86400000ms:b2";r=1;t=0',
        "X-RateLimit-Limit": "10", "X-RateLimit-Remaining": "0", "X-RateLimit-Reset": "1",
    }
    refused = fields.render(Decision(False, 0, 2.0001, rules=states), legacy=False)
    assert [name for name, _ in refused] == ["RateLimit-Policy", "RateLimit", "Retry-After"]
    assert dict(refused)["Retry-After"] == "3"
    # a decision without each rule's state (a client that gives only two
    # integers) still names the policy
    assert fields.render(Decision(False, 0, 1.0), legacy=True) == [
        ("RateLimit-Policy", fields.policy), ("Retry-After", "1")]

"""What the web middleware share, without a server: route patterns, the
client's address as its key, and the rate-limit fields."""

from __future__ import annotations

import ipaddress
import re
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st

from vorn import GCRA, Decision, FixedWindow, RuleState, TokenBucket
from vorn._http import MAX_HOPS, AddressKey, Fields, PathPattern, Routes, asgi_route_path, wsgi_route_path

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
    # the method whatever its case, as frameworks upper-case it
    ("post", "/items/42/edit", "edit"),
    ("Delete", "/a/z", "az"),
    ("head", "/free", None),
    # the path as routers see it: runs of slashes merged, control characters
    # left out (a router's "$" also matches before a final newline)
    ("POST", "//items/42//edit", "edit"),
    ("POST", "/items/42/edit\n", "edit"),
    ("POST", "/items/42/edit\r\n\x00\x7f\x85", "edit"),
    ("GET", "/fr\tee", None),
    ("POST", "items/42/edit", "edit"),  # a path that lacks its first slash
    ("GET", "/items/\n/", "items"),  # "/items/", which its router may not route to the view: harmless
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
    ({"GET /a/***": 1}, ValueError, "'\\*\\*' must be a whole path segment"),
    ({"GET /a//b": 1}, ValueError, "an empty segment"),
    ({"GET /items/{id}": 1}, ValueError, "write '\\*' for a path parameter"),
    ({"GET /items/<int:id>": 1}, ValueError, "cannot appear in a path"),
    ({"GET /search?q=*": 1}, ValueError, "cannot appear in a path"),
    ({"GET /a\nb": 1}, ValueError, "cannot appear in a path"),
    ({b"GET /x": 1}, TypeError, "a route must be a str"),
    ([("GET /x", 1)], TypeError, "routes must be a mapping"),
])
def test_bad_routes_are_refused(routes, error, message):
    with pytest.raises(error, match=message):
        Routes(routes, None)


# Patterns that backtrack as regular expressions, and paths built to make
# them do so: each decision stays linear in the path's length.
SLOW = [
    ("GET /files/*.*.*.tar", "/files/" + "." * 100_000),
    ("GET /files/*.*.*.tar", "/files/" + "a." * 50_000 + "ta"),
    ("GET /**/a/**/b/**/c", "/a" * 50_000),
    ("GET /**/a/**/b/**/c", "/a" * 50_000 + "/c"),
    ("GET /**/a/**/b/**/c", "/a/b" * 25_000),
    ("GET /**/a/b/**/c", "/a" * 50_000 + "/c"),
    ("GET /x/*a*a*a*a*b/**", "/x/" + "a" * 100_000),
    ("GET /**/*a*/**/*b*/**/z", "/a" * 25_000 + "/b" * 25_000),
]


@pytest.mark.bound
@pytest.mark.parametrize("route, path", SLOW)
def test_a_decision_takes_linear_time_on_a_long_path(route, path):
    routes = Routes({route: "route"}, "default")
    assert len(path) >= 100_000
    for request_path in (path, path + "\n", "//" + path):
        # the deciding thread's CPU time: what the decision costs, without
        # the waits that other load on the machine adds
        started = time.thread_time()
        assert routes.pick("GET", request_path) == "default"
        assert time.thread_time() - started < 0.005


def regex_of(pattern: str) -> re.Pattern[str]:
    """The meaning of a pattern as a regular expression: fine on short paths."""
    parts = []
    for segment in pattern.split("/")[1:]:
        parts.append("(?:/.*)?" if segment == "**" else "/" + "[^/]*".join(map(re.escape, segment.split("*"))))
    return re.compile("".join(parts), re.DOTALL)


@given(st.lists(st.sampled_from(["a", "b", "ab", "*", "a*", "*b", "*a*b*", "**"]), min_size=1, max_size=6),
       st.lists(st.sampled_from(["a", "b", "ab", "ba", "aab", "c"]), max_size=8), st.booleans())
def test_segment_matching_means_what_the_pattern_says(segments, path_segments, trailing_slash):
    pattern = "/" + "/".join(segments)
    path = "/" + "/".join(path_segments) + ("/" if trailing_slash and path_segments else "")
    assert PathPattern(pattern).matches(path) == bool(regex_of(pattern).fullmatch(path)), (pattern, path)


def test_long_paths_that_match_do_match():
    routes = Routes({"GET /files/*.*.*.tar": "tar", "GET /**/a/**/b/**/c": "abc"}, None)
    assert routes.pick("GET", "/files/" + "." * 100_000 + ".tar") == "tar"
    assert routes.pick("GET", "/a" * 50_000 + "/b/c") == "abc"
    assert routes.pick("GET", "/a/b" * 25_000 + "/c") == "abc"


# scope -> the path the application routes on
ASGI_PATHS = [
    ({"path": "/login"}, "/login"),
    ({"path": "/login", "root_path": ""}, "/login"),
    ({"path": "/x/login", "root_path": "/x"}, "/login"),
    ({"path": "/x", "root_path": "/x"}, ""),
    ({"path": "/xy/login", "root_path": "/x"}, "/xy/login"),  # not under the mount point
    ({"path": "/login", "root_path": "/x"}, "/login"),  # a server that leaves root_path out of path
]


@pytest.mark.parametrize("scope, expected", ASGI_PATHS)
def test_asgi_route_path_leaves_out_the_mount_point(scope, expected):
    assert asgi_route_path(scope) == expected


@pytest.mark.parametrize("environ, expected", [
    ({"SCRIPT_NAME": "/x", "PATH_INFO": "/login"}, "/login"),
    ({"PATH_INFO": "/caf\u00e9".encode().decode("latin-1")}, "/caf\u00e9"),
    ({"PATH_INFO": "/\xff"}, "/\ufffd"),
    ({}, ""),
])
def test_wsgi_route_path_is_path_info_read_as_utf8(environ, expected):
    assert wsgi_route_path(environ) == expected


TRUSTED = ["10.0.0.0/8", "2001:db8:ffff::1", "127.0.0.1"]
XFF, FWD = "x-forwarded-for", "forwarded"

# peer, the forwarded header read, its value -> key
KEYS = [
    ("198.51.100.7", XFF, None, "198.51.100.7"),
    # an untrusted peer's fields are ignored, whatever they claim
    ("198.51.100.7", XFF, "1.2.3.4", "198.51.100.7"),
    ("198.51.100.7", FWD, "for=1.2.3.4", "198.51.100.7"),
    # a trusted proxy: the right-most address that is not a trusted proxy
    ("10.1.2.3", XFF, "1.2.3.4", "1.2.3.4"),
    ("10.1.2.3", XFF, "6.6.6.6, 1.2.3.4, 10.9.9.9", "1.2.3.4"),
    ("10.1.2.3", XFF, "1.2.3.4:5678", "1.2.3.4"),
    ("10.1.2.3", XFF, "[2001:db8:1:2::5]:443", "2001:db8:1:2::/64"),
    ("10.1.2.3", XFF, "::ffff:1.2.3.4", "1.2.3.4"),
    ("10.1.2.3", XFF, ["6.6.6.6, 1.2.3.4", "10.9.9.9"], "1.2.3.4"),  # a field on several lines
    (b"10.1.2.3".decode(), XFF, [b"6.6.6.6", b"1.2.3.4"], "1.2.3.4"),  # as an ASGI server gives it
    # Forwarded, when it is the header read, with quoted and bracketed forms
    ("10.1.2.3", FWD, 'for=5.5.5.5;proto=https, for="[2001:db8::7]:80"', "2001:db8::/64"),
    ("10.1.2.3", FWD, "for=5.5.5.5, for=10.0.0.2", "5.5.5.5"),
    ("10.1.2.3", FWD, "For=5.5.5.5", "5.5.5.5"),
    ("10.1.2.3", FWD, "for=unknown", "10.1.2.3"),
    ("10.1.2.3", FWD, "for=_hidden, for=1.2.3.4", "1.2.3.4"),  # left of the client: never read
    ("10.1.2.3", FWD, "proto=http", "10.1.2.3"),
    ("10.1.2.3", FWD, ";;;=,=", "10.1.2.3"),
    # every hop trusted: the peer
    ("10.1.2.3", XFF, "10.0.0.1, 127.0.0.1", "10.1.2.3"),
    # malformed, on the way from the right: the peer
    ("10.1.2.3", XFF, "1.2.3.4, garbage", "10.1.2.3"),
    ("10.1.2.3", XFF, "", "10.1.2.3"),
    ("10.1.2.3", XFF, ",,,", "10.1.2.3"),
    ("10.1.2.3", XFF, "1.2.3.4, [::1", "10.1.2.3"),
    ("10.1.2.3", XFF, "1.2.3.4, [::1]x", "10.1.2.3"),
    ("10.1.2.3", XFF, "\x00\xff, 300.1.1.1", "10.1.2.3"),
    ("10.1.2.3", XFF, "1.2.3.4, " + " " * 600 + "5.6.7.8", "10.1.2.3"),  # an element too long to be one
    # more trusted hops than are walked: the peer; one fewer: the client
    ("10.1.2.3", XFF, "1.2.3.4, " + ", ".join(["10.0.0.1"] * 16), "10.1.2.3"),
    ("10.1.2.3", XFF, "1.2.3.4, " + ", ".join(["10.0.0.1"] * 15), "1.2.3.4"),
    # IPv6 peers by their /64
    ("2001:db8:1:2:3:4:5:6", XFF, None, "2001:db8:1:2::/64"),
    ("2001:db8:ffff::1", XFF, "2001:db8:1:2::1", "2001:db8:1:2::/64"),
    ("2001:db8:ffff::2", XFF, "2001:db8:1:2::1", "2001:db8:ffff::/64"),  # a neighbour is not trusted
    # no address at all
    (None, XFF, "1.2.3.4", "unknown"),
    ("not-an-address", XFF, None, "not-an-address"),
]


@pytest.mark.parametrize("peer, header, value, expected", KEYS)
def test_default_key(peer, header, value, expected):
    key = AddressKey(TRUSTED, forwarded_header=header)
    assert key(peer, value) == expected
    assert key(peer, lambda: value) == expected
    # the same from an ASGI scope and a WSGI environ, where the other
    # header, whatever it says, is never read
    other = {XFF: FWD, FWD: XFF}[header]
    lines = [] if value is None else [value] if isinstance(value, (str, bytes)) else value
    headers = [(other.encode(), b"for=9.9.9.9" if other == FWD else b"9.9.9.9")]
    headers += [(header.encode(), line if isinstance(line, bytes) else line.encode("latin-1")) for line in lines]
    assert key.of_scope({"client": None if peer is None else (peer, 1234), "headers": headers}) == expected
    environ = {"REMOTE_ADDR": peer or "", "HTTP_FORWARDED": "for=9.9.9.9", "HTTP_X_FORWARDED_FOR": "9.9.9.9"}
    environ.pop("HTTP_" + header.upper().replace("-", "_"))
    if lines:
        environ["HTTP_" + header.upper().replace("-", "_")] = ",".join(
            line if isinstance(line, str) else line.decode("latin-1") for line in lines)
    assert key.of_environ(environ) == expected


def test_ipv6_prefix_and_trusted_networks():
    assert AddressKey(ipv6_prefix=48)("2001:db8:1:2::1") == "2001:db8:1::/48"
    assert AddressKey(ipv6_prefix=128)("2001:db8::1") == "2001:db8::1/128"
    key = AddressKey([ipaddress.ip_network("192.0.2.0/24"), ipaddress.ip_address("192.0.3.1")])
    assert key("192.0.2.9", "1.1.1.1") == "1.1.1.1"
    assert key("192.0.3.1", "1.1.1.1") == "1.1.1.1"
    assert AddressKey(["10.0.0.1"], forwarded_header="Forwarded")("10.0.0.1", "for=1.1.1.1") == "1.1.1.1"


def test_forwarded_field_is_read_only_for_a_trusted_peer():
    def forwarded():
        raise AssertionError("read")
    assert AddressKey(["10.0.0.1"])("192.0.2.1", forwarded) == "192.0.2.1"


@pytest.mark.parametrize("header", [XFF, FWD])
def test_a_megabyte_field_costs_what_a_short_one_does(header):
    # a trusted client network: every address in the field is trusted, so
    # a walk from the right would go through all of them; it stops after
    # MAX_HOPS elements read, of at most MAX_ELEMENT characters each
    key = AddressKey(["10.0.0.0/8"], forwarded_header=header)
    element = "10.0.0.1" if header == XFF else "for=10.0.0.1"
    long_field = ", ".join([element] * (1_000_000 // (len(element) + 2))).encode()
    scope = {"client": ("10.9.9.9", 1)}
    for value, read in ((long_field, MAX_HOPS), (b"x" * 1_000_000, 0), (b"1.2.3.4," + b" " * 1_000_000, 0)):
        key._hop.cache_clear()
        assert key.of_scope({**scope, "headers": [(header.encode(), value)]}) == "10.9.9.9"
        info = key._hop.cache_info()
        assert info.hits + info.misses == read


@pytest.mark.parametrize("kwargs, error, message", [
    ({"trusted_proxies": "10.0.0.1"}, TypeError, "trusted_proxies must be a list"),
    ({"trusted_proxies": ["10.0.0.1/8"]}, ValueError, "has host bits set"),
    ({"trusted_proxies": ["nonsense"]}, ValueError, "does not appear to be"),
    ({"trusted_proxies": [10]}, TypeError, "a trusted proxy is an address or a CIDR block"),
    ({"ipv6_prefix": 129}, ValueError, "ipv6_prefix must lie in \\[0, 128\\]"),
    ({"ipv6_prefix": "64"}, TypeError, "ipv6_prefix must be an int"),
    ({"forwarded_header": "x-real-ip"}, ValueError, "forwarded_header must be 'x-forwarded-for' or 'forwarded'"),
    ({"forwarded_header": b"forwarded"}, TypeError, "forwarded_header must be a str"),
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

"""What the ASGI and WSGI middleware share: routes and the path they are
matched on, the client's address as its key, and the rate-limit header
fields."""

from __future__ import annotations

import functools
import ipaddress
import math
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Generic, Protocol, TypeVar

from .algorithms import Algorithm
from .limiter import Decision

__all__ = ["AddressKey", "Fields", "Limited", "PathPattern", "Routes", "REFUSED_BODY", "asgi_route_path",
           "check_functions", "limited_routes", "merge_fields", "normalised_path", "wsgi_route_path"]

L = TypeVar("L")


class WithRules(Protocol):
    @property
    def rules(self) -> tuple[Algorithm, ...]: ...


W = TypeVar("W", bound=WithRules)

IPNetwork = ipaddress.IPv4Network | ipaddress.IPv6Network
IPAddress = ipaddress.IPv4Address | ipaddress.IPv6Address

#: The body of the default 429 answer.
REFUSED_BODY = b"Too Many Requests\n"

_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")

# What a path is matched without: control characters (C0, DEL, C1), which
# routers treat unevenly (a regex's "$" also matches before a final newline),
# and repeated slashes, which routers merge or strip.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]+")
_CONTROL_BYTES = bytes(range(0x20)) + b"\x7f"


def normalised_path(path: str) -> str:
    """`path` as routes are matched against it: without control characters,
    its runs of slashes merged into one, and starting with a slash (an empty
    path is ``/``)."""
    if not path.isprintable():
        if path.isascii():
            path = path.encode("ascii").translate(None, _CONTROL_BYTES).decode("ascii")
        else:
            path = _CONTROL.sub("", path)
    while "//" in path:
        # each pass halves every run: a few passes at most, in C
        path = path.replace("//", "/")
    return path if path.startswith("/") else "/" + path


def asgi_route_path(scope: Mapping[str, Any]) -> str:
    """The path an ASGI application routes on: the scope's ``path`` without
    the ``root_path`` it is mounted at, as Starlette takes it."""
    path: str = scope["path"]
    root: str = scope.get("root_path", "")
    if root and path.startswith(root):
        if len(path) == len(root):
            return ""
        if path[len(root)] == "/":
            return path[len(root):]
    return path


def wsgi_route_path(environ: Mapping[str, Any]) -> str:
    """The path a WSGI application routes on: ``PATH_INFO`` (the mount
    point is in ``SCRIPT_NAME``), its bytes (carried as latin-1 text) read
    as UTF-8."""
    path = str(environ.get("PATH_INFO", ""))
    if path.isascii():
        return path
    try:
        return path.encode("latin-1").decode("utf-8", "replace")
    except UnicodeEncodeError:
        return path


# One segment of a pattern: a str to equal, None for "*" alone, or the glob's
# pieces around its '*'s: (head, middle pieces, tail).
_Segment = str | None | tuple[str, tuple[str, ...], str]


def _segment(text: str) -> _Segment:
    if "*" not in text:
        return text
    if text == "*":
        return None
    pieces = text.split("*")
    return pieces[0], tuple(piece for piece in pieces[1:-1] if piece), pieces[-1]


def _segment_matches(test: _Segment, segment: str) -> bool:
    # A glob of '*'s: the head and tail anchored, each middle piece found
    # left-most after the one before, which finds a match if any exists;
    # each character is looked at a bounded number of times.
    if test is None:
        return True
    if isinstance(test, str):
        return segment == test
    head, middle, tail = test
    at, end = len(head), len(segment) - len(tail)
    if end < at or not segment.startswith(head) or not segment.endswith(tail):
        return False
    for piece in middle:
        found = segment.find(piece, at, end)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def _block_matches(block: tuple[_Segment, ...], segments: list[str], start: int) -> bool:
    for i, test in enumerate(block):
        if not _segment_matches(test, segments[start + i]):
            return False
    return True


class PathPattern:
    """A route's path pattern, matched segment by segment: ``*`` matches
    within a segment, a ``**`` segment any number of segments (none
    included). A match takes time linear in the path's length, whatever the
    pattern: the blocks of segments between ``**`` segments are placed
    left-most, one after the other, which is a match whenever one exists, so
    nothing is tried twice; a block of plain segments is found by a string
    search."""

    __slots__ = ("pattern", "blocks", "shortest", "needles", "prefix")

    def __init__(self, pattern: str) -> None:
        if not pattern.startswith("/"):
            raise ValueError(f"route {pattern!r}: a path pattern starts with '/'")
        bad = sorted({char for char in pattern if char in "?#{}<>" or not char.isprintable()})
        if bad:
            raise ValueError(f"route {pattern!r}: {''.join(bad)!r} cannot appear in a path that is matched "
                             f"(write '*' for a path parameter; control characters are removed before matching)")
        texts = pattern.split("/")[1:]
        if "" in texts[:-1]:
            raise ValueError(f"route {pattern!r}: an empty segment ('//') never matches: runs of slashes in a "
                             f"request's path are merged before matching")
        blocks: list[list[_Segment]] = [[]]
        for text in texts:
            if text == "**":
                blocks.append([])
            elif "**" in text:
                raise ValueError(f"route {pattern!r}: '**' must be a whole path segment")
            else:
                blocks[-1].append(_segment(text))
        self.pattern = pattern
        self.blocks = tuple(tuple(block) for block in blocks)
        self.shortest = sum(len(block) for block in self.blocks)
        # the plain segments the pattern starts with, "/static": most paths
        # are told apart by them at once
        plain = []
        for test in self.blocks[0]:
            if not isinstance(test, str):
                break
            plain.append(test)
        self.prefix = "/" + "/".join(plain) if plain else ""
        # the blocks between '**' segments as "/a/b/" to search the path (with
        # a final "/") for, when all their segments are plain
        middle = self.blocks[1:-1]
        self.needles: tuple[str, ...] | None = None
        if all(isinstance(test, str) for block in middle for test in block):
            self.needles = tuple("/" + "/".join(block) + "/" for block in middle if block)  # type: ignore[arg-type]

    def matches(self, path: str) -> bool:
        """Whether a normalised path (see `normalised_path`) matches."""
        prefix = self.prefix
        if prefix and not (path.startswith(prefix) and (len(path) == len(prefix) or path[len(prefix)] == "/")):
            return False
        blocks = self.blocks
        count = path.count("/")  # its segments
        if len(blocks) == 1:
            return count == self.shortest and _block_matches(blocks[0], path.split("/")[1:], 0)
        if count < self.shortest:
            return False
        first, last = blocks[0], blocks[-1]
        head = path.split("/", len(first) + 1)
        if not _block_matches(first, head, 1):
            return False
        tail = path.rsplit("/", len(last))
        if not _block_matches(last, tail, 1):
            return False
        if len(blocks) == 2:
            return True
        # where the middle blocks may lie: from the "/" after the first block
        # to the "/" before the last one (the final "/" added)
        at = len(path) - len(head[-1]) - 1 if len(head) > len(first) + 1 else len(path)
        end = len(tail[0]) if last else len(path)
        if self.needles is not None:
            searched = path + "/"
            for needle in self.needles:
                found = searched.find(needle, at, end + 1)
                if found < 0:
                    return False
                at = found + len(needle) - 1
            return True
        segments = path.split("/")
        index, stop = path.count("/", 0, at) + 1, len(segments) - len(last)
        for block in blocks[1:-1]:
            while index + len(block) <= stop and not _block_matches(block, segments, index):
                index += 1
            if index + len(block) > stop:
                return False
            index += len(block)
        return True


class Routes(Generic[L]):
    """``"METHOD /path/pattern"`` -> limiter (or None: not limited), the
    first match winning, and `default` where none matches. A ``GET`` route
    also covers ``HEAD``, which is a GET without the body. Methods match
    whatever their case; paths match once normalised (`normalised_path`)."""

    def __init__(self, routes: Mapping[str, L | None] | None, default: L | None) -> None:
        if routes is not None and not isinstance(routes, Mapping):
            raise TypeError(f"routes must be a mapping of 'METHOD /path' to a limiter or None, "
                            f"not {type(routes).__name__}")
        self.default = default
        self.table: list[tuple[frozenset[str] | None, PathPattern, L | None]] = []
        for route, limiter in (routes or {}).items():
            if not isinstance(route, str):
                raise TypeError(f"a route must be a str like 'GET /items/*', not {type(route).__name__}")
            method, _, pattern = route.strip().partition(" ")
            pattern = pattern.strip()
            if not pattern.startswith("/") or not (method == "*" or _TOKEN.fullmatch(method)):
                raise ValueError(f"a route is 'METHOD /path/pattern' ('*' as the method matches any), "
                                 f"got {route!r}")
            method = method.upper()
            methods = None if method == "*" else frozenset({method, "HEAD"} if method == "GET" else {method})
            self.table.append((methods, PathPattern(pattern), limiter))

    def limiters(self) -> list[L]:
        """Every limiter the routes name, and the default."""
        found = [limiter for _, _, limiter in self.table if limiter is not None]
        return found + ([self.default] if self.default is not None else [])

    def pick(self, method: str, path: str) -> L | None:
        """The limiter of a request for `path` (the path the application
        routes on, without its mount point) with `method`."""
        if not self.table:
            return self.default
        method = method.upper()
        path = normalised_path(path)
        for methods, pattern, limiter in self.table:
            if (methods is None or method in methods) and pattern.matches(path):
                return limiter
        return self.default


def _network(value: object) -> IPNetwork:
    if isinstance(value, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        return value
    if isinstance(value, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
        return ipaddress.ip_network(value)
    if not isinstance(value, str):
        raise TypeError(f"a trusted proxy is an address or a CIDR block as a str, not {type(value).__name__}")
    return ipaddress.ip_network(value.strip())


def _parse_address(text: str) -> IPAddress | None:
    """An address as X-Forwarded-For or Forwarded's for= give it: bare, with
    a port, or in brackets (IPv6, maybe with a port); None if it is none."""
    text = text.strip().strip('"')
    if text.startswith("["):
        end = text.find("]")
        if end < 0 or (text[end + 1:] and not text[end + 1:].startswith(":")):
            return None
        text = text[1:end]
    elif text.count(":") == 1:
        text = text.partition(":")[0]
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def _forwarded_for(element: str) -> IPAddress | None:
    """The for= address of one element of a Forwarded field (RFC 7239),
    None without one or with one that is no address."""
    for pair in element.split(";"):
        name, eq, text = pair.partition("=")
        if eq and name.strip().lower() == "for":
            return _parse_address(text)
    return None


#: The forwarded fields the client's address may be taken from.
FORWARDED_HEADERS = ("x-forwarded-for", "forwarded")
#: The most trusted proxies' hops walked from the right of the field, and the
#: longest element read: beyond either the field counts as malformed, so a
#: long field costs no more than a short one.
MAX_HOPS = 16
MAX_ELEMENT = 512

#: A forwarded field's value as a request gives it: one line, its lines
#: (in order), or None when it is absent.
ForwardedValue = str | bytes | Sequence[str | bytes] | None


class AddressKey:
    """The default key: the client's address, as a str.

    The peer's address, unless the peer is one of `trusted_proxies`; then
    the right-most address of the `forwarded_header` field
    (``"x-forwarded-for"``, the default, or ``"forwarded"``; the other one is
    never read) that is not itself a trusted proxy. Anything in the field
    that is not an address, on the way from the right to that one, falls
    back to the peer's address, as do more than `MAX_HOPS` trusted proxies
    or an element longer than `MAX_ELEMENT`. IPv6 addresses are keyed by
    their network of `ipv6_prefix` bits.

    ``key(peer, value)`` gives the key from the peer's address and the
    field's value; ``key.of_scope(scope)`` from an ASGI scope,
    ``key.of_environ(environ)`` from a WSGI environ (or Django's
    ``request.META``), which read the field only when the peer is trusted."""

    def __init__(self, trusted_proxies: Iterable[object] = (), forwarded_header: str = "x-forwarded-for",
                 ipv6_prefix: int = 64) -> None:
        if isinstance(trusted_proxies, (str, bytes)) or not isinstance(trusted_proxies, Iterable):
            raise TypeError(f"trusted_proxies must be a list of addresses or CIDR blocks, "
                            f"not {type(trusted_proxies).__name__}")
        if not isinstance(forwarded_header, str):
            raise TypeError(f"forwarded_header must be a str, not {type(forwarded_header).__name__}")
        if forwarded_header.lower() not in FORWARDED_HEADERS:
            raise ValueError(f"forwarded_header must be 'x-forwarded-for' or 'forwarded', got {forwarded_header!r}")
        if isinstance(ipv6_prefix, bool) or not isinstance(ipv6_prefix, int):
            raise TypeError(f"ipv6_prefix must be an int, not {type(ipv6_prefix).__name__}")
        if not 0 <= ipv6_prefix <= 128:
            raise ValueError(f"ipv6_prefix must lie in [0, 128], got {ipv6_prefix}")
        self.trusted: tuple[IPNetwork, ...] = tuple(_network(proxy) for proxy in trusted_proxies)
        self.header = forwarded_header.lower()
        self._asgi_name = self.header.encode("ascii")
        self._environ_name = "HTTP_" + self.header.upper().replace("-", "_")
        self._element = _forwarded_for if self.header == "forwarded" else _parse_address
        self.ipv6_prefix = ipv6_prefix
        # peers and forwarded elements repeat: what each one is, worked out once
        self._peer = functools.lru_cache(maxsize=4096)(self._peer_uncached)
        self._hop = functools.lru_cache(maxsize=4096)(self._hop_uncached)

    def _is_trusted(self, address: IPAddress) -> bool:
        return any(address in network for network in self.trusted)

    def key_of(self, address: IPAddress) -> str:
        if isinstance(address, ipaddress.IPv6Address):
            return str(ipaddress.IPv6Network((address, self.ipv6_prefix), strict=False))
        return str(address)

    def _peer_uncached(self, peer: str) -> tuple[str, bool]:
        address = _parse_address(peer)
        if address is None:
            return peer, False
        return self.key_of(address), self._is_trusted(address)

    def _hop_uncached(self, element: str) -> tuple[str, bool] | None:
        address = self._element(element)
        return None if address is None else (self.key_of(address), self._is_trusted(address))

    def _client(self, value: ForwardedValue) -> str | None:
        """The key of the right-most untrusted address of the field, None
        if there is none or the way to it is malformed or too long."""
        if value is None:
            return None
        lines = [value] if isinstance(value, (str, bytes)) else value
        hops = 0
        for line in reversed(lines):
            end = len(line)
            while True:
                start = max(0, end - MAX_ELEMENT - 1)
                if isinstance(line, str):
                    comma = line.rfind(",", start, end)
                    element = line[comma + 1:end]
                else:
                    comma = line.rfind(b",", start, end)
                    element = line[comma + 1:end].decode("latin-1")
                if comma < 0 and end > MAX_ELEMENT:
                    return None
                hop = self._hop(element)
                if hop is None:
                    return None
                if not hop[1]:
                    return hop[0]
                hops += 1
                if hops >= MAX_HOPS:
                    return None
                if comma < 0:
                    break
                end = comma
        return None

    def __call__(self, peer: str | None, forwarded: ForwardedValue | Callable[[], ForwardedValue] = None) -> str:
        """The key of a request from `peer` whose forwarded field is
        `forwarded` (or what calling it returns, called only when the peer
        is trusted)."""
        if peer is None:
            return "unknown"
        key, trusted = self._peer(peer)
        if not trusted:
            return key
        value = forwarded() if callable(forwarded) else forwarded
        return self._client(value) or key

    def of_scope(self, scope: Mapping[str, Any]) -> str:
        """The key of an ASGI request."""
        client = scope.get("client")
        if not client:
            return "unknown"
        key, trusted = self._peer(str(client[0]))
        if not trusted:
            return key
        name = self._asgi_name
        lines = [value for field, value in scope.get("headers", ()) if bytes(field).lower() == name]
        return (self._client(lines) if lines else None) or key

    def of_environ(self, environ: Mapping[str, Any]) -> str:
        """The key of a WSGI request (or of a Django request's ``META``)."""
        peer = environ.get("REMOTE_ADDR") or None
        if peer is None:
            return "unknown"
        key, trusted = self._peer(str(peer))
        if not trusted:
            return key
        return self._client(environ.get(self._environ_name)) or key


def _name(rule: Algorithm) -> str:
    return rule.figures


#: The fields' names as an ASGI server takes them.
ASGI_NAMES = {name: name.lower().encode("ascii") for name in (
    "RateLimit-Policy", "RateLimit", "Retry-After", "X-RateLimit-Limit", "X-RateLimit-Remaining",
    "X-RateLimit-Reset")}


@dataclass(frozen=True, slots=True)
class Fields:
    """The rate-limit fields of one limiter's rules: ``RateLimit-Policy``,
    fixed, and ``RateLimit``, ``Retry-After`` and the legacy
    ``X-RateLimit-*`` fields rendered from a decision."""

    rules: tuple[Algorithm, ...]
    policy: str
    #: the start of each rule's member of RateLimit: its name and "r="
    starts: tuple[str, ...]

    @classmethod
    def of(cls, rules: tuple[Algorithm, ...]) -> Fields:
        # w is whole seconds: a period with a fraction rounds up
        policy = ", ".join(f'"{_name(rule)}";q={rule.limit};w={math.ceil(rule.period_ms / 1000)}'
                           for rule in rules)
        return cls(rules, policy, tuple(f'"{_name(rule)}";r=' for rule in rules))

    def render(self, decision: Decision, legacy: bool) -> list[tuple[str, str]]:
        """The fields for a response decided by `decision`, in order; those
        that need each rule's state are left out when it lacks them."""
        fields = [("RateLimit-Policy", self.policy)]
        states = decision.rules
        # the state of this limiter's rules, in their order
        if states and len(states) == len(self.starts):
            fields.append(("RateLimit", ", ".join([
                f"{start}{state.remaining if state.remaining > 0 else 0};t={math.ceil(state.reset_after)}"
                for start, state in zip(self.starts, states)])))
            if legacy:
                tight = min(states, key=lambda state: (state.remaining, -state.reset_after))
                fields += [("X-RateLimit-Limit", str(tight.rule.limit)),
                           ("X-RateLimit-Remaining", str(max(0, tight.remaining))),
                           ("X-RateLimit-Reset", str(math.ceil(tight.reset_after)))]
        if not decision.allowed:
            fields.insert(2 if len(fields) > 1 else 1, ("Retry-After", str(math.ceil(decision.retry_after))))
        return fields


class Limited(Generic[W]):
    """A limiter and the fields of its rules."""

    __slots__ = ("limiter", "fields")

    def __init__(self, limiter: W) -> None:
        self.limiter = limiter
        self.fields = Fields.of(limiter.rules)


def limited_routes(kind: type[W], kind_name: str, limiter: W | None,
                   routes: Mapping[str, W | None] | None) -> Routes[Limited[W]]:
    """The middleware's routes, each limiter of type `kind` checked and
    paired with its fields once."""
    limited: dict[int, Limited[W]] = {}

    def wrap(value: W | None, what: str) -> Limited[W] | None:
        if value is None:
            return None
        if not isinstance(value, kind):
            raise TypeError(f"{what} must be a {kind_name} or None, not {type(value).__name__}")
        return limited.setdefault(id(value), Limited(value))

    default = wrap(limiter, "limiter")
    if routes is None or not isinstance(routes, Mapping):
        return Routes(routes, default)
    return Routes({route: wrap(value, "a route's limiter") for route, value in routes.items()}, default)


def check_functions(key: object, on_refused: object, request: str) -> None:
    if key is not None and not callable(key):
        raise TypeError(f"key must be a function of the request's {request}, not {type(key).__name__}")
    if on_refused is not None and not callable(on_refused):
        raise TypeError(f"on_refused must be a function of the {request} and the decision, "
                        f"not {type(on_refused).__name__}")


def merge_fields(fields: Iterable[tuple[str, str]]) -> list[tuple[str, str]]:
    """The fields of several limiters' decisions on one request as one set:
    their ``RateLimit-Policy`` and ``RateLimit`` lists joined, the longest
    ``Retry-After``, the first of the legacy fields."""
    out: dict[str, str] = {}
    for name, value in fields:
        if name not in out:
            out[name] = value
        elif name in ("RateLimit-Policy", "RateLimit"):
            out[name] += ", " + value
        elif name == "Retry-After":
            out[name] = str(max(int(out[name]), int(value)))
    return list(out.items())

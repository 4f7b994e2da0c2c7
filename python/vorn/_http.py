"""What the ASGI and WSGI middleware share: routes, the client's address as
its key, and the rate-limit header fields."""

from __future__ import annotations

import functools
import ipaddress
import math
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Generic, Protocol, TypeVar

from .algorithms import Algorithm
from .limiter import Decision

__all__ = ["AddressKey", "Fields", "Limited", "Routes", "REFUSED_BODY", "check_functions", "limited_routes",
           "merge_fields"]

L = TypeVar("L")
R = TypeVar("R")


class WithRules(Protocol):
    @property
    def rules(self) -> tuple[Algorithm, ...]: ...


W = TypeVar("W", bound=WithRules)

IPNetwork = ipaddress.IPv4Network | ipaddress.IPv6Network
IPAddress = ipaddress.IPv4Address | ipaddress.IPv6Address

#: The body of the default 429 answer.
REFUSED_BODY = b"Too Many Requests\n"

_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


def _path_regex(pattern: str) -> re.Pattern[str]:
    # '*' matches within a segment, a '**' segment any number of segments
    # (none included): "/api/**" matches "/api", "/api/" and "/api/a/b".
    parts = []
    for segment in pattern.split("/")[1:]:
        if segment == "**":
            parts.append("(?:/.*)?")
        elif "**" in segment:
            raise ValueError(f"route {pattern!r}: '**' must be a whole path segment")
        else:
            parts.append("/" + "[^/]*".join(re.escape(piece) for piece in segment.split("*")))
    return re.compile("".join(parts), re.DOTALL)


class Routes(Generic[L]):
    """``"METHOD /path/pattern"`` -> limiter (or None: not limited), the
    first match winning, and `default` where none matches. A ``GET`` route
    also covers ``HEAD``, which is a GET without the body."""

    def __init__(self, routes: Mapping[str, L | None] | None, default: L | None) -> None:
        if routes is not None and not isinstance(routes, Mapping):
            raise TypeError(f"routes must be a mapping of 'METHOD /path' to a limiter or None, "
                            f"not {type(routes).__name__}")
        self.default = default
        self.table: list[tuple[frozenset[str] | None, re.Pattern[str], L | None]] = []
        for route, limiter in (routes or {}).items():
            if not isinstance(route, str):
                raise TypeError(f"a route must be a str like 'GET /items/*', not {type(route).__name__}")
            method, _, pattern = route.strip().partition(" ")
            pattern = pattern.strip()
            if not pattern.startswith("/") or not (method == "*" or _TOKEN.fullmatch(method)):
                raise ValueError(f"a route is 'METHOD /path/pattern' ('*' as the method matches any), "
                                 f"got {route!r}")
            methods = None if method == "*" else frozenset({method.upper()} | ({"HEAD"} if method.upper() == "GET"
                                                                               else set()))
            self.table.append((methods, _path_regex(pattern), limiter))

    def limiters(self) -> list[L]:
        """Every limiter the routes name, and the default."""
        found = [limiter for _, _, limiter in self.table if limiter is not None]
        return found + ([self.default] if self.default is not None else [])

    def pick(self, method: str, path: str) -> L | None:
        for methods, regex, limiter in self.table:
            if (methods is None or method in methods) and regex.fullmatch(path):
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


def _forwarded_for(value: str) -> list[IPAddress | None]:
    """The for= address of each element of a Forwarded field (RFC 7239),
    None for an element without one or with one that is no address."""
    out: list[IPAddress | None] = []
    for element in value.split(","):
        found: IPAddress | None = None
        for pair in element.split(";"):
            name, eq, text = pair.partition("=")
            if eq and name.strip().lower() == "for":
                found = _parse_address(text)
                break
        out.append(found)
    return out


class AddressKey:
    """The default key: the client's address, as a str.

    The peer's address, unless the peer is one of `trusted_proxies`; then
    the right-most address of ``Forwarded`` (or, without one,
    ``X-Forwarded-For``) that is not itself a trusted proxy. Anything in
    those fields that is not an address, on the way from the right to that
    one, falls back to the peer's address. IPv6 addresses are keyed by their
    network of `ipv6_prefix` bits."""

    def __init__(self, trusted_proxies: Iterable[object] = (), ipv6_prefix: int = 64) -> None:
        if isinstance(trusted_proxies, (str, bytes)) or not isinstance(trusted_proxies, Iterable):
            raise TypeError(f"trusted_proxies must be a list of addresses or CIDR blocks, "
                            f"not {type(trusted_proxies).__name__}")
        if isinstance(ipv6_prefix, bool) or not isinstance(ipv6_prefix, int):
            raise TypeError(f"ipv6_prefix must be an int, not {type(ipv6_prefix).__name__}")
        if not 0 <= ipv6_prefix <= 128:
            raise ValueError(f"ipv6_prefix must lie in [0, 128], got {ipv6_prefix}")
        self.trusted: tuple[IPNetwork, ...] = tuple(_network(proxy) for proxy in trusted_proxies)
        self.ipv6_prefix = ipv6_prefix
        # peers repeat: what each one is, worked out once
        self._peer = functools.lru_cache(maxsize=4096)(self._peer_uncached)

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

    def __call__(self, peer: str | None, forwarded: Callable[[R], tuple[str | None, str | None]],
                 request: R) -> str:
        """The key of a request from `peer`; `forwarded(request)` gives its
        Forwarded and X-Forwarded-For fields (None where absent), read only
        when the peer is trusted."""
        if peer is None:
            return "unknown"
        key, trusted = self._peer(peer)
        if not trusted:
            return key
        fwd, xff = forwarded(request)
        if fwd is not None:
            chain = _forwarded_for(fwd)
        elif xff is not None:
            chain = [_parse_address(item) for item in xff.split(",")]
        else:
            return key
        for address in reversed(chain):
            if address is None:
                return key
            if not self._is_trusted(address):
                return self.key_of(address)
        return key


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

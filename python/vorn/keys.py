"""Keys, costs and tiers that every framework integration shares, written
once for any request type.

An integration reads three things from its framework's request and hands
them to `Keys`: the client's address (an `AddressKey` applied to the
request: the peer's address, or a trusted proxy's forwarded one), a header's
value, and the authenticated user. `Keys` makes the key functions users
name: ``"ip"``, ``"user"``, ``"user_or_ip"``, ``"header:<name>"``, or their
own function of the request.

The keys of different kinds never meet: an address is the address (as the
middleware keys it), a user is ``user:<id>``, a header is
``header:<name>:<sha256 of its value>``, so an API key never reaches Redis,
a log or a metric in the clear.

`Tiers` turns a function that returns the rules for a request (a plan's
limits, say) into the limiter for it, one limiter per distinct set of rules,
made the first time those rules are named.
"""

from __future__ import annotations

import collections
import hashlib
import threading
from collections.abc import Callable, Iterable
from typing import Generic, TypeVar

from .algorithms import Algorithm
from .rates import Rules, rules_of

__all__ = ["Cost", "Key", "KeyFunction", "Keys", "Tiers", "cost_function", "hashed"]

R = TypeVar("R")
L = TypeVar("L")

#: A key function: the request's key, or None to leave it unlimited.
KeyFunction = Callable[[R], "str | bytes | None"]
#: What users give as a key: a name (see Keys.resolve) or a key function.
Key = str | Callable[[R], "str | bytes | None"]
#: What users give as a cost: units per request, or a function of the request.
Cost = int | Callable[[R], int]


def hashed(value: str | bytes) -> str:
    """A value (an API key) as it may be kept: its SHA-256, in hex."""
    return hashlib.sha256(value.encode("utf-8", "surrogateescape") if isinstance(value, str) else value).hexdigest()


def user_id(user: object) -> str | None:
    """The id of an authenticated user object as frameworks hand it over:
    None when there is none or it is anonymous (``is_authenticated`` false);
    a str as it is; otherwise its first of ``identity``, ``pk``, ``id`` and
    ``username`` that is set."""
    if user is None or getattr(user, "is_authenticated", True) is False:
        return None
    if isinstance(user, (str, int)) and not isinstance(user, bool):
        return str(user)
    for name in ("identity", "pk", "id", "username"):
        try:
            value = getattr(user, name, None)
        except NotImplementedError:  # Starlette's BaseUser.identity
            continue
        if value is not None and value != "":
            return str(value)
    return None


class Keys(Generic[R]):
    """The key functions of one integration, for its request type `R`.

    `address(request)` is the client's address as the integration's
    `AddressKey` gives it; `header(request, name)` a header's value (None
    when absent); `user(request)` the authenticated user (any object
    `user_id` understands, or None).
    """

    def __init__(self, address: Callable[[R], str], header: Callable[[R, str], str | None],
                 user: Callable[[R], object]) -> None:
        self.address = address
        self._header = header
        self._user = user
        #: the key functions by name; an integration may add its own
        self.named: dict[str, Callable[[R], str | bytes | None]] = {
            "ip": address, "user": self.user, "user_or_ip": self.user_or_address}

    def user(self, request: R) -> str | None:
        """``user:<id>`` of the authenticated user; None (unlimited) when
        the request has none."""
        found = user_id(self._user(request))
        return None if found is None else "user:" + found

    def user_or_address(self, request: R) -> str:
        """The authenticated user's key, or the client's address without one."""
        found = user_id(self._user(request))
        return self.address(request) if found is None else "user:" + found

    def header(self, name: str) -> Callable[[R], str]:
        """The key of a header's value (an API key), hashed; the client's
        address when the request lacks it, so that leaving a header out
        never escapes the limit."""
        if not isinstance(name, str) or not name.strip():
            raise ValueError(f"a header key needs the header's name, as in 'header:x-api-key', got {name!r}")
        field = name.strip().lower()
        prefix = f"header:{field}:"

        def key(request: R) -> str:
            value = self._header(request, field)
            return self.address(request) if not value else prefix + hashed(value)
        return key

    def resolve(self, key: Key[R] | None) -> Callable[[R], str | bytes | None]:
        """The key function `key` names: None for the client's address;
        ``"ip"``, ``"user"``, ``"user_or_ip"``, ``"header:<name>"`` or a name
        the integration added; a function of the request as it is."""
        if key is None:
            return self.address
        if callable(key):
            return key
        if not isinstance(key, str):
            raise TypeError(f"key must be a function of the request or a name like 'user_or_ip', "
                            f"not {type(key).__name__}")
        kind, colon, argument = key.partition(":")
        if kind == "header" and colon:
            return self.header(argument)
        found = self.named.get(key)
        if found is None:
            names = ", ".join(repr(name) for name in self.named)
            raise ValueError(f"unknown key {key!r}: expected one of {names}, 'header:<name>', "
                             f"or a function of the request")
        return found


def cost_function(cost: Cost[R]) -> Callable[[R], int]:
    """`cost` as a function of the request: an int (at least 0) for every
    request, or a function that returns one (checked where it is used)."""
    if callable(cost):
        return cost
    if isinstance(cost, bool) or not isinstance(cost, int):
        raise TypeError(f"cost must be an int or a function of the request, not {type(cost).__name__}")
    if cost < 0:
        raise ValueError(f"cost must not be negative, got {cost}")
    return lambda request: cost


class Tiers(Generic[R, L]):
    """Rules chosen per request: `rules_for(request)` returns a rule, rules
    or a rate string (`Rules`; strings read with `kind`), or None to leave
    the request unlimited; `make(rules)` builds a limiter for a tuple of
    rules.

    ``limiter(request)`` returns the limiter for the request's rules: one
    per distinct set of rules (by value: the same rules in another order,
    or the same string, share one), kept for the process; at most
    `max_limiters` sets (the least recently used dropped first), so that a
    function that makes up rules cannot fill the memory.
    """

    def __init__(self, rules_for: Callable[[R], Rules | None], make: Callable[[tuple[Algorithm, ...]], L],
                 max_limiters: int = 1024, kind: str | None = None) -> None:
        if not callable(rules_for):
            raise TypeError(f"rules_for must be a function of the request, not {type(rules_for).__name__}")
        if isinstance(max_limiters, bool) or not isinstance(max_limiters, int) or max_limiters < 1:
            raise ValueError(f"max_limiters must be a positive int, not {max_limiters!r}")
        self.rules_for = rules_for
        self.make = make
        self.kind = kind
        self.max_limiters = max_limiters
        self._by_rules: collections.OrderedDict[object, L] = collections.OrderedDict()
        self._lock = threading.Lock()

    def limiter(self, request: R) -> L | None:
        """The limiter of the request's rules; None when `rules_for` gives
        None (the request is not limited)."""
        rules = self.rules_for(request)
        if rules is None:
            return None
        return self.limiter_for(rules)

    def limiter_for(self, rules: Rules) -> L:
        """The limiter of `rules`, made on first use."""
        if not isinstance(rules, (str, Algorithm)):
            rules = tuple(rules) if isinstance(rules, Iterable) else rules
        cache_key: object = frozenset(rules) if isinstance(rules, tuple) else rules
        limiters = self._by_rules
        with self._lock:
            found = limiters.get(cache_key)
            if found is not None:
                limiters.move_to_end(cache_key)
                return found
        made = self.make(rules_of(rules, self.kind))  # outside the lock: it checks the rules, which may raise
        with self._lock:
            found = limiters.setdefault(cache_key, made)
            while len(limiters) > self.max_limiters:
                limiters.popitem(last=False)
        return found

"""Rate limits on FastAPI routes and routers, as a dependency::

    from fastapi import Depends, FastAPI
    from vorn.aio import AsyncRedisClient
    from vorn.fastapi import RateLimit

    client = AsyncRedisClient.from_url("redis://127.0.0.1:6379")
    app = FastAPI()

    @app.post("/login", dependencies=[Depends(RateLimit("5/minute", client=client))])
    async def login() -> dict[str, str]:
        ...

Each request costs one script call; its response carries the RateLimit
fields, whatever the endpoint returns (a dict, a model or a response); a
refusal raises `RateLimitExceeded`, an `HTTPException` answered 429 with
``Retry-After`` (an exception handler of the app may answer it otherwise).
"""

# No "from __future__ import annotations": FastAPI reads the types of the
# dependency's __call__ parameters at run time.

from collections.abc import Callable, Iterable, MutableMapping
from concurrent.futures import Executor
from dataclasses import dataclass
from typing import Any

from fastapi import HTTPException, Request, Response

from ._http import AddressKey, Limited
from .aio import AsyncRateLimiter, AsyncScriptClient
from .algorithms import Algorithm
from .asgi import CHARGED
from .keys import Cost, Key, Keys, Tiers, cost_function
from .limiter import Decision, OnError, ScriptClient
from .rates import Rules, rules_of

__all__ = ["Limit", "RateLimit", "RateLimitExceeded", "request_keys"]


class RateLimitExceeded(HTTPException):
    """A request refused by a `RateLimit`: status 429, the RateLimit fields
    and ``Retry-After`` in its headers, the decision in `decision`."""

    def __init__(self, decision: Decision, headers: dict[str, str]) -> None:
        super().__init__(status_code=429, detail="Too Many Requests", headers=headers)
        self.decision = decision


@dataclass(frozen=True, slots=True)
class Limit:
    """What a `RateLimit` dependency gives the endpoint that asks for it:
    the decision and its header fields (already on the response, unless the
    endpoint returns a response of its own: then add `headers` to it)."""

    decision: Decision
    headers: dict[str, str]


def request_keys(address: AddressKey) -> Keys[Request]:
    """The key functions of a FastAPI (Starlette) request: the client's
    address as `address` finds it, headers, and the user an authentication
    middleware put in the scope."""
    return Keys(lambda request: address.of_scope(request.scope),
                lambda request, name: request.headers.get(name), lambda request: request.scope.get("user"))


def _endpoint_name(request: Request) -> str:
    endpoint = request.scope.get("endpoint")
    if endpoint is None:
        return str(request.scope.get("path", ""))
    return f"{getattr(endpoint, '__module__', '')}.{getattr(endpoint, '__qualname__', repr(endpoint))}"


class RateLimit:
    """A FastAPI dependency that limits the requests of a route, or of
    every route of a router: ``dependencies=[Depends(RateLimit(...))]``.

    `rules` is a rate string (``"5/minute"``, ``"10/second; 1000/day"``),
    a rule or several; or a function of the request that returns those, or
    None to leave the request unlimited (a plan's limits, looked up from its
    API key): one limiter per distinct set of rules is made the first time
    and kept. `kind` names the rule rate strings make (see
    `vorn.parse_rules`).

    `client` is an `AsyncRedisClient` (calls made on the event loop) or a
    blocking client such as `RedisClient.from_url(...)` (calls made in
    `executor`, by default the loop's, so the loop never waits on Redis).

    `key` names the caller: ``"ip"`` (the default: the client's address,
    read from the `forwarded_header` field (``"x-forwarded-for"`` or
    ``"forwarded"``) only when the peer is one of `trusted_proxies`, IPv6
    clients keyed by their network of `ipv6_prefix` bits), ``"user"`` or ``"user_or_ip"`` (the user an authentication
    middleware put in the scope), ``"header:<name>"`` (the header's value,
    hashed; the address without one), or a function of the `Request`
    returning a str, or None to leave the request unlimited. `cost` is the
    units a request takes: an int or a function of the request.

    Each `RateLimit` keeps its count per endpoint: on a router, each route
    has its own. Give `name` to share one count between every endpoint
    that uses a RateLimit with that name and the same rules; ``name=""``
    keys requests as the ASGI middleware does, so that with the
    middleware's rules it is the middleware's own count.

    `prefix`, `refusal_cache`, `on_error` and `shadow` go to the limiter
    (see `vorn.RateLimiter`); `legacy_headers` adds the
    ``X-RateLimit-*`` fields.

    A request already charged to the same limiter state for the same key
    (by the ASGI middleware, or by another RateLimit on the same request) is
    not charged again: the earlier decision stands.
    """

    def __init__(self, rules: "Rules | Callable[[Request], Rules | None]", *,
                 client: ScriptClient | AsyncScriptClient, key: "Key[Request] | None" = None,
                 cost: "Cost[Request]" = 1, name: str | None = None, kind: str | None = None,
                 trusted_proxies: Iterable[object] = (), forwarded_header: str = "x-forwarded-for",
                 ipv6_prefix: int = 64, legacy_headers: bool = False,
                 prefix: str | bytes | None = None, refusal_cache: int = 0, on_error: OnError = "raise",
                 shadow: bool = False, executor: Executor | None = None) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        self.name = name
        self.legacy_headers = bool(legacy_headers)
        self.keys = request_keys(AddressKey(trusted_proxies, forwarded_header, ipv6_prefix))
        self.key = self.keys.resolve(key)
        self.cost = cost_function(cost)

        def make(parsed: tuple[Algorithm, ...]) -> "Limited[AsyncRateLimiter]":
            return Limited(AsyncRateLimiter(client, parsed, prefix=prefix, executor=executor,
                                            refusal_cache=refusal_cache, on_error=on_error, shadow=shadow))

        self._fixed: Limited[AsyncRateLimiter] | None = None
        self._tiers: Tiers[Request, Limited[AsyncRateLimiter]] | None = None
        if callable(rules) and not isinstance(rules, Algorithm):
            self._tiers = Tiers(rules, make, kind=kind)
        else:
            self._fixed = make(rules_of(rules, kind))

    @property
    def limiter(self) -> AsyncRateLimiter | None:
        """The limiter of fixed rules (None when the rules are chosen per request)."""
        return None if self._fixed is None else self._fixed.limiter

    def __repr__(self) -> str:
        rules = "per request" if self._fixed is None else self._fixed.limiter.rules
        return f"RateLimit({rules}, name={self.name!r})"

    async def __call__(self, request: Request, response: Response) -> Limit | None:
        limited = self._fixed
        if limited is None:
            assert self._tiers is not None
            limited = self._tiers.limiter(request)
            if limited is None:
                return None
        key = self.key(request)
        if key is None:
            return None
        name = self.name if self.name is not None else _endpoint_name(request)
        if name:
            key = (name + "|").encode() + key if isinstance(key, bytes) else f"{name}|{key}"
        limiter = limited.limiter
        marks: MutableMapping[Any, Decision] = request.scope.setdefault(CHARGED, {})
        decision = marks.get((limiter.prefix, key))
        if decision is None:
            decision = await limiter.hit(key, self.cost(request))
            marks[(limiter.prefix, key)] = decision
        headers = dict(limited.fields.render(decision, self.legacy_headers))
        if not decision.allowed:
            raise RateLimitExceeded(decision, headers)
        for field, value in headers.items():
            response.headers[field] = value
        return Limit(decision, headers)


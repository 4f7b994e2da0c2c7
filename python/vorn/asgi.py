"""Rate limiting in front of any ASGI application (FastAPI, Starlette,
Litestar...), with the standard RateLimit header fields.

    from fastapi import FastAPI
    from vorn import GCRA, FixedWindow, RedisClient
    from vorn.aio import AsyncRateLimiter
    from vorn.asgi import RateLimitMiddleware

    client = RedisClient.from_url("redis://127.0.0.1:6379")
    app = FastAPI()
    app.add_middleware(RateLimitMiddleware, limiter=AsyncRateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)]))

Each limited request costs one script call, whatever the number of rules,
and its response carries ``RateLimit-Policy`` and ``RateLimit``; a refused
one is answered 429 with ``Retry-After``. Only HTTP requests are limited:
lifespan and websocket scopes pass through untouched.

Litestar takes it through its own middleware API:
``Litestar(..., middleware=[DefineMiddleware(RateLimitMiddleware, limiter=limiter)])``.
"""

from __future__ import annotations

import inspect
from collections.abc import Awaitable, Callable, Iterable, Mapping, MutableMapping
from typing import Any

from ._http import ASGI_NAMES, REFUSED_BODY, AddressKey, check_functions, limited_routes
from .aio import AsyncRateLimiter
from .limiter import Decision

__all__ = ["CHARGED", "RateLimitMiddleware", "scope_address"]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]
KeyFunction = Callable[[Scope], "str | bytes | None"]
OnRefused = Callable[[Scope, Decision], "ASGIApp | None | Awaitable[ASGIApp | None]"]

_REFUSED_HEADERS = [(b"content-type", b"text/plain; charset=utf-8"),
                    (b"content-length", str(len(REFUSED_BODY)).encode("ascii"))]


#: The scope's record of the limiter states a request was charged to, and
#: the decisions: {(limiter prefix, key): Decision}. The middleware and the
#: framework integrations charge a request at most once per state.
CHARGED = "vorn.charged"


def scope_address(address: AddressKey, scope: Scope) -> str:
    """The key `address` gives the client of an ASGI request."""
    client = scope.get("client")
    return address(str(client[0]) if client else None, _forwarded, scope)


def _with_fields(send: Send, fields: list[tuple[bytes, bytes]]) -> Send:
    # Adds the fields to the response's start, leaving out any the
    # application set itself; the body passes on as it comes.
    async def sending(message: Message) -> None:
        if message["type"] == "http.response.start":
            headers = list(message.get("headers", ()))
            present = {bytes(name).lower() for name, _ in headers}
            # a copy: the application may send the same message again
            message = {**message, "headers": headers + [field for field in fields if field[0] not in present]}
        await send(message)
    return sending


def _forwarded(scope: Scope) -> tuple[str | None, str | None]:
    # Forwarded and X-Forwarded-For, each field's lines joined
    fwd: list[str] = []
    xff: list[str] = []
    for name, value in scope.get("headers", ()):
        name = bytes(name).lower()
        if name == b"forwarded":
            fwd.append(bytes(value).decode("latin-1"))
        elif name == b"x-forwarded-for":
            xff.append(bytes(value).decode("latin-1"))
    return (",".join(fwd) if fwd else None), (",".join(xff) if xff else None)


class RateLimitMiddleware:
    """ASGI middleware that asks a limiter about every HTTP request.

    `limiter` (an `AsyncRateLimiter`) applies where no route matches;
    `routes` maps ``"METHOD /path/pattern"`` to a limiter, or to None to
    leave those requests alone: ``*`` matches within a path segment, a
    ``**`` segment across segments, and ``*`` as the method any method. The
    first route that matches wins.

    `key(scope)` names the caller (None lets the request through
    unlimited). By default it is the client's address: the peer's, or, when
    the peer is one of `trusted_proxies` (addresses or CIDR blocks), the
    right-most address in ``Forwarded`` / ``X-Forwarded-For`` that is not a
    trusted proxy. IPv6 clients are keyed by their network of `ipv6_prefix`
    bits.

    A refused request gets 429 with a short plain-text body, unless
    `on_refused(scope, decision)` returns an ASGI application (a
    framework's response object) to answer instead; it may be a coroutine
    function. `legacy_headers` adds ``X-RateLimit-Limit``,
    ``-Remaining`` and ``-Reset`` for the most restrictive rule.
    """

    def __init__(self, app: ASGIApp, limiter: AsyncRateLimiter | None = None, *,
                 routes: Mapping[str, AsyncRateLimiter | None] | None = None,
                 key: KeyFunction | None = None, trusted_proxies: Iterable[str] = (), ipv6_prefix: int = 64,
                 legacy_headers: bool = False, on_refused: OnRefused | None = None) -> None:
        check_functions(key, on_refused, "scope")
        self.app = app
        self._address = AddressKey(trusted_proxies, ipv6_prefix)
        self.key: KeyFunction = key if key is not None else self.address_of
        self.legacy_headers = bool(legacy_headers)
        self.on_refused = on_refused
        self._routes = limited_routes(AsyncRateLimiter, "vorn.aio.AsyncRateLimiter", limiter, routes)

    def address_of(self, scope: Scope) -> str:
        """The default key: the client's address (see the class)."""
        client = scope.get("client")
        return self._address(str(client[0]) if client else None, _forwarded, scope)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        limited = self._routes.pick(scope["method"], scope["path"])
        key = None if limited is None else self.key(scope)
        if limited is None or key is None:
            await self.app(scope, receive, send)
            return
        decision = await limited.limiter.hit(key)
        scope.setdefault(CHARGED, {})[(limited.limiter.prefix, key)] = decision
        fields = [(ASGI_NAMES[name], value.encode("ascii"))
                  for name, value in limited.fields.render(decision, self.legacy_headers)]
        if decision.allowed:
            await self.app(scope, receive, _with_fields(send, fields))
            return
        if self.on_refused is not None:
            answer = self.on_refused(scope, decision)
            if inspect.isawaitable(answer):
                answer = await answer
            if answer is not None:
                await answer(scope, receive, _with_fields(send, fields))
                return
        await send({"type": "http.response.start", "status": 429, "headers": _REFUSED_HEADERS + fields})
        await send({"type": "http.response.body", "body": REFUSED_BODY})

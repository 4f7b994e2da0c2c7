"""Rate limiting in front of any WSGI application (Flask, Django...), with
the standard RateLimit header fields.

    from flask import Flask
    from vorn import GCRA, FixedWindow, RateLimiter, RedisClient
    from vorn.wsgi import RateLimitMiddleware

    client = RedisClient.from_url("redis://127.0.0.1:6379")
    app = Flask(__name__)
    app.wsgi_app = RateLimitMiddleware(app.wsgi_app, RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)]))

Each limited request costs one script call, whatever the number of rules,
and its response carries ``RateLimit-Policy`` and ``RateLimit``; a refused
one is answered 429 with ``Retry-After``.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import Any, Protocol

from ._http import REFUSED_BODY, AddressKey, check_functions, limited_routes, wsgi_route_path
from .limiter import Decision, RateLimiter

__all__ = ["RateLimitMiddleware"]

Environ = dict[str, Any]
Headers = list[tuple[str, str]]
ExcInfo = tuple[type[BaseException], BaseException, TracebackType] | tuple[None, None, None]


class StartResponse(Protocol):
    def __call__(self, status: str, headers: Headers, exc_info: ExcInfo | None = ..., /) -> Callable[[bytes], object]:
        ...


WSGIApp = Callable[[Environ, StartResponse], Iterable[bytes]]
KeyFunction = Callable[[Environ], "str | bytes | None"]
OnRefused = Callable[[Environ, Decision], "WSGIApp | None"]

_REFUSED_HEADERS = [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(REFUSED_BODY)))]


def _with_fields(start_response: StartResponse, fields: Headers) -> StartResponse:
    # Adds the fields to the response's headers, leaving out any the
    # application set itself.
    def starting(status: str, headers: Headers, exc_info: ExcInfo | None = None, /) -> Callable[[bytes], object]:
        present = {name.lower() for name, _ in headers}
        headers = headers + [field for field in fields if field[0].lower() not in present]
        if exc_info is None:
            return start_response(status, headers)
        return start_response(status, headers, exc_info)
    return starting


class RateLimitMiddleware:
    """WSGI middleware that asks a limiter about every request.

    The same arguments as `vorn.asgi.RateLimitMiddleware`, with
    `RateLimiter` instead of `AsyncRateLimiter`, the WSGI environ instead of
    the ASGI scope, and `on_refused(environ, decision)` returning a WSGI
    application (a framework's response object) or None. Routes are matched
    on ``PATH_INFO`` (the application's mount point is in ``SCRIPT_NAME``).
    """

    def __init__(self, app: WSGIApp, limiter: RateLimiter | None = None, *,
                 routes: Mapping[str, RateLimiter | None] | None = None,
                 key: KeyFunction | None = None, trusted_proxies: Iterable[str] = (),
                 forwarded_header: str = "x-forwarded-for", ipv6_prefix: int = 64,
                 legacy_headers: bool = False, on_refused: OnRefused | None = None) -> None:
        check_functions(key, on_refused, "environ")
        self.app = app
        self._address = AddressKey(trusted_proxies, forwarded_header, ipv6_prefix)
        self.key: KeyFunction = key if key is not None else self.address_of
        self.legacy_headers = bool(legacy_headers)
        self.on_refused = on_refused
        self._routes = limited_routes(RateLimiter, "vorn.RateLimiter", limiter, routes)

    def address_of(self, environ: Environ) -> str:
        """The default key: the client's address (see vorn.asgi's middleware)."""
        return self._address.of_environ(environ)

    def __call__(self, environ: Environ, start_response: StartResponse) -> Iterable[bytes]:
        limited = self._routes.pick(str(environ.get("REQUEST_METHOD", "GET")), wsgi_route_path(environ))
        key = None if limited is None else self.key(environ)
        if limited is None or key is None:
            return self.app(environ, start_response)
        decision = limited.limiter.hit(key)
        fields = limited.fields.render(decision, self.legacy_headers)
        if decision.allowed:
            return self.app(environ, _with_fields(start_response, fields))
        if self.on_refused is not None:
            answer = self.on_refused(environ, decision)
            if answer is not None:
                return answer(environ, _with_fields(start_response, fields))
        start_response("429 Too Many Requests", _REFUSED_HEADERS + fields)
        return [REFUSED_BODY]

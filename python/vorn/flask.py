"""Rate limits on Flask views, the way Flask-Limiter users write them.

    from flask import Flask
    from vorn.flask import Limiter

    app = Flask(__name__)
    app.config["VORN_URL"] = "redis://127.0.0.1:6379/0"
    limiter = Limiter(app, default_limits="100/minute")

    @app.post("/login")
    @limiter.limit("5/minute", deduct_when=lambda response: response.status_code == 401)
    def login(): ...

Each limit on a request is one script call, whatever the number of its
rules; the response carries ``RateLimit-Policy`` and ``RateLimit``, and a
refusal raises `RateLimitExceeded`, a 429 `HTTPException` with
``Retry-After``, which the app's error handlers may reshape.
"""

from __future__ import annotations

import logging
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any, TypeVar

from _vorn_core import RedisError
from flask import Blueprint, Flask, Response, current_app, g, request
from werkzeug.exceptions import TooManyRequests

from ._http import AddressKey, Fields, merge_fields
from ._lazy_client import LazyClient
from .algorithms import Algorithm
from .keys import Key, Keys, cost_function
from .limiter import Decision, OnError, RateLimiter
from .rates import Rules, rules_of
from .script import ScriptClient

__all__ = ["Limiter", "RateLimitExceeded"]

log = logging.getLogger("vorn.flask")

F = TypeVar("F", bound=Callable[..., Any])
KeyFunction = Callable[[Any], "str | bytes | None"]
Cost = int | Callable[[Any], int]


def _address(req: Any) -> str:
    state: _AppState = current_app.extensions["vorn"]
    return state.address.of_environ(req.environ)


#: The key names: "ip", "user" and "user_or_ip" (the user an app's login
#: keeps in ``flask.g.user``), "header:<name>"
_keys: Keys[Any] = Keys(_address, lambda req, name: req.headers.get(name), lambda req: g.get("user"))


class RateLimitExceeded(TooManyRequests):
    """The 429 a refused request raises: ``Retry-After`` and the rate-limit
    fields come with it, and `decision` says what the limiter decided."""

    def __init__(self, decision: Decision, fields: list[tuple[str, str]]) -> None:
        super().__init__()
        self.decision = decision
        self.fields = fields

    def get_headers(self, environ: Any = None, scope: Any = None) -> list[tuple[str, str]]:
        return super().get_headers(environ, scope) + self.fields


@dataclass(frozen=True)
class _Limit:
    rules: tuple[Algorithm, ...]
    key: KeyFunction | None
    cost: Callable[[Any], int]
    methods: frozenset[str] | None
    exempt_when: Callable[[Any], bool] | None
    deduct_when: Callable[[Any], bool] | None
    scope: str | None


@dataclass
class _Pending:
    """A hit held for a response that decides whether it is charged."""

    limit: _Limit
    limiter: RateLimiter
    key: str
    cost: int
    decision: Decision
    at: float


class _AppState:
    """One app's client, settings and limiters (one per set of rules)."""

    def __init__(self, client: ScriptClient, on_error: OnError, default: tuple[_Limit, ...],
                 address: AddressKey, legacy: bool) -> None:
        self.client = client
        self.on_error = on_error
        self.default = default
        self.address = address
        self.legacy = legacy
        self.limiters: dict[tuple[Algorithm, ...], tuple[RateLimiter, Fields]] = {}

    def limiter(self, rules: tuple[Algorithm, ...]) -> tuple[RateLimiter, Fields]:
        found = self.limiters.get(rules)
        if found is None:
            limiter = RateLimiter(self.client, rules, on_error=self.on_error)
            found = self.limiters[rules] = (limiter, Fields.of(limiter.rules))
        return found


class Limiter:
    """The Flask extension: ``Limiter(app)`` or ``Limiter()`` and later
    ``init_app(app)``.

    Each argument left as None comes from the app's config: `client` (a
    `RedisClient`; else one is made from ``VORN_URL``), `default_limits`
    (``VORN_DEFAULT_LIMITS``: a rate string, a rule or a list of rules,
    applied to every view without limits of its own), `on_error`
    (``VORN_ON_ERROR``: "raise", "allow" or "deny", see `RateLimiter`),
    `trusted_proxies` (``VORN_TRUSTED_PROXIES``), `legacy_headers`
    (``VORN_LEGACY_HEADERS``). `kind` names the rule rate strings make
    (see `vorn.parse_rules`). Each view counts on its own, the defaults
    too, unless limits share a scope.

    `key` names the caller: a function of the request (None leaves the
    request unlimited) or ``"ip"`` (the default: the client's address, the
    peer's or, behind a trusted proxy, the one it forwards), ``"user"`` or
    ``"user_or_ip"`` (the user an app's login keeps in ``flask.g.user``),
    ``"header:<name>"`` (its value hashed). A trusted proxy's
    `forwarded_header` (``VORN_FORWARDED_HEADER``: ``"x-forwarded-for"``,
    the default, or ``"forwarded"``) is the only field read for the address.
    """

    def __init__(self, app: Flask | None = None, *, client: ScriptClient | None = None,
                 default_limits: Rules | None = None, key: Key[Any] | None = None,
                 on_error: OnError | None = None, trusted_proxies: Iterable[str] | None = None,
                 forwarded_header: str | None = None, legacy_headers: bool | None = None,
                 kind: str | None = None) -> None:
        self._client = client
        self._default_limits = default_limits
        self._key = _keys.resolve(key)
        self._on_error = on_error
        self._trusted_proxies = trusted_proxies
        self._forwarded_header = forwarded_header
        self._legacy_headers = legacy_headers
        self._kind = kind
        # the limits of views and blueprints, by the view function or the
        # blueprint's name; None: exempt
        self._views: dict[Callable[..., Any], list[_Limit] | None] = {}
        self._blueprints: dict[str, list[_Limit] | None] = {}
        if app is not None:
            self.init_app(app)

    def init_app(self, app: Flask) -> None:
        """Sets the extension up on `app` (for an app factory): what the
        constructor was not given comes from the app's config."""
        config = app.config
        client = self._client
        if client is None:
            url = config.get("VORN_URL")
            if not url:
                raise ValueError("vorn.flask.Limiter needs a client, or a redis:// URL in the app's VORN_URL")
            client = LazyClient(url)
        on_error = self._on_error if self._on_error is not None else config.get("VORN_ON_ERROR", "raise")
        default_limits = self._default_limits if self._default_limits is not None \
            else config.get("VORN_DEFAULT_LIMITS")
        proxies = self._trusted_proxies if self._trusted_proxies is not None \
            else config.get("VORN_TRUSTED_PROXIES", ())
        forwarded_header = self._forwarded_header if self._forwarded_header is not None \
            else config.get("VORN_FORWARDED_HEADER", "x-forwarded-for")
        legacy = self._legacy_headers if self._legacy_headers is not None \
            else bool(config.get("VORN_LEGACY_HEADERS", False))
        if on_error not in ("raise", "allow", "deny"):
            raise ValueError(f"on_error (VORN_ON_ERROR) must be 'raise', 'allow' or 'deny', not {on_error!r}")
        default = () if not default_limits else (self._limit(default_limits, None, 1, None, None, None, None),)
        state = _AppState(client, on_error, default, AddressKey(proxies, forwarded_header), legacy)
        app.extensions["vorn"] = state
        app.before_request(self._before)
        app.after_request(self._after)

    def _limit(self, rules: Rules, key: Key[Any] | None, cost: Cost, methods: Iterable[str] | None,
               exempt_when: Callable[[Any], bool] | None, deduct_when: Callable[[Any], bool] | None,
               scope: str | None, kind: str | None = None) -> _Limit:
        for name, value in (("exempt_when", exempt_when), ("deduct_when", deduct_when)):
            if value is not None and not callable(value):
                raise TypeError(f"{name} must be a function, not {type(value).__name__}")
        if methods is not None and (isinstance(methods, str) or not isinstance(methods, Iterable)):
            raise TypeError("methods must be a list of HTTP methods, like ['POST']")
        if scope is not None and not isinstance(scope, str):
            raise TypeError(f"scope must be a str, not {type(scope).__name__}")
        return _Limit(rules_of(rules, kind or self._kind), None if key is None else _keys.resolve(key),
                      cost_function(cost),
                      None if methods is None else frozenset(method.upper() for method in methods),
                      exempt_when, deduct_when, scope)

    def limit(self, rules: Rules, *, key: Key[Any] | None = None, cost: Cost = 1,
              methods: Iterable[str] | None = None, exempt_when: Callable[[Any], bool] | None = None,
              deduct_when: Callable[[Any], bool] | None = None, scope: str | None = None,
              kind: str | None = None) -> Callable[[F], F]:
        """A decorator for a view function or a blueprint: `rules` (a rate
        string, a rule or a list of them) apply to it instead of the
        default limits; stacked, each applies.

        `key` names the caller as the extension's does (default: the
        extension's key);
        `cost` is the units a request takes, or a function of the request
        that says; `methods` limits only requests of these methods;
        `exempt_when(request)` true lets a request through uncounted;
        `deduct_when(response)` charges only responses it is true of: the
        cost is taken before the view, so racing requests never pass the
        limit, and given back after a response it is false of. `scope`
        names a limit that views share (by default each view counts on its
        own). `kind` names the rule rate strings make, if not the
        extension's."""
        limit = self._limit(rules, key, cost, methods, exempt_when, deduct_when, scope, kind)

        def apply(target: F) -> F:
            if isinstance(target, Blueprint):
                found = self._blueprints.setdefault(target.name, [])
            else:
                found = self._views.setdefault(target, [])
            if found is not None:
                found.append(limit)
            return target
        return apply

    def exempt(self, target: F) -> F:
        """A decorator: the view (or every view of the blueprint) goes
        unlimited, default limits included."""
        if isinstance(target, Blueprint):
            self._blueprints[target.name] = None
        else:
            self._views[target] = None
        return target

    def _limits_of(self, state: _AppState) -> Iterable[_Limit]:
        view = current_app.view_functions.get(request.endpoint or "")
        if view is None:
            return ()
        if view in self._views:
            return self._views[view] or ()
        for name in request.blueprints:
            if name in self._blueprints:
                return self._blueprints[name] or ()
        return state.default

    def _before(self) -> None:
        state: _AppState = current_app.extensions["vorn"]
        fields: list[tuple[str, str]] = []
        pending: list[_Pending] = []
        g._vorn = (fields, pending)
        for limit in self._limits_of(state):
            if limit.methods is not None and request.method not in limit.methods:
                continue
            if limit.exempt_when is not None and limit.exempt_when(request):
                continue
            key = (limit.key or self._key)(request)
            if key is None:
                continue
            if isinstance(key, bytes):
                key = key.decode("utf-8", "surrogateescape")
            cost = limit.cost(request)
            limiter, render = state.limiter(limit.rules)
            scoped = f"{limit.scope or request.endpoint}:{key}"
            at = time.monotonic()
            decision = limiter.hit(scoped, cost)
            fields += render.render(decision, state.legacy)
            if not decision.allowed:
                raise RateLimitExceeded(decision, merge_fields(fields))
            if limit.deduct_when is not None and cost:
                pending.append(_Pending(limit, limiter, scoped, cost, decision, at))

    def _after(self, response: Response) -> Response:
        fields, pending = g.pop("_vorn", ((), ()))
        for held in pending:
            assert held.limit.deduct_when is not None
            if held.limit.deduct_when(response):
                continue
            if held.limiter.refund_lands(held.decision, time.monotonic() - held.at):
                try:
                    held.limiter.refund(held.key, held.cost)
                except RedisError as error:  # the hit stays: the safe side
                    log.warning("vorn: a refund failed, the request stays charged: %s", error)
        present = {name.lower() for name in response.headers.keys()}
        for name, value in merge_fields(list(fields)):
            if name.lower() not in present:
                response.headers[name] = value
        return response


"""Rate limits in Django, the way django-ratelimit users write them, with
429 answers and the standard RateLimit header fields.

    # settings.py
    VORN = {"URL": "redis://127.0.0.1:6379/0", "DEFAULT_LIMITS": "100/minute"}
    MIDDLEWARE = [..., "vorn.django.RateLimitMiddleware"]

    # views.py
    from vorn.django import ratelimit

    @ratelimit(rate="5/m", key="user_or_ip", method="POST")
    def login(request): ...

Settings (all optional but ``URL``): ``DEFAULT_LIMITS``, the middleware's
limits on every request by client address; ``ON_ERROR``, "raise", "allow"
or "deny" (see `vorn.RateLimiter`); ``TRUSTED_PROXIES``, the proxies whose
forwarded address is believed, from the one field ``FORWARDED_HEADER``
names ("x-forwarded-for", the default, or "forwarded"); ``LEGACY_HEADERS``; ``KIND``, the rule rate
strings make. The decorator works on sync and ``async def`` views, and on
class-based views through ``method_decorator``; the middleware under WSGI
and ASGI. Each limit on a request is one script call.
"""

from __future__ import annotations

import functools
import inspect
import threading
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.conf import settings
from django.core.signals import setting_changed
from django.http import HttpRequest, HttpResponse, HttpResponseBase

from ._http import REFUSED_BODY, AddressKey, Fields, merge_fields
from ._lazy_client import LazyClient
from .aio import AsyncRateLimiter
from .keys import Keys
from .algorithms import Algorithm
from .limiter import Decision, RateLimiter
from .rates import Rules, rules_of

__all__ = ["ALL", "RateLimitMiddleware", "UNSAFE", "ratelimit"]

F = TypeVar("F", bound=Callable[..., Any])
KeyFunction = Callable[[HttpRequest], "str | bytes | None"]

ALL = None
UNSAFE = ("DELETE", "PATCH", "POST", "PUT")


class _State:
    """The settings, read once, the client and a limiter per set of rules."""

    def __init__(self) -> None:
        conf: dict[str, Any] = dict(getattr(settings, "VORN", {}))
        unknown = set(conf) - {"URL", "DEFAULT_LIMITS", "ON_ERROR", "TRUSTED_PROXIES", "FORWARDED_HEADER",
                               "LEGACY_HEADERS", "KIND"}
        if unknown:
            raise ValueError(f"settings.VORN: unknown keys {sorted(unknown)}")
        if not conf.get("URL"):
            raise ValueError("settings.VORN needs a 'URL', like 'redis://127.0.0.1:6379/0'")
        self.on_error = conf.get("ON_ERROR", "raise")
        if self.on_error not in ("raise", "allow", "deny"):
            raise ValueError(f"settings.VORN['ON_ERROR'] must be 'raise', 'allow' or 'deny', not {self.on_error!r}")
        self.kind: str | None = conf.get("KIND")
        self.address = AddressKey(conf.get("TRUSTED_PROXIES", ()), conf.get("FORWARDED_HEADER", "x-forwarded-for"))
        self.legacy = bool(conf.get("LEGACY_HEADERS", False))
        self.client = LazyClient(conf["URL"])
        self.limiters: dict[tuple[Algorithm, ...], tuple[RateLimiter, AsyncRateLimiter, Fields]] = {}
        default = conf.get("DEFAULT_LIMITS")
        self.default = self.limiter(rules_of(default, self.kind)) if default else None

    def limiter(self, rules: tuple[Algorithm, ...]) -> tuple[RateLimiter, AsyncRateLimiter, Fields]:
        found = self.limiters.get(rules)
        if found is None:
            sync = RateLimiter(self.client, rules, on_error=self.on_error)
            # the asyncio face of the same limiter: its call made in an executor thread
            found = self.limiters[rules] = (sync, AsyncRateLimiter(self.client, rules, on_error=self.on_error),
                                            Fields.of(sync.rules))
        return found

    def address_of(self, request: HttpRequest) -> str:
        return self.address.of_environ(request.META)


_lock = threading.Lock()
_current: list[_State] = []


def _state() -> _State:
    if not _current:
        with _lock:
            if not _current:
                _current.append(_State())
    return _current[0]


def _forget(*, setting: str, **kwargs: object) -> None:
    if setting == "VORN":  # tests that override the settings get a new state
        with _lock:
            while _current:
                _current.pop().client.close()


setting_changed.connect(_forget)


def _address(request: HttpRequest) -> str:
    return _state().address_of(request)


_keys: Keys[HttpRequest] = Keys(_address, lambda request, name: request.headers.get(name),
                                lambda request: getattr(request, "user", None))
# "user" as django-ratelimit users write it: an anonymous user is keyed by
# address, never left unlimited
_keys.named["user"] = _keys.user_or_address


def _key_function(key: str | KeyFunction) -> KeyFunction:
    if isinstance(key, str):
        kind, colon, name = key.partition(":")
        if kind in ("get", "post") and colon:
            if not name:
                raise ValueError(f"key {key!r} needs the parameter's name, as in '{kind}:username'")
            if kind == "get":
                return lambda request: f"get:{name}:" + (request.GET.get(name) or "")
            return lambda request: f"post:{name}:" + (request.POST.get(name) or "")
    return _keys.resolve(key)


def _refused(fields: list[tuple[str, str]]) -> HttpResponse:
    response = HttpResponse(REFUSED_BODY, status=429, content_type="text/plain; charset=utf-8")
    _add_fields(response, fields)
    return response


def _add_fields(response: HttpResponseBase, fields: list[tuple[str, str]]) -> None:
    """Adds the fields to the response, merged with any vorn put there
    already (a decorated view's, behind the middleware)."""
    merged = merge_fields([(name, response.headers[name]) for name, _ in fields if name in response.headers]
                          + fields)
    for name, value in merged:
        response.headers[name] = value


async def _awaited(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


def _view_class(view: Callable[..., Any]) -> type | None:
    """The class-based view whose method `view` is, as method_decorator
    hands it over (the method bound to the view, in a partial), else None."""
    owner = getattr(getattr(view, "func", None), "__self__", None)
    return type(owner) if owner is not None else None


def ratelimit(rate: Rules, key: str | KeyFunction = "user_or_ip", method: str | Iterable[str] | None = ALL,
              group: str | None = None, block: bool = True) -> Callable[[F], F]:
    """A decorator: `rate` (a rate string like "5/m", a rule or a list of
    them) on a view, for requests of `method` (one, a list, or `ALL`), by
    `key`: ``"ip"`` (the client's address), ``"user"`` or ``"user_or_ip"``
    (the default: the authenticated user, else the address),
    ``"header:<name>"`` (its value hashed), ``"get:<name>"``,
    ``"post:<name>"``, or a function of the request (None: unlimited). Views of one `group` share their counts (default:
    each view its own). A refused request gets 429 with ``Retry-After``;
    with ``block=False`` it reaches the view with ``request.limited`` true.
    """
    key_function = _key_function(key)
    methods = None if method is ALL else frozenset(
        m.upper() for m in ([method] if isinstance(method, str) else method))
    if not isinstance(block, bool):
        raise TypeError(f"block must be True or False, not {type(block).__name__}")
    parsed: list[tuple[Algorithm, ...]] = []

    def rules() -> tuple[Algorithm, ...]:
        if not parsed:  # KIND lives in the settings, read once they are there
            parsed.append(rules_of(rate, _state().kind))
        return parsed[0]

    if isinstance(rate, str):
        rules_of(rate)  # a malformed string fails at import, not at the first request

    def decorate(view: F) -> F:
        # method_decorator decorates each call's bound method: the class
        # names the group, and says whether its handlers are async
        owner = _view_class(view)
        named = owner if owner is not None else view
        name = group or f"{named.__module__}.{named.__qualname__}"
        is_async = iscoroutinefunction(view) or inspect.iscoroutinefunction(view) or \
            bool(getattr(owner, "view_is_async", False))

        def ask(request: HttpRequest) -> tuple[str, RateLimiter, AsyncRateLimiter, Fields] | None:
            if not hasattr(request, "limited"):
                request.limited = False
            if methods is not None and request.method not in methods:
                return None
            found = key_function(request)
            if found is None:
                return None
            if isinstance(found, bytes):
                found = found.decode("utf-8", "surrogateescape")
            return (f"{name}:{found}", *_state().limiter(rules()))

        def answer(request: HttpRequest, decision: Decision, render: Fields) -> list[tuple[str, str]]:
            fields = render.render(decision, _state().legacy)
            if not decision.allowed:
                request.limited = True
            return fields

        async def limited_async(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            asked = ask(request)
            if asked is None:
                return await _awaited(view(request, *args, **kwargs))
            scoped, _, limiter, render = asked
            fields = answer(request, await limiter.hit(scoped), render)
            if request.limited and block:
                return _refused(fields)
            response = await _awaited(view(request, *args, **kwargs))
            _add_fields(response, fields)
            return response

        if is_async:
            return functools.wraps(view)(limited_async)  # type: ignore[return-value]

        @functools.wraps(view)
        def limited(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            asked = ask(request)
            if asked is None:
                return view(request, *args, **kwargs)
            scoped, limiter, _, render = asked
            fields = answer(request, limiter.hit(scoped), render)
            if request.limited and block:
                return _refused(fields)
            response = view(request, *args, **kwargs)
            _add_fields(response, fields)
            return response
        return limited  # type: ignore[return-value]
    return decorate


class RateLimitMiddleware:
    """Django middleware: ``VORN["DEFAULT_LIMITS"]`` on every request, by
    the client's address, one count per client across the site; decorated
    views count their own limits in addition. Works under WSGI and ASGI."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        self.get_response = get_response
        self.is_async = iscoroutinefunction(get_response)
        if self.is_async:
            markcoroutinefunction(self)

    def __call__(self, request: HttpRequest) -> Any:
        if self.is_async:
            return self._acall(request)
        state = _state()
        if state.default is None:
            return self.get_response(request)
        limiter, _, render = state.default
        decision = limiter.hit("default:" + state.address_of(request))
        fields = render.render(decision, state.legacy)
        if not decision.allowed:
            return _refused(fields)
        response = self.get_response(request)
        _add_fields(response, fields)
        return response

    async def _acall(self, request: HttpRequest) -> Any:
        state = _state()
        if state.default is None:
            return await self.get_response(request)
        _, limiter, render = state.default
        decision = await limiter.hit("default:" + state.address_of(request))
        fields = render.render(decision, state.legacy)
        if not decision.allowed:
            return _refused(fields)
        response = await self.get_response(request)
        _add_fields(response, fields)
        return response

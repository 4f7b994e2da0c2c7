"""Flask and Django applications behind vorn.wsgi's middleware, with a
strict limit on their login view, for the tests of what their routers route
there. gunicorn runs them from here (``route_apps:flask_app()``);
VORN_TEST_REDIS names the Redis server. The key is the request's
``X-Test`` field (requests without one are not limited)."""

from __future__ import annotations

import os
from typing import Any

from vorn import FixedWindow, RateLimiter, RedisClient
from vorn.wsgi import RateLimitMiddleware

#: The login view's limit, and everything else's.
STRICT = FixedWindow(1, 3600)
LENIENT = FixedWindow(1000, 3600)
LOGIN_BODY = "login\n"


def limited(app: Any) -> RateLimitMiddleware:
    client = RedisClient.from_url(os.environ["VORN_TEST_REDIS"], pool_size=2)
    return RateLimitMiddleware(
        app, RateLimiter(client, [LENIENT], prefix="lenient:"),
        routes={"POST /login": RateLimiter(client, [STRICT], prefix="strict:")},
        key=lambda environ: environ.get("HTTP_X_TEST"))


def flask_app() -> Any:
    from flask import Flask

    app = Flask(__name__)

    @app.route("/login", methods=["GET", "POST"])
    def login() -> str:
        return LOGIN_BODY

    app.wsgi_app = limited(app.wsgi_app)  # type: ignore[method-assign]
    return app


def login_view(request: Any) -> Any:
    from django.http import HttpResponse

    return HttpResponse(LOGIN_BODY, content_type="text/plain")


def _urlpatterns() -> list[Any]:
    from django.urls import path

    return [path("login", login_view)]


def django_app() -> Any:
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], SECRET_KEY="not secret: tests only",
                           MIDDLEWARE=[], INSTALLED_APPS=[], DEBUG=False)
        django.setup()
    from django.core.wsgi import get_wsgi_application

    return limited(get_wsgi_application())


def __getattr__(name: str) -> Any:
    # Django reads the URL patterns from the module named by ROOT_URLCONF
    if name == "urlpatterns":
        return _urlpatterns()
    raise AttributeError(name)


if __name__ == "__main__":
    # python route_apps.py FRAMEWORK PORT: the app on Werkzeug's development
    # server, in a process of its own (Django's settings are per process)
    import sys

    from werkzeug.serving import run_simple

    run_simple("127.0.0.1", int(sys.argv[2]), globals()[f"{sys.argv[1]}_app"](), threaded=True)

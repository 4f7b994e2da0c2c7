"""A one-file Django project behind vorn's WSGI middleware (gunicorn django_app:application)."""

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, JsonResponse
from django.urls import path

from vorn import GCRA, FixedWindow, RateLimiter, RedisClient
from vorn.wsgi import RateLimitMiddleware

settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], DEBUG=False, SECRET_KEY="change me")
django.setup()


def hello(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"hello": "world"})


urlpatterns = [path("hello", hello), path("login", hello)]

client = RedisClient.from_url("redis://localhost:6379/0", pool_size=8, command_timeout_ms=250)
api = RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)], on_error="allow")
logins = RateLimiter(client, [GCRA(5, 60), FixedWindow(20, 86400)], on_error="deny")

# In a project: wsgi.py's `application`, wrapped once.
application = RateLimitMiddleware(get_wsgi_application(), api, routes={"POST /login": logins})

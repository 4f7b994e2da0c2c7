"""A one-file Django project: vorn's middleware puts the default limits on
every view, @ratelimit adds a view's own (gunicorn django_views:application).
In a project, the settings go to settings.py and the views to views.py."""

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, HttpResponse, JsonResponse
from django.urls import path

from vorn.django import ratelimit

settings.configure(
    ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], DEBUG=False, SECRET_KEY="change me",
    VORN={"URL": "redis://localhost:6379/0", "DEFAULT_LIMITS": "10/second; 1000/hour", "ON_ERROR": "allow"},
    MIDDLEWARE=["vorn.django.RateLimitMiddleware"],
)
django.setup()


def hello(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"hello": "world"})


@ratelimit(rate="5/m", key="user_or_ip", method="POST")
async def login(request: HttpRequest) -> HttpResponse:
    return HttpResponse("welcome")


urlpatterns = [path("hello", hello), path("login", login)]
application = get_wsgi_application()

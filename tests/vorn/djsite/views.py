import os
from types import SimpleNamespace

from django.http import HttpRequest, HttpResponse, JsonResponse
from django.utils.decorators import method_decorator
from django.views import View

from vorn.django import ratelimit


class HeaderUser:
    """Stands in for Django's authentication: X-Test-User names the user."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        name = request.headers.get("X-Test-User")
        request.user = SimpleNamespace(is_authenticated=bool(name), pk=name)
        return self.get_response(request)


def hello(request: HttpRequest) -> HttpResponse:
    return HttpResponse(f"hello from {os.getpid()}\n", content_type="text/plain")


@ratelimit(rate="3/m", key="ip", method="POST")
def login(request: HttpRequest) -> HttpResponse:
    return HttpResponse(f"login from {os.getpid()}\n", content_type="text/plain")


@ratelimit(rate="3/m", key="user_or_ip")
async def async_view(request: HttpRequest) -> HttpResponse:
    return HttpResponse("async\n", content_type="text/plain")


@method_decorator(ratelimit(rate="3/m"), name="dispatch")
class ClassView(View):
    def get(self, request: HttpRequest) -> HttpResponse:
        return HttpResponse("class\n", content_type="text/plain")


@method_decorator(ratelimit(rate="3/m"), name="dispatch")
class AsyncClassView(View):
    async def get(self, request: HttpRequest) -> HttpResponse:
        return HttpResponse("async class\n", content_type="text/plain")


@ratelimit(rate="3/m", block=False)
def soft(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"limited": request.limited})  # type: ignore[attr-defined]


@ratelimit(rate="3/m", group="shared")
def shared_a(request: HttpRequest) -> HttpResponse:
    return HttpResponse("a\n")


@ratelimit(rate="3/m", group="shared")
def shared_b(request: HttpRequest) -> HttpResponse:
    return HttpResponse("b\n")


def _keyed(key):
    @ratelimit(rate="3/m", key=key)
    def view(request: HttpRequest) -> HttpResponse:
        return HttpResponse("keyed\n")
    return view


KEYED = {name: _keyed(key) for name, key in {
    "ip": "ip", "user": "user", "user_or_ip": "user_or_ip", "header": "header:X-Api-Key", "get": "get:who",
    "post": "post:who", "callable": lambda request: request.headers.get("X-Tenant")}.items()}

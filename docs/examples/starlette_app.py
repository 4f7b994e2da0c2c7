from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route

from vorn import GCRA, FixedWindow
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware
from vorn.limiter import Decision

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)
api = AsyncRateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)], on_error="allow")
login = AsyncRateLimiter(client, GCRA(5, 60), on_error="deny")


def too_many(scope: dict[str, object], decision: Decision) -> JSONResponse:
    return JSONResponse({"error": "too many requests", "retry_after": decision.retry_after}, status_code=429)


async def hello(request: object) -> JSONResponse:
    return JSONResponse({"hello": "world"})


async def do_login(request: object) -> JSONResponse:
    return JSONResponse({"logged_in": True})


app = Starlette(routes=[Route("/hello", hello), Route("/login", do_login, methods=["POST"]),
                        Route("/static/logo.svg", hello)])
app.add_middleware(
    RateLimitMiddleware,
    limiter=api,  # where no route below matches
    routes={"POST /login": login, "GET /static/**": None},  # None: not limited
    on_refused=too_many,
)

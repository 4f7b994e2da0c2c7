from litestar import Litestar, get
from litestar.middleware import DefineMiddleware

from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)
limiter = AsyncRateLimiter(client, "10/second; 1000/hour", on_error="allow")


@get("/hello")
async def hello() -> dict[str, str]:
    return {"hello": "world"}


app = Litestar(route_handlers=[hello], middleware=[DefineMiddleware(RateLimitMiddleware, limiter=limiter)])

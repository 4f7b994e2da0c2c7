from fastapi import FastAPI

from vorn import GCRA, FixedWindow
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)
limiter = AsyncRateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)], on_error="allow")

app = FastAPI()
app.add_middleware(RateLimitMiddleware, limiter=limiter)


@app.get("/hello")
async def hello() -> dict[str, str]:
    return {"hello": "world"}

# uvicorn app:app

from fastapi import FastAPI

from vorn import GCRA
from vorn.aio import AsyncRateLimiter, AsyncRedisClient
from vorn.asgi import RateLimitMiddleware

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)
limiter = AsyncRateLimiter(client, GCRA(10, 1), on_error="allow")

app = FastAPI()
# Only a peer in these networks (the load balancers) is believed about the
# client's address: the right-most address of the one field they write
# (X-Forwarded-For here; forwarded_header="forwarded" for RFC 7239's) that is
# not itself one of them. Anyone else is keyed by its own address.
app.add_middleware(RateLimitMiddleware, limiter=limiter, trusted_proxies=["10.0.0.0/8", "127.0.0.1"],
                   forwarded_header="x-forwarded-for")


@app.get("/hello")
async def hello() -> dict[str, str]:
    return {"hello": "world"}

# uvicorn proxy:app --no-proxy-headers  (vorn reads the fields; uvicorn should not replace the peer itself)

from fastapi import Depends, FastAPI, Request

from vorn.aio import AsyncRedisClient
from vorn.fastapi import RateLimit
from vorn.rates import Rules

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)

# each plan's limits; None: not limited
PLANS: dict[str, Rules | None] = {
    "anonymous": "5/minute",
    "free": "10/minute; 500/day",
    "pro": "100/minute; 50000/day",
    "internal": None,
}
# who holds which key: the application's database, a dict here
ACCOUNTS = {"key-free-1": "free", "key-pro-1": "pro", "key-ops-1": "internal"}


def plan_limits(request: Request) -> Rules | None:
    return PLANS[ACCOUNTS.get(request.headers.get("x-api-key", ""), "anonymous")]


app = FastAPI()
# counted per API key (hashed before it is used); per address without one
limited = Depends(RateLimit(plan_limits, client=client, key="header:x-api-key"))


@app.get("/hello", dependencies=[limited])
async def hello() -> dict[str, str]:
    return {"hello": "world"}

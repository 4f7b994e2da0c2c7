from fastapi import APIRouter, Depends, FastAPI

from vorn.aio import AsyncRedisClient
from vorn.fastapi import RateLimit

client = AsyncRedisClient.from_url("redis://localhost:6379/0", command_timeout_ms=250)

app = FastAPI()
api = APIRouter(prefix="/api", dependencies=[Depends(RateLimit("10/second; 1000/hour", client=client))])


@app.post("/login", dependencies=[Depends(RateLimit("5/minute", client=client, on_error="allow"))])
async def login() -> dict[str, str]:
    return {"login": "ok"}


@api.get("/items")
def items() -> list[str]:
    return ["a", "b"]


app.include_router(api)

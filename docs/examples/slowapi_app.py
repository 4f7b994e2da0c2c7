from fastapi import FastAPI, Request
from slowapi import Limiter, _rate_limit_exceeded_handler
from slowapi.errors import RateLimitExceeded
from slowapi.util import get_remote_address

import vorn.limits_storage  # noqa: F401  (registers vorn+redis:// and the other schemes)

limiter = Limiter(key_func=get_remote_address, storage_uri="vorn+redis://localhost:6379")
app = FastAPI()
app.state.limiter = limiter
app.add_exception_handler(RateLimitExceeded, _rate_limit_exceeded_handler)  # type: ignore[arg-type]


@app.get("/hello")
@limiter.limit("10/second")
async def hello(request: Request) -> dict[str, str]:
    return {"hello": "world"}

from flask import Flask

from vorn import GCRA, FixedWindow, RateLimiter, RedisClient
from vorn.wsgi import RateLimitMiddleware

client = RedisClient.from_url("redis://localhost:6379/0", pool_size=8, command_timeout_ms=250)
limiter = RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)], on_error="allow")

app = Flask(__name__)
app.wsgi_app = RateLimitMiddleware(app.wsgi_app, limiter)


@app.get("/hello")
def hello() -> dict[str, str]:
    return {"hello": "world"}

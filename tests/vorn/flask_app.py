"""A Flask app behind vorn.wsgi's middleware, for gunicorn in the tests:
VORN_TEST_REDIS names the server, VORN_TEST_LIMIT the requests admitted per
hour; each answer names the worker (its process id) that gave it."""

from __future__ import annotations

import os

from flask import Flask, Response

from vorn import FixedWindow, RateLimiter, RedisClient
from vorn.wsgi import RateLimitMiddleware

client = RedisClient.from_url(os.environ["VORN_TEST_REDIS"], pool_size=2)
limiter = RateLimiter(client, [FixedWindow(int(os.environ["VORN_TEST_LIMIT"]), 3600), FixedWindow(10_000, 86_400)])

app = Flask(__name__)


@app.get("/hello")
def hello() -> Response:
    return Response(f"hello from {os.getpid()}\n", mimetype="text/plain")


@app.get("/stream")
def stream() -> Response:
    return Response((f"{i}\n" for i in range(3)), mimetype="text/plain")


app.wsgi_app = RateLimitMiddleware(  # type: ignore[method-assign]
    app.wsgi_app, limiter, legacy_headers=True,
    on_refused=lambda environ, decision: Response(f"refused by {os.getpid()}\n", status=429, mimetype="text/plain"))

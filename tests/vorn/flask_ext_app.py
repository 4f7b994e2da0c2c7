"""A Flask app with vorn.flask's extension, for the tests in process and
under gunicorn (``flask_ext_app:create_app()``, where VORN_URL names the
server); each answer names the worker (its process id) that gave it."""

from __future__ import annotations

import os
from typing import Any

from flask import Blueprint, Flask, Response, request

from vorn.flask import Limiter


def create_app(url: str | None = None, on_error: str | None = None, **options: Any) -> Flask:
    app = Flask(__name__)
    app.config["VORN_URL"] = os.environ["VORN_URL"] if url is None else url
    app.config["VORN_ON_ERROR"] = on_error or os.environ.get("VORN_ON_ERROR", "raise")
    app.config["VORN_DEFAULT_LIMITS"] = "1000/hour"
    limiter = Limiter(app, **options)

    @app.get("/hello")
    def hello() -> Response:
        return Response(f"hello from {os.getpid()}\n", mimetype="text/plain")

    @app.post("/login")
    @limiter.limit("5/minute", deduct_when=lambda response: response.status_code == 401)
    def login() -> Response:
        if request.form.get("password") == "right":
            return Response(f"welcome from {os.getpid()}\n")
        return Response(f"wrong password from {os.getpid()}\n", status=401)

    @app.get("/search")
    @limiter.limit("3/minute", cost=lambda request: int(request.args.get("pages", 1)))
    def search() -> Response:
        return Response("found\n")

    @app.get("/free")
    @limiter.exempt
    def free() -> Response:
        return Response("free\n")

    @app.get("/shared/a")
    @limiter.limit("3/minute", scope="shared")
    def shared_a() -> Response:
        return Response("a\n")

    @app.get("/shared/b")
    @limiter.limit("3/minute", scope="shared")
    def shared_b() -> Response:
        return Response("b\n")

    @app.route("/mine", methods=["GET", "POST"])
    @limiter.limit("3/minute", methods=["POST"], exempt_when=lambda request: request.headers.get("X-Admin") == "yes")
    def mine() -> Response:
        return Response("mine\n")

    api = Blueprint("api", __name__)
    limiter.limit("2/minute")(api)

    @api.get("/api/item")
    def item() -> Response:
        return Response("item\n")

    app.register_blueprint(api)

    @app.errorhandler(429)
    def too_many(error: Exception) -> tuple[dict[str, str], int]:
        return {"error": "slow down"}, 429

    return app

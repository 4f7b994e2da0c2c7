from flask import Flask
from flask_limiter import Limiter
from flask_limiter.util import get_remote_address

import vorn.limits_storage  # noqa: F401  (registers vorn+redis:// and the other schemes)

app = Flask(__name__)
limiter = Limiter(get_remote_address, app=app, storage_uri="vorn+redis://localhost:6379",
                  storage_options={"pool_size": 8, "command_timeout_ms": 250}, default_limits=["10/second"])


@app.get("/hello")
def hello() -> dict[str, str]:
    return {"hello": "world"}


@app.post("/login")
@limiter.limit("5/minute")
def login() -> dict[str, bool]:
    return {"logged_in": True}

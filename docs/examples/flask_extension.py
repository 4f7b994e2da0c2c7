from flask import Flask, request

from vorn.flask import Limiter

app = Flask(__name__)
app.config["VORN_URL"] = "redis://localhost:6379/0"
app.config["VORN_DEFAULT_LIMITS"] = "10/second; 1000/hour"
app.config["VORN_ON_ERROR"] = "allow"
limiter = Limiter(app)


@app.get("/hello")
def hello() -> dict[str, str]:
    return {"hello": "world"}


@app.post("/login")
@limiter.limit("5/minute", deduct_when=lambda response: response.status_code == 401)
def login() -> tuple[str, int]:
    if request.form.get("password") == "secret":
        return "welcome", 200
    return "wrong password", 401

import hmac

from flask import Flask, Request, Response, request

from vorn.flask import Limiter

app = Flask(__name__)
app.config["VORN_URL"] = "redis://localhost:6379/0"
# while Redis cannot answer, no login is let through unchecked
limiter = Limiter(app, on_error="deny")

PASSWORDS = {"ada": "correct horse"}  # the application's user store (hashed, in truth), a dict here


def account(req: Request) -> str:
    """The account tried, from whichever address: one account's password
    guessed from many addresses is still one count."""
    return "account:" + req.form.get("username", "").strip().lower()


def failed(response: Response) -> bool:
    return response.status_code == 401


@app.post("/login")
@limiter.limit("5/minute; 20/day", key=account, deduct_when=failed)  # per account
@limiter.limit("30/hour", key="ip", deduct_when=failed)  # per address: many accounts tried from one
def login() -> tuple[str, int]:
    known = PASSWORDS.get(request.form.get("username", "").strip().lower())
    given = request.form.get("password", "")
    if known is not None and hmac.compare_digest(known.encode(), given.encode()):
        return "welcome", 200
    return "wrong user name or password", 401

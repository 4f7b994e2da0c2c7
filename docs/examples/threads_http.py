import math
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from vorn import GCRA, FixedWindow, RateLimiter, RedisClient

client = RedisClient.from_url("redis://localhost:6379/0", pool_size=8, command_timeout_ms=250)
# on_error="allow": Redis down or slow lets requests through (see "Bad days")
limiter = RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)], on_error="allow", refusal_cache=10_000)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        decision = limiter.hit(self.client_address[0])
        if not decision:
            self.send_response(429)
            self.send_header("Retry-After", str(math.ceil(decision.retry_after)))
            self.end_headers()
            return
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", 8000), Handler).serve_forever()

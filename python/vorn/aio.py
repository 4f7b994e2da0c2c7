"""AsyncRateLimiter: RateLimiter for asyncio.

    from vorn import GCRA, RedisClient
    from vorn.aio import AsyncRateLimiter

    limiter = AsyncRateLimiter(RedisClient.from_url("redis://127.0.0.1:6379"), GCRA(100, 60))

    async def handle(user: str) -> None:
        decision = await limiter.hit(f"user:{user}")
        ...

Each call checks its arguments on the event loop, then runs the blocking
script call in an executor thread (the loop's default executor unless one is
given) and awaits it. The event loop keeps running meanwhile only if the
client lets go of the interpreter lock while it waits for the server, as
``RedisClient.from_url`` clients do; a ``RedisClient(host, port)`` keeps the
lock for the whole call, so with it the loop stops until the reply comes.

A call whose task is cancelled while it waits still runs to its end in its
thread: a hit may be recorded although the caller never sees the decision.
"""

from __future__ import annotations

import asyncio
from collections.abc import Iterable
from concurrent.futures import Executor

from .algorithms import Algorithm
from .limiter import HIT, PEEK, RESET, Call, Decision, RateLimiter, Reply, ScriptClient

__all__ = ["AsyncRateLimiter"]

class AsyncRateLimiter:
    """The asyncio face of `RateLimiter`, with the same arguments and the
    same decisions: ``await hit(...)``, ``await peek(...)``,
    ``await reset(...)``.

    `executor` runs the calls; by default the running loop's default
    executor (``loop.run_in_executor(None, ...)``), so the limiter owns no
    threads and needs no closing. Give it an executor of its own to size
    the number of calls in flight, for example to the client's pool size.
    """

    def __init__(self, client: ScriptClient, rules: Algorithm | Iterable[Algorithm], *,
                 prefix: str | bytes | None = None, executor: Executor | None = None) -> None:
        if executor is not None and not isinstance(executor, Executor):
            raise TypeError(f"executor must be a concurrent.futures.Executor, not {type(executor).__name__}")
        #: The blocking limiter that does the work; it shares the keys with
        #: this one and may be used beside it.
        self.limiter = RateLimiter(client, rules, prefix=prefix)
        self.executor = executor

    @property
    def client(self) -> ScriptClient:
        return self.limiter.client

    @property
    def rules(self) -> tuple[Algorithm, ...]:
        return self.limiter.rules

    @property
    def prefix(self) -> str | bytes:
        return self.limiter.prefix

    def __repr__(self) -> str:
        return "Async" + repr(self.limiter)

    async def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` and record it if admitted."""
        call = self.limiter.prepare(HIT, key, cost, now_ms)
        return self.limiter.decide(call, await self._send(call))

    async def peek(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` without recording anything."""
        call = self.limiter.prepare(PEEK, key, cost, now_ms)
        return self.limiter.decide(call, await self._send(call))

    async def reset(self, key: str | bytes) -> bool:
        """Forget what this limiter recorded for `key`; true when there was
        something to forget."""
        call = self.limiter.prepare(RESET, key)
        return self.limiter.forgot(call, await self._send(call))

    async def _send(self, call: Call) -> Reply:
        return await asyncio.get_running_loop().run_in_executor(self.executor, self.limiter.send, call)

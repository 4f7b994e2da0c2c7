"""asyncio: AsyncRedisClient and AsyncRedisClusterClient, the clients served
on the event loop's own thread, and AsyncRateLimiter, RateLimiter for asyncio.

    from vorn import GCRA
    from vorn.aio import AsyncRateLimiter, AsyncRedisClient

    client = AsyncRedisClient.from_url("redis://127.0.0.1:6379")
    limiter = AsyncRateLimiter(client, GCRA(100, 60))

    async def handle(user: str) -> None:
        decision = await limiter.hit(f"user:{user}")
        ...

With an asyncio client (`AsyncRedisClient`, `AsyncRedisClusterClient`, or
any client whose methods are coroutines) a call checks its arguments, sends
the script and reads its reply all on the event loop's thread; no thread is involved. A call whose
task is cancelled is abandoned: its reply is read and dropped, although the
hit may have been recorded on the server.

With a blocking client (`RedisClient.from_url`) each call runs the blocking
script call in an executor thread (the loop's default executor unless one
is given) and awaits it. The event loop keeps running meanwhile only if the
client lets go of the interpreter lock while it waits for the server, as
``RedisClient.from_url`` clients do; a ``RedisClient(host, port)`` keeps the
lock for the whole call, so with it the loop stops until the reply comes.
A call whose task is cancelled while it waits still runs to its end in its
thread.

Refusals the limiter's cache knows of, and the failure policy's decisions
while its circuit breaker is open, are made on the loop, without a call.
"""

from __future__ import annotations

import asyncio
import inspect
from collections.abc import Awaitable, Callable, Sequence
from concurrent.futures import Executor

from typing import Any, Protocol, runtime_checkable

from _vorn_core import RedisError

from ._aio_client import AsyncRedisClient, AsyncRedisClusterClient
from ._switch import SWITCH
from .algorithms import Algorithm
from .limiter import HIT, PEEK, REFUND, RESET, Call, Decision, OnError, RateLimiter, Reply, ScriptClient, \
    unenforced
from .rates import Rules

__all__ = ["AsyncRateLimiter", "AsyncRedisClient", "AsyncRedisClusterClient", "AsyncScriptClient"]


@runtime_checkable
class AsyncScriptClient(Protocol):
    """What AsyncRateLimiter needs of an asyncio client: `AsyncRedisClient`
    (and any client with these coroutine methods) will do."""

    async def ping(self) -> str:
        """PING the server; its reply (``PONG``)."""

    async def load_script(self, script: str, /) -> str:
        """Load `script` into the server's script cache; its SHA1 digest."""

    async def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]:
        """Run the cached script `sha` on `keys` and `args`; the first two integers of its reply."""

    async def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                          key_prefix: str | bytes = "", /) -> tuple[int, float]:
        """Run the script by its digest, loading `script` and running it once more when the
        server lacks it; each key is sent as ``key_prefix + sha256hex(key)``."""


class AsyncRateLimiter:
    """The asyncio face of `RateLimiter`, with the same arguments and the
    same decisions: ``await hit(...)``, ``await peek(...)``,
    ``await reset(...)``.

    With an asyncio client (`AsyncRedisClient`) the calls are made on the
    event loop itself, and `executor` must be None. With a blocking client,
    `executor` runs the calls; by default the running loop's default
    executor (``loop.run_in_executor(None, ...)``), so the limiter owns no
    threads and needs no closing. Give it an executor of its own to size
    the number of calls in flight, for example to the client's pool size.

    `rules` (a rule, several, or a rate string such as ``"10/second"``),
    `refusal_cache`, `on_error` and `shadow` are those of `RateLimiter`,
    and so are ``stats()`` and what it does while enforcement is off.
    """

    def __init__(self, client: ScriptClient | AsyncScriptClient, rules: Rules, *,
                 prefix: str | bytes | None = None, executor: Executor | None = None, refusal_cache: int = 0,
                 on_error: OnError = "raise", shadow: bool = False) -> None:
        if executor is not None and not isinstance(executor, Executor):
            raise TypeError(f"executor must be a concurrent.futures.Executor, not {type(executor).__name__}")
        is_async = isinstance(client, (AsyncRedisClient, AsyncRedisClusterClient)) or inspect.iscoroutinefunction(
            getattr(client, "eval_script", None))
        if is_async and executor is not None:
            raise TypeError("executor is for a blocking client; an asyncio client makes its calls on the event loop")
        #: The limiter whose steps this one takes (prepare, decide); with a
        #: blocking client it does the sending too, and may be used beside
        #: this one.
        self.limiter = RateLimiter(client, rules, prefix=prefix, refusal_cache=refusal_cache,  # type: ignore[arg-type]
                                   on_error=on_error, shadow=shadow)
        self.executor = executor
        self._client: Any = client
        # The asyncio client's eval_script_ints (each rule's state comes with
        # the decision), or its eval_script where it has no such method; None
        # for a blocking client. The native clients' own one returns a
        # future, saving a coroutine per call.
        self._eval: Callable[..., Awaitable[Reply]] | None = None
        if isinstance(client, (AsyncRedisClient, AsyncRedisClusterClient)):
            self._eval = client._core.eval_script_ints
        elif is_async:
            self._eval = getattr(client, "eval_script_ints", None) or client.eval_script  # type: ignore[assignment]
        self._loading: asyncio.Future[str] | None = None
        self._loaded = False

    @property
    def client(self) -> ScriptClient | AsyncScriptClient:
        """The client the limiter's calls go to, as given."""
        return self._client  # type: ignore[no-any-return]

    @property
    def rules(self) -> tuple[Algorithm, ...]:
        """The limiter's rules, in the order given."""
        return self.limiter.rules

    @property
    def prefix(self) -> str | bytes:
        """The prefix of the limiter's Redis keys (see `RateLimiter`)."""
        return self.limiter.prefix

    def __repr__(self) -> str:
        return "Async" + repr(self.limiter)

    def stats(self) -> dict[str, int]:
        """The counts of `RateLimiter.stats`."""
        return self.limiter.stats()

    async def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` and record it if admitted."""
        if SWITCH.off:
            return unenforced(await self._run(self.limiter.prepare(PEEK, key, cost, now_ms)))
        return await self._run(self.limiter.prepare(HIT, key, cost, now_ms))

    async def peek(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` without recording anything."""
        if SWITCH.off:
            return unenforced(await self._run(self.limiter.prepare(PEEK, key, cost, now_ms)))
        return await self._run(self.limiter.prepare(PEEK, key, cost, now_ms))

    async def reset(self, key: str | bytes) -> bool:
        """Forget what this limiter recorded for `key`; true when there was
        something to forget."""
        call = self.limiter.prepare(RESET, key)
        self.limiter.local(call)
        return self.limiter.forgot(call, await self._send(call))

    async def refund(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> None:
        """Give back `cost` units a hit of `key` recorded (see `RateLimiter.refund`)."""
        call = self.limiter.prepare(REFUND, key, cost, now_ms)
        self.limiter.local(call)
        await self._send(call)

    def refund_lands(self, decision: Decision, elapsed: float) -> bool:
        """See `RateLimiter.refund_lands`."""
        return self.limiter.refund_lands(decision, elapsed)

    async def _run(self, call: Call) -> Decision:
        limiter = self.limiter
        early = limiter.local(call)
        if early is not None:
            return early
        try:
            if self._loaded:  # the common case on an asyncio client, sent without a coroutine of its own
                script = limiter.script
                reply = await self._eval(  # type: ignore[misc]
                    script.sha, script.source, [call.key], call.args, limiter.prefix)
            else:
                reply = await self._send(call)
        except RedisError as error:
            return limiter.failed(call, error)
        return limiter.decide(call, reply)

    async def _send(self, call: Call) -> Reply:
        if self._eval is None:
            return await asyncio.get_running_loop().run_in_executor(self.executor, self.limiter.send, call)
        if not self._loaded:
            await self._load()
        limiter = self.limiter
        return await self._eval(limiter.script.sha, limiter.script.source, [call.key], call.args, limiter.prefix)

    async def _load(self) -> None:
        # As RateLimiter does: the script is loaded once, up front, by the
        # first call; calls that start meanwhile wait for the same load, and
        # a failed load is tried again by the next call. eval_script loads
        # it again by itself should the server lose it later.
        loading = self._loading
        if loading is None:
            loading = self._loading = asyncio.ensure_future(self._client.load_script(self.limiter.script.source))
        try:
            sha = await asyncio.shield(loading)
        except BaseException:
            if loading.done() and self._loading is loading:
                self._loading = None
            raise
        if sha != self.limiter.script.sha:
            raise RuntimeError(f"the server reports digest {sha} for the script of {self.limiter!r}, "
                               f"expected {self.limiter.script.sha}")
        self._loaded = True

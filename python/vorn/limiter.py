"""RateLimiter: one rule, or several that must all admit, applied to many
keys on one Redis server (or a cluster)."""

from __future__ import annotations

import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import NamedTuple, Protocol, runtime_checkable

from .algorithms import MAX_TIME_MS, Algorithm, limiter_script

__all__ = ["Call", "Decision", "RateLimiter", "RuleState", "ScriptClient", "PEEK", "HIT", "RESET"]

#: Rules per limiter: each takes a few of the script's local variables,
#: of which Lua allows 200.
MAX_RULES = 16

#: A script's reply: all of it, or its first two elements as eval_script reads them.
Reply = Sequence[int] | tuple[int, float]

#: What a call of a limiter's script does: its last argument.
PEEK, HIT, RESET = 0, 1, 2


@runtime_checkable
class ScriptClient(Protocol):
    """What a limiter needs of a client: `RedisClient` (and any client with
    these four methods, such as a cluster client) will do."""

    def ping(self) -> str: ...

    def load_script(self, script: str, /) -> str: ...

    def eval_sha(self, sha: str, keys: Sequence[str | bytes], args: Sequence[int], /) -> tuple[int, float]: ...

    def eval_script(self, sha: str, script: str, keys: Sequence[str | bytes], args: Sequence[int],
                    key_prefix: str | bytes = "", /) -> tuple[int, float]: ...


@dataclass(frozen=True, slots=True)
class Call:
    """One call of a limiter's script, checked and ready to send."""

    op: int
    key: str | bytes
    args: list[int]


class RuleState(NamedTuple):
    """One rule's part of a decision: the capacity it has left after the
    call and the seconds (whole milliseconds) until its whole capacity is
    available again."""

    rule: Algorithm
    remaining: int
    reset_after: float


@dataclass(frozen=True, slots=True)
class Decision:
    """The answer for one request.

    ``remaining`` is the capacity left after the call: after the request's
    cost when it was admitted, untouched when it was refused or only peeked
    at. ``retry_after`` is 0.0 when admitted, otherwise the seconds (whole
    milliseconds) until the same request would be admitted if no other
    request came in between. A Decision is true when the request is admitted.

    With several rules, ``remaining`` is the smallest of the rules' and
    ``retry_after`` the largest wait of the rules that refuse: the time at
    which every rule admits the request.

    ``rules`` holds each rule's own state, in the limiter's order of its
    rules, when the client answers with the script's whole reply (the
    clients of this package do); it is empty otherwise. Decisions compare
    equal by their first three fields.
    """

    allowed: bool
    remaining: int
    retry_after: float = 0.0
    rules: tuple[RuleState, ...] = field(default=(), compare=False)

    def __bool__(self) -> bool:
        return self.allowed


class RateLimiter:
    """Applies one rule, or several at once, to keys on the server behind
    `client`.

    ``RateLimiter(client, GCRA(10, 1))`` applies one rule;
    ``RateLimiter(client, [GCRA(10, 1), FixedWindow(1000, 3600)])`` admits a
    request only when every rule admits it, and then every rule records it;
    when any rule refuses, none records it. Either way a call is one script
    run, atomic on the server, and all the state of one key lives in one
    Redis hash.

    Keys reach Redis as ``prefix + sha256(key)``. The default prefix names
    the rules and their figures (``vorn:gcra:10:1000ms:b10:``; several rules
    are joined with ``+``), so limiters share state only when they have the
    same rules with the same figures. An explicit `prefix` shares state with
    every limiter given the same prefix: give one only to limiters with the
    same rules and figures.

    ``hit(key, cost)`` decides and records a request in one atomic script
    call. ``cost=0`` asks without consuming anything: it is always admitted
    and reports the capacity left. ``peek(key, cost)`` answers whether such a
    request would be admitted now, without recording it. ``reset(key)``
    forgets what the limiter recorded for the key.

    Both take the time from the Redis server's clock unless ``now_ms`` (Unix
    time in milliseconds) is given, which is meant for tests and simulations.

    A limiter holds no state of its own but whether its script is loaded:
    any number of threads may share one.
    """

    def __init__(self, client: ScriptClient, rules: Algorithm | Iterable[Algorithm], *,
                 prefix: str | bytes | None = None) -> None:
        if not isinstance(client, ScriptClient):
            raise TypeError(f"client must have ping, load_script, eval_sha and eval_script methods "
                            f"(a RedisClient), not {type(client).__name__}")
        self.rules: tuple[Algorithm, ...] = _rules(rules)
        if prefix is not None and not isinstance(prefix, (str, bytes)):
            raise TypeError(f"prefix must be str or bytes, not {type(prefix).__name__}")
        self.client = client
        # the script's order of the rules: sorted by their figures, so that
        # the same rules in another order share one script, prefix and layout
        ordered = sorted(self.rules, key=lambda rule: rule.figures)
        self.prefix: str | bytes = (
            "vorn:" + "+".join(rule.figures for rule in ordered) + ":" if prefix is None else prefix)
        #: the largest cost a request may have: the smallest of the rules' capacities
        self.capacity = min(rule.capacity for rule in self.rules)
        self._script, self._sha = limiter_script(tuple(type(rule) for rule in ordered))
        self._figures = [arg for rule in ordered for arg in rule.figure_args()]
        # each rule, in this limiter's order, and where its state starts in
        # the script's reply
        self._states_at = [(rule, 2 + 2 * ordered.index(rule)) for rule in self.rules]
        # the whole reply, each rule's state with it, where the client offers it
        self._eval_ints = getattr(client, "eval_script_ints", None)
        self._loaded = False
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        rules = repr(self.rules[0]) if len(self.rules) == 1 else f"[{', '.join(map(repr, self.rules))}]"
        return f"RateLimiter({rules}, prefix={self.prefix!r})"

    def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` and record it if admitted."""
        call = self.prepare(HIT, key, cost, now_ms)
        return self.decide(call, self.send(call))

    def peek(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` without recording anything."""
        call = self.prepare(PEEK, key, cost, now_ms)
        return self.decide(call, self.send(call))

    def reset(self, key: str | bytes) -> bool:
        """Forget what this limiter recorded for `key`, in one atomic call;
        true when there was something to forget. Only this limiter's fields
        go: a limiter with other rules under the same explicit prefix keeps
        its own."""
        call = self.prepare(RESET, key)
        return self.forgot(call, self.send(call))

    # The steps of a call, for front ends that send it another way (the
    # asyncio limiter): prepare checks the arguments, send runs the script
    # on this limiter's client, decide and forgot read its reply.
    def prepare(self, op: int, key: str | bytes, cost: int = 0, now_ms: int | None = None) -> Call:
        """Check a call's arguments and build it; `op` is `HIT`, `PEEK` or `RESET`."""
        if not isinstance(key, (str, bytes)):
            raise TypeError(f"key must be str or bytes, not {type(key).__name__}")
        if isinstance(cost, bool) or not isinstance(cost, int):
            raise TypeError(f"cost must be an int, not {type(cost).__name__}")
        if cost < 0:
            raise ValueError(f"cost must not be negative, got {cost}")
        if cost > self.capacity:
            raise ValueError(f"cost {cost} exceeds the capacity of {self!r}, which is {self.capacity}: "
                             f"such a request could never be admitted")
        if now_ms is None:
            now = -1
        elif isinstance(now_ms, bool) or not isinstance(now_ms, int):
            raise TypeError(f"now_ms must be an int, not {type(now_ms).__name__}")
        elif not 0 <= now_ms < MAX_TIME_MS:
            raise ValueError(f"now_ms must lie in [0, 2**50), got {now_ms}")
        else:
            now = now_ms
        return Call(op, key, [*self._figures, cost, now, op])

    def send(self, call: Call) -> Reply:
        """Run a prepared call on the client; the script's raw reply: all of
        it (a list of integers) where the client offers that, else its first
        two elements."""
        self._load()
        if self._eval_ints is not None:
            reply: Reply = self._eval_ints(self._sha, self._script, [call.key], call.args, self.prefix)
            return reply
        return self.client.eval_script(self._sha, self._script, [call.key], call.args, self.prefix)

    def decide(self, call: Call, reply: Reply) -> Decision:
        """The decision that the reply to a hit or peek carries."""
        first, second = reply[0], reply[1]
        rules = self._rule_states(reply) if len(reply) > 2 else ()
        if first == 1:
            return Decision(True, int(second), 0.0, rules)
        return Decision(False, -first, second / 1000.0, rules)

    def _rule_states(self, reply: Reply) -> tuple[RuleState, ...]:
        return tuple([RuleState(rule, int(reply[at]), reply[at + 1] / 1000.0) for rule, at in self._states_at])

    def forgot(self, call: Call, reply: Reply) -> bool:
        """Whether the reply to a reset says there was something to forget."""
        return reply[1] == 1

    def _load(self) -> None:
        # eval_script recovers from a flushed script cache by itself, but only
        # after its retries; loading once up front keeps the first call quick.
        # The flag is set only after a successful load, under the lock, so
        # threads that start together load the script once, and a failed
        # load is tried again by the next call.
        if self._loaded:
            return
        with self._lock:
            if not self._loaded:
                sha = self.client.load_script(self._script)
                if sha != self._sha:
                    raise RuntimeError(f"the server reports digest {sha} for the script of {self!r}, "
                                       f"expected {self._sha}")
                self._loaded = True


def _rules(rules: object) -> tuple[Algorithm, ...]:
    if isinstance(rules, Algorithm):
        return (rules,)
    if isinstance(rules, (str, bytes)) or not isinstance(rules, Iterable):
        raise TypeError(f"rules must be a FixedWindow, SlidingWindow, TokenBucket or GCRA, or a list of them, "
                        f"not {type(rules).__name__}")
    out = tuple(rules)
    for rule in out:
        if not isinstance(rule, Algorithm):
            raise TypeError(f"rules must be FixedWindow, SlidingWindow, TokenBucket or GCRA, "
                            f"not {type(rule).__name__}")
    if not out:
        raise ValueError("a limiter needs at least one rule")
    if len(out) > MAX_RULES:
        raise ValueError(f"a limiter takes at most {MAX_RULES} rules, got {len(out)}")
    seen: set[str] = set()
    for rule in out:
        if rule.figures in seen:
            raise ValueError(f"the same rule appears twice: {rule.figures}")
        seen.add(rule.figures)
    return out

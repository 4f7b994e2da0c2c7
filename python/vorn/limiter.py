"""RateLimiter: one rule, or several that must all admit, applied to many
keys on one Redis server (or a cluster)."""

from __future__ import annotations

import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Literal, NamedTuple

from _vorn_core import RedisError

from ._breaker import Breaker
from ._refusals import RefusalCache, cache_key
from ._stats import Stats, Timings
from ._switch import SWITCH
from .algorithms import MAX_TIME_MS, Algorithm, FixedWindow, SlidingWindow, limiter_script
from .rates import Rules, repeated, rules_of
from .script import Script, ScriptClient

__all__ = ["Call", "Decision", "RateLimiter", "RuleState", "ScriptClient", "PEEK", "HIT", "RESET", "REFUND",
           "REFUND_MARGIN"]

#: Rules per limiter: each takes a few of the script's local variables,
#: of which Lua allows 200.
MAX_RULES = 16

#: A script's reply: all of it, or its first two elements as eval_script reads them.
Reply = Sequence[int] | tuple[int, float]

#: What a call of a limiter's script does: its last argument.
PEEK, HIT, RESET, REFUND = 0, 1, 2, 3

#: A refund is sent only while the window of its hit has at least this many
#: seconds left (see refund_lands): room for the refund's way to the server.
REFUND_MARGIN = 0.1

#: What a limiter does when its server fails: see RateLimiter.
OnError = Literal["raise", "allow", "deny"]


@dataclass(slots=True)
class Call:
    """One call of a limiter's script, checked and ready to send; read-only
    by convention (not frozen: a frozen dataclass takes several times as
    long to make, which a call answered from the refusal cache would feel)."""

    op: int
    key: str | bytes
    args: list[int]
    #: when it was made (time.monotonic()), before it was sent
    at: float = field(default_factory=time.monotonic, compare=False)

    @property
    def cost(self) -> int:
        """The request's cost (0 for a reset)."""
        return self.args[-3]

    @property
    def server_clock(self) -> bool:
        """Whether the script reads the server's clock (no explicit time)."""
        return self.args[-2] < 0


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

    ``source`` says how the decision was made: ``"redis"`` by the server,
    ``"cache"`` from the limiter's refusal cache (``remaining`` is then what
    was left at the refusal the cache remembers), ``"policy"`` by the failure
    policy while the server failed (``remaining`` 0, ``retry_after`` 1.0 when
    refused), ``"shadow"`` a refusal admitted in shadow mode (``remaining``
    and ``retry_after`` are those of the refusal), ``"disabled"`` a refusal
    admitted while enforcement is off (see `vorn.testing.disabled`).

    ``rules`` holds each rule's own state, in the limiter's order of its
    rules, when the decision comes from the server and the client answers
    with the script's whole reply (the clients of this package do); it is
    empty otherwise. Decisions compare equal by their first four fields.
    """

    allowed: bool
    remaining: int
    retry_after: float = 0.0
    source: Literal["redis", "cache", "policy", "shadow", "disabled"] = "redis"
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
    Redis hash. A rate string names rules too (`vorn.parse_rules`):
    ``RateLimiter(client, "10/second; 1000/day")`` is
    ``RateLimiter(client, [GCRA(10, 1), GCRA(1000, 86400)])``.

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

    Three options help on bad days (see the documentation's "Bad days" page);
    their defaults leave them off:

    - ``refusal_cache=N`` remembers up to N keys refused lately (the least
      recently used dropped first) and refuses requests of those keys that
      cost as much or more at once, until the wait the server named is
      over. ``reset(key)`` forgets the key in this limiter's cache at once;
      other processes' caches forget it when their entry expires. Calls with
      an explicit ``now_ms`` neither use nor fill the cache.
    - ``on_error="allow"`` or ``"deny"`` turns a `RedisError` into a
      decision (admitted; or refused with a ``retry_after`` of one second)
      and puts a circuit breaker in front of the server: after 3 failures in
      a row, no call goes to the server for a second and the policy decides
      at once; then one call probes the server, and a success closes the
      breaker. The default, ``"raise"``, raises the error. A reset always
      goes to the server and raises its errors.
    - ``shadow=True`` admits every request; refusals are admitted with
      ``source="shadow"`` and counted, so a new limit can be watched before
      it is enforced.

    While enforcement is off (`vorn.testing.disabled()`, or ``VORN_ENABLED=0``
    in the environment at import), a hit only peeks: nothing is recorded,
    and a hit or peek that would be refused is admitted with
    ``source="disabled"``, its ``remaining``, ``retry_after`` and rules'
    states those of the server's answer, so the fields are still real.

    ``stats()`` counts what the limiter decided since it was made.

    A limiter keeps only these caches and counts (its script remembers the
    clients it is loaded on): any number of threads may share one.
    """

    def __init__(self, client: ScriptClient, rules: Rules, *,
                 prefix: str | bytes | None = None, refusal_cache: int = 0, on_error: OnError = "raise",
                 shadow: bool = False) -> None:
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
        self._script = limiter_script(tuple(type(rule) for rule in ordered))
        self._figures = [arg for rule in ordered for arg in rule.figure_args()]
        if on_error not in ("raise", "allow", "deny"):
            raise ValueError(f"on_error must be 'raise', 'allow' or 'deny', not {on_error!r}")
        if not isinstance(shadow, bool):
            raise TypeError(f"shadow must be True or False, not {type(shadow).__name__}")
        if shadow and on_error == "deny":
            raise ValueError("shadow=True admits every request: on_error='deny' would refuse some")
        self.on_error: OnError = on_error
        self.shadow = shadow
        refusals = RefusalCache(refusal_cache)
        self._refusals = refusals if refusals.size else None
        self._breaker = None if on_error == "raise" else Breaker()
        self._stats = Stats()
        #: the histogram of server call times, kept once metrics ask for it
        self.timings: Timings | None = None
        # each rule, in this limiter's order, and where its state starts in
        # the script's reply
        self._states_at = [(rule, 2 + 2 * ordered.index(rule)) for rule in self.rules]
        # the whole reply, each rule's state with it, where the client offers it
        self._eval_ints = getattr(client, "eval_script_ints", None)

    @property
    def script(self) -> Script:
        """The limiter's script: its source and digest, for front ends that
        send it themselves (the asyncio limiter)."""
        return self._script

    def __repr__(self) -> str:
        rules = repr(self.rules[0]) if len(self.rules) == 1 else f"[{', '.join(map(repr, self.rules))}]"
        return f"RateLimiter({rules}, prefix={self.prefix!r})"

    def hit(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` and record it if admitted."""
        if SWITCH.off:
            return unenforced(self._run(self.prepare(PEEK, key, cost, now_ms)))
        return self._run(self.prepare(HIT, key, cost, now_ms))

    def peek(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> Decision:
        """Decide on a request of `cost` units for `key` without recording anything."""
        if SWITCH.off:
            return unenforced(self._run(self.prepare(PEEK, key, cost, now_ms)))
        return self._run(self.prepare(PEEK, key, cost, now_ms))

    def refund(self, key: str | bytes, cost: int = 1, *, now_ms: int | None = None) -> None:
        """Give back `cost` units a hit of `key` recorded, in one atomic call.

        GCRA and the token bucket take them back exactly (no further than
        an empty state). The window rules take them off the current window,
        no further than empty: a refund belongs in the window of its hit,
        which `refund_lands` tells. Like a reset, a refund always goes to
        the server and raises its errors."""
        call = self.prepare(REFUND, key, cost, now_ms)
        self.local(call)
        self.send(call)

    def refund_lands(self, decision: Decision, elapsed: float) -> bool:
        """Whether a refund sent `elapsed` seconds after the hit that made
        `decision` gives back exactly what the hit took: the hit was
        recorded by the server (not admitted by the failure policy or in
        shadow mode), and every window rule is still in the window of the
        hit, with `REFUND_MARGIN` to spare. Past that the hit's units lie in
        a window a refund no longer reaches, and keeping them is the safe
        side: it never admits more than the rules."""
        if not decision.allowed or decision.source != "redis":
            return False
        if not decision.rules:  # without each rule's state, a window cannot be placed
            return not any(isinstance(rule, (FixedWindow, SlidingWindow)) for rule in self.rules)
        for state in decision.rules:
            left = state.reset_after  # the fixed window's end, as the server saw it at the hit
            if isinstance(state.rule, SlidingWindow):
                left -= state.rule.period_ms / 1000  # the current count weighs a period longer
            elif not isinstance(state.rule, FixedWindow):
                continue
            if elapsed + REFUND_MARGIN >= left:
                return False
        return True

    def stats(self) -> dict[str, int]:
        """Counts of the hits and peeks decided since the limiter was made, by
        outcome: ``allowed`` and ``refused`` by the server,
        ``refused_locally`` from the refusal cache, ``error_allowed`` and
        ``error_denied`` by the failure policy, ``errors`` raised to the
        caller, ``shadow_refused`` admitted in shadow mode."""
        return self._stats.snapshot()

    def reset(self, key: str | bytes) -> bool:
        """Forget what this limiter recorded for `key`, in one atomic call;
        true when there was something to forget. Only this limiter's fields
        go: a limiter with other rules under the same explicit prefix keeps
        its own."""
        call = self.prepare(RESET, key)
        self.local(call)
        return self.forgot(call, self.send(call))

    # The steps of a call, for front ends that send it another way (the
    # asyncio limiter): prepare checks the arguments; local answers without
    # the server when it can; otherwise send runs the script on this
    # limiter's client, and decide and forgot read its reply, or failed
    # turns the RedisError it raised into a decision.
    def _run(self, call: Call) -> Decision:
        early = self.local(call)
        if early is not None:
            return early
        try:
            reply = self.send(call)
        except RedisError as error:
            return self.failed(call, error)
        return self.decide(call, reply)
    def prepare(self, op: int, key: str | bytes, cost: int = 0, now_ms: int | None = None) -> Call:
        """Check a call's arguments and build it; `op` is `HIT`, `PEEK`, `RESET` or `REFUND`."""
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
        # eval_script recovers from a flushed script cache by itself, but
        # only after its retries; loading once up front keeps the first call
        # quick.
        script = self._script
        script.load(self.client, self)
        if self._eval_ints is not None:
            reply: Reply = self._eval_ints(script.sha, script.source, [call.key], call.args, self.prefix)
            return reply
        return script.run(self.client, [call.key], call.args, self.prefix)

    def local(self, call: Call) -> Decision | None:
        """The decision on a hit or peek made without the server (a refusal
        the cache knows of, or the failure policy's while the breaker is
        open), or None when the call must be sent. For a reset, forgets the
        key in the refusal cache."""
        if self._refusals is not None and call.server_clock:
            if call.op >= RESET:
                self._refusals.forget(cache_key(call.key))
                return None
            known = self._refusals.refused(cache_key(call.key), call.cost, call.at)
            if known is not None:
                remaining, left = known
                if self.shadow:
                    self._stats.count("shadow_refused")
                    return Decision(True, remaining, left, "shadow")
                self._stats.count("refused_locally")
                return Decision(False, remaining, left, "cache")
        if self._breaker is not None and call.op < RESET and not self._breaker.allows():
            return self._by_policy()
        return None

    def decide(self, call: Call, reply: Reply) -> Decision:
        """The decision that the reply to a hit or peek carries."""
        if self._breaker is not None:
            self._breaker.succeeded()
        if self.timings is not None:
            self.timings.observe(time.monotonic() - call.at)
        first, second = reply[0], reply[1]
        rules = self._rule_states(reply) if len(reply) > 2 else ()
        if first == 1:
            self._stats.count("allowed")
            return Decision(True, int(second), 0.0, rules=rules)
        remaining, retry_after = -first, second / 1000.0
        if self._refusals is not None and call.server_clock:
            self._refusals.remember(cache_key(call.key), call.cost, remaining, retry_after, call.at)
        if self.shadow:
            self._stats.count("shadow_refused")
            return Decision(True, remaining, retry_after, "shadow", rules)
        self._stats.count("refused")
        return Decision(False, remaining, retry_after, rules=rules)

    def failed(self, call: Call, error: RedisError) -> Decision:
        """The decision on a hit or peek whose call raised `error`: the
        failure policy's, or `error` raised again under "raise"."""
        if self.timings is not None:
            self.timings.observe(time.monotonic() - call.at)
        if self._breaker is None:
            self._stats.count("errors")
            raise error
        self._breaker.failed()
        return self._by_policy()

    def _by_policy(self) -> Decision:
        if self.on_error == "allow":
            self._stats.count("error_allowed")
            return Decision(True, 0, 0.0, "policy")
        self._stats.count("error_denied")
        return Decision(False, 0, 1.0, "policy")

    def _rule_states(self, reply: Reply) -> tuple[RuleState, ...]:
        return tuple([RuleState(rule, int(reply[at]), reply[at + 1] / 1000.0) for rule, at in self._states_at])

    def forgot(self, call: Call, reply: Reply) -> bool:
        """Whether the reply to a reset says there was something to forget."""
        if self._refusals is not None:  # again: a refusal may have crossed the reset
            self._refusals.forget(cache_key(call.key))
        return reply[1] == 1


def unenforced(decision: Decision) -> Decision:
    """A decision as it stands while enforcement is off: admitted."""
    if decision.allowed:
        return decision
    return Decision(True, decision.remaining, decision.retry_after, "disabled", decision.rules)


def _rules(rules: object) -> tuple[Algorithm, ...]:
    out = rules_of(rules)
    if not out:
        raise ValueError("a limiter needs at least one rule")
    if len(out) > MAX_RULES:
        raise ValueError(f"a limiter takes at most {MAX_RULES} rules, got {len(out)}")
    twice = repeated(out)
    if twice is not None:
        raise ValueError(f"the same rule appears twice: {twice.figures}")
    return out

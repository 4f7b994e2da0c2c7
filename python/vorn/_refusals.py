"""RefusalCache: the keys a limiter saw refused lately, so that requests
bound to be refused again are answered without a server call.

A refusal of key k at cost c with a wait of r seconds says that no request
of k costing c or more is admitted before r has passed: the rules only
admit later, never earlier, as time goes on, and a larger cost never fits
where a smaller one does not. Other requests for k (other processes' among
them) only use up more. So until then the cache answers such requests
itself, with the time still left; smaller costs and later times go to the
server. A reset of the key on the server is the one thing that makes a
remembered refusal wrong: this process forgets the key at once, other
processes when their entries expire.

Entries hold a key's bytes when they are at most 16, else a 16-byte digest
of them, so an entry's size does not depend on the key's length.
"""

from __future__ import annotations

import hashlib
import threading
import time
from collections import OrderedDict
from collections.abc import Callable

__all__ = ["RefusalCache", "cache_key"]


def cache_key(key: str | bytes) -> bytes:
    """The bytes under which the cache files `key`: the key's UTF-8 bytes
    when they are at most 16, else a 16-byte digest of them. The same for a
    str and its UTF-8 bytes, which name the same key on the server."""
    data = key.encode("utf-8", "surrogatepass") if isinstance(key, str) else key
    return data if len(data) <= 16 else hashlib.blake2b(data, digest_size=16).digest()


class RefusalCache:
    """Up to `size` refusals, the least recently used dropped first; safe
    to share between threads. Times come from `clock` (seconds, monotonic)."""

    def __init__(self, size: int, clock: Callable[[], float] = time.monotonic) -> None:
        if isinstance(size, bool) or not isinstance(size, int):
            raise TypeError(f"refusal_cache must be an int, not {type(size).__name__}")
        if size < 0:
            raise ValueError(f"refusal_cache must not be negative, got {size}")
        self.size = size
        self.clock = clock
        # digest -> (cost, remaining, until): requests costing `cost` or more
        # are refused until `until` on `clock`, `remaining` left at the time
        self._entries: OrderedDict[bytes, tuple[int, int, float]] = OrderedDict()
        self._lock = threading.Lock()
        # when a key was last forgotten: refusals of calls made before then
        # may predate the reset on the server, and are not remembered
        self._forgotten_at = float("-inf")

    def __len__(self) -> int:
        return len(self._entries)

    def refused(self, digest: bytes, cost: int, now: float) -> tuple[int, float] | None:
        """(remaining, seconds left in whole milliseconds) when a request of
        `cost` is known to be refused at `now`; None when only the server
        can tell."""
        # Single steps on the OrderedDict are atomic under the interpreter
        # lock: the lookup, the common case, takes no lock of its own.
        entry = self._entries.get(digest)
        if entry is None or cost < entry[0]:
            return None
        # whole milliseconds, rounded down: never later than the entry
        left_ms = int((entry[2] - now) * 1000)
        if left_ms < 1:
            if self._entries.get(digest) is entry:
                self._entries.pop(digest, None)
            return None
        try:
            self._entries.move_to_end(digest)
        except KeyError:  # dropped by another thread meanwhile
            pass
        return entry[1], left_ms / 1000

    def remember(self, digest: bytes, cost: int, remaining: int, retry_after: float, since: float) -> None:
        """A refusal of `cost` with `retry_after` seconds to wait, for a call
        sent at `since` (before the server decided: the entry expires no
        later than the moment the server named)."""
        with self._lock:
            if since <= self._forgotten_at:
                return
            self._entries[digest] = (cost, remaining, since + retry_after)
            self._entries.move_to_end(digest)
            while len(self._entries) > self.size:
                self._entries.popitem(last=False)

    def forget(self, digest: bytes) -> None:
        """Drops `digest`, and every refusal still on its way of a call made
        before now (it may have been decided before a reset)."""
        with self._lock:
            self._forgotten_at = self.clock()
            self._entries.pop(digest, None)

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()

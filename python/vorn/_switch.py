"""Enforcement on or off, for the whole process: off while any
`vorn.testing.disabled()` block runs, or for the whole run when the
environment has ``VORN_ENABLED=0`` as the package is imported. Limiters read
`SWITCH.off` on each call; while it is true they ask instead of counting and
admit what they would refuse (see RateLimiter)."""

from __future__ import annotations

import os
import threading

__all__ = ["ENV_VARIABLE", "SWITCH", "Switch"]

ENV_VARIABLE = "VORN_ENABLED"
_ON, _OFF = ("1", "true", "yes", "on"), ("0", "false", "no", "off")


def _env_off(value: str | None) -> bool:
    if value is None or not value.strip():
        return False
    text = value.strip().lower()
    if text in _OFF:
        return True
    if text in _ON:
        return False
    raise ValueError(f"{ENV_VARIABLE} must be 1 or 0 (or true/false, yes/no, on/off), not {value!r}")


class Switch:
    """Whether limiters enforce: `off` is true while the environment turned
    enforcement off or any `disabled()` block runs, in any thread."""

    __slots__ = ("off", "env_off", "_depth", "_lock")

    def __init__(self, env_off: bool) -> None:
        self.env_off = env_off
        self.off = env_off
        self._depth = 0
        self._lock = threading.Lock()

    def enter(self) -> None:
        with self._lock:
            self._depth += 1
            self.off = True

    def leave(self) -> None:
        with self._lock:
            if self._depth == 0:
                raise RuntimeError("enforcement was not disabled")
            self._depth -= 1
            self.off = self.env_off or self._depth > 0


SWITCH = Switch(_env_off(os.environ.get(ENV_VARIABLE)))

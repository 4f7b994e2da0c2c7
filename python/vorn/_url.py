"""URLs as they may appear in messages: without their passwords."""

from __future__ import annotations

__all__ = ["redact"]


def redact(url: str) -> str:
    """`url` with its password replaced by ``***``: ``redis://user:***@host``.

    Everything up to the last ``@`` counts as the user information, so a
    password that holds ``/``, ``?`` or ``#`` is hidden too; user
    information without a ``:`` may be a password given alone and is hidden
    whole (``redis://***@host``).
    """
    scheme, sep, rest = url.partition("://")
    if not sep:
        scheme, rest = "", url
    userinfo, at, hosts = rest.rpartition("@")
    if not at:
        return url
    user, colon, _ = userinfo.partition(":")
    return f"{scheme}{sep}{user}:***@{hosts}" if colon else f"{scheme}{sep}***@{hosts}"

"""URLs as they may appear in messages: without their passwords."""

from __future__ import annotations

import re

__all__ = ["redact"]


def redact(url: str) -> str:
    """`url` with its password replaced by ``***``: ``redis://user:***@host``.

    Everything up to the last ``@`` counts as the user information, so a
    password that holds ``/``, ``?`` or ``#`` is hidden too; user
    information without a ``:`` may be a password given alone and is hidden
    whole (``redis://***@host``). A ``sentinel_password`` in the query is
    hidden as well.
    """
    url = re.sub(r"(sentinel_password=)[^&#]*", r"\1***", url)
    scheme, sep, rest = url.partition("://")
    if not sep:
        scheme, rest = "", url
    userinfo, at, hosts = rest.rpartition("@")
    if not at:
        return url
    user, colon, _ = userinfo.partition(":")
    return f"{scheme}{sep}{user}:***@{hosts}" if colon else f"{scheme}{sep}***@{hosts}"

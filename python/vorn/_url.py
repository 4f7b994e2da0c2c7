"""URLs as they may appear in messages: without their passwords."""

from __future__ import annotations

import re
import urllib.parse

__all__ = ["redact", "redact_error"]

# a query parameter: its name, and its value up to the next '&'
_PARAMETER = re.compile(r"([?&])([^&=]*)=([^&]*)")
# what a message about a URL quotes from it
_QUOTED = re.compile(r"'[^']*'")


def _hides(name: str) -> bool:
    return urllib.parse.unquote(name).lower().endswith("password")


def _hidden_parameters(match: re.Match[str]) -> str:
    start, name, value = match.groups()
    return f"{start}{name}=***" if _hides(name) else match.group(0)


def redact(url: str) -> str:
    """`url` with its passwords replaced by ``***``: ``redis://user:***@host``.

    Everything up to the last ``@`` counts as the user information, so a
    password that holds ``/``, ``?`` or ``#`` is hidden too; user
    information without a ``:`` may be a password given alone and is hidden
    whole (``redis://***@host``). The value of every query parameter whose
    name, percent-decoded and in any case, ends in ``password``
    (``sentinel_password``, ``ssl_password``, ``SENTINEL%5FPASSWORD``...) is
    hidden as well.
    """
    scheme, sep, rest = url.partition("://")
    if not sep:
        scheme, rest = "", url
    userinfo, at, hosts = rest.rpartition("@")
    hosts = _PARAMETER.sub(_hidden_parameters, hosts)
    if not at:
        return f"{scheme}{sep}{hosts}"
    user, colon, _ = userinfo.partition(":")
    return f"{scheme}{sep}{user}:***@{hosts}" if colon else f"{scheme}{sep}***@{hosts}"


def has_secret(url: str) -> bool:
    """Whether `url` holds anything `redact` hides."""
    return redact(url) != url


def redact_error(message: str, url: str) -> str:
    """`message`, said of `url`, safe to show: `url` redacted where it
    appears, and, when `url` holds a password, whatever the message quotes
    from it (``got '...'``: a password that was not percent-encoded can put
    part of itself where the parser expected a port or a database)."""
    if not has_secret(url):
        return message
    return _QUOTED.sub("'***'", message.replace(url, redact(url)))

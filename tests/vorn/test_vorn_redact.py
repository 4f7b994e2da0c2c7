"""No password in an error: every path that raises about a URL shows it
redacted, whatever the parameter that holds the password is called."""

from __future__ import annotations

import subprocess
import sys
import traceback

import pytest
from limits.errors import ConfigurationError
from limits.storage import storage_from_string

import vorn.limits_storage  # noqa: F401  (registers the storage schemes)
from vorn import RedisClient, RedisClusterClient
from vorn._resp import Endpoint
from vorn import _url
from vorn.aio import AsyncRedisClient

SECRET = "S3CRET"


@pytest.mark.parametrize("url, expected", [
    ("redis://user:S3CRET@host/0", "redis://user:***@host/0"),
    ("redis://S3CRET@host", "redis://***@host"),
    ("redis://:S3/CR?ET@host", "redis://:***@host"),
    ("vorn+redis://host/0?password=S3CRET", "vorn+redis://host/0?password=***"),
    ("redis://host?db=1&ssl_password=S3CRET&x=1", "redis://host?db=1&ssl_password=***&x=1"),
    ("redis+sentinel://h/svc?SENTINEL_PASSWORD=S3CRET", "redis+sentinel://h/svc?SENTINEL_PASSWORD=***"),
    ("redis+sentinel://h/svc?sentinel%5Fpassword=S3CRET", "redis+sentinel://h/svc?sentinel%5Fpassword=***"),
    ("redis://h?Pass%77ord=S3CRET", "redis://h?Pass%77ord=***"),
    ("redis://u:p@h?sentinel_password=S3CRET", "redis://u:***@h?sentinel_password=***"),
    # other names stay
    ("redis://h?password_hint=x&passwords=y", "redis://h?password_hint=x&passwords=y"),
    ("redis://h:6379/0", "redis://h:6379/0"),
])
def test_redact(url, expected):
    assert _url.redact(url) == expected


def test_an_error_about_a_url_with_a_password_quotes_nothing_from_it():
    assert _url.redact_error("got 'S3C'", "redis://u:S3C/RET@h") == "got '***'"
    assert _url.redact_error("got 'x'", "redis://h") == "got 'x'"


# URLs (after their scheme) that hold the password somewhere, each with a
# fault that makes every path below raise; "sentinel" ones are for the
# redis+sentinel:// schemes.
BODIES = [
    ("redis", "me:S3CRET@127.0.0.1:notaport"),
    ("redis", "127.0.0.1:notaport/0?password=S3CRET"),
    ("redis", "127.0.0.1/0?ssl_password=S3CRET"),
    ("redis", "127.0.0.1/0?SENTINEL_PASSWORD=S3CRET"),
    ("redis", "127.0.0.1/0?sentinel%5Fpassword=S3CRET"),
    ("sentinel", "127.0.0.1:26379/svc?sentinel_password=S3CRET&bogus=1"),
    ("sentinel", "127.0.0.1:26379/svc?bogus=1&Sentinel_Password=S3CRET"),
    # a password that was not percent-encoded: the parser reads part of it
    # as the port, and quotes that part
    ("redis", "me:S3C/RET@127.0.0.1"),
]


def message_of(call) -> str:
    """Everything shown about the error `call()` raises, chained ones too."""
    with pytest.raises((ValueError, ConfigurationError)) as info:
        call()
    return "".join(traceback.format_exception(info.value))


def storage(prefix):
    return lambda kind, body: storage_from_string(f"{prefix}{'+sentinel' if kind == 'sentinel' else ''}://{body}")


def cluster_storage(scheme):
    return lambda kind, body: None if kind == "sentinel" else storage_from_string(f"{scheme}://{body}")


def native(make):
    def call(kind, body):
        if "/" in body.rpartition("@")[0]:
            return None  # the native parser's own message: see the Python paths
        return make(f"redis{'+sentinel' if kind == 'sentinel' else ''}://{body}")
    return call


PATHS = {
    "vorn+redis storage": storage("vorn+redis"),
    "async+vorn+redis storage": storage("async+vorn+redis"),
    "vorn+cluster storage": cluster_storage("vorn+cluster"),
    "async+vorn+cluster storage": cluster_storage("async+vorn+cluster"),
    "RedisClient.from_url": native(RedisClient.from_url),
    "AsyncRedisClient.from_url": native(AsyncRedisClient.from_url),
    "RedisClusterClient.from_url": native(lambda url: None if "sentinel" in url else RedisClusterClient.from_url(url)),
}


@pytest.mark.parametrize("kind, body", BODIES)
@pytest.mark.parametrize("path", PATHS)
def test_no_password_in_an_error(path, kind, body):
    call = PATHS[path]
    shown = message_of(lambda: call(kind, body) or pytest.skip("not a URL this path takes"))
    assert "S3C" not in shown and "RET" not in shown


@pytest.mark.parametrize("kind, body", BODIES)
def test_no_password_in_the_command_lines_errors(kind, body):
    url = f"redis{'+sentinel' if kind == 'sentinel' else ''}://{body}"
    for command in (["check", "--url", url, "--timeout", "0.2"], ["demo", "--url", url, "--cluster"]):
        run = subprocess.run([sys.executable, "-m", "vorn", *command], capture_output=True, text=True, timeout=60)
        assert run.returncode != 0
        assert "S3C" not in run.stdout + run.stderr and "RET" not in run.stdout + run.stderr
    if ":notaport" in body:  # the only fault the command line's own reading of the URL sees
        shown = message_of(lambda: Endpoint.from_url(url))
        assert "S3C" not in shown and "RET" not in shown

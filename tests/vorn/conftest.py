"""Fixtures of the package's tests beside those of tests/conftest.py."""

from __future__ import annotations

import pytest


@pytest.fixture
def url(redis_server, r) -> str:
    """The shared server's URL, its data emptied for the test (through `r`)."""
    return f"redis://{redis_server.host}:{redis_server.port}/0"

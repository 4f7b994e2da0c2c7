"""Fixtures of a local Redis Cluster; load them with
`pytest_plugins = ["cluster_fixtures"]` in conftest.py, or import them."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

from cluster import RedisCluster


@pytest.fixture(scope="session")
def redis_cluster() -> Iterator[RedisCluster]:
    """3 masters with a replica each, shared by the whole run.

    A test that moves slots or fails over must put them back. Tests that
    kill nodes take a private_cluster instead. The node timeout of 1 s
    leaves a loaded machine ample room before a node counts as failing,
    while roles and epochs still spread within a fraction of a second after
    a failover or migration (with 5 s, every such wait took seconds).
    """
    with RedisCluster(node_timeout_ms=1000) as cluster:
        yield cluster


@pytest.fixture
def private_cluster() -> Iterator[Callable[..., RedisCluster]]:
    """Starts clusters of the test's own (RedisCluster's arguments; node
    timeout 500 ms by default), free to kill; all stopped after the test."""
    started: list[RedisCluster] = []

    def start(**kwargs) -> RedisCluster:
        cluster = RedisCluster(**kwargs)
        started.append(cluster)
        return cluster.start()

    yield start
    for cluster in started:
        cluster.cleanup()

"""The local cluster the cluster tests run on, checked against the servers."""

from __future__ import annotations

import random

import pytest
from redis.exceptions import AskError, MovedError

from cluster import RedisCluster, key_in_slot, key_slot
from cluster_fixtures import redis_cluster  # noqa: F401

TAGGED_KEYS = [b"123456789", b"{user1000}.following", b"{user1000}.followers", b"foo{}{bar}",
               b"foo{{bar}}zap", b"foo{bar}{zap}", b"", b"{", b"}{", b"{}", b"a{b}", b"{a}b{",
               b"\x00{\xff}\x00", bytes(range(256)), b"f" * 64, b"vorn:{}:gcra:x", b"{vorn}:gcra:x"]


def redirect_of(error: AskError) -> tuple[str, int, int]:
    kind = "MOVED" if isinstance(error, MovedError) else "ASK"
    return kind, error.slot_id, error.port


def test_cluster_setup_and_reshaping(redis_cluster: RedisCluster) -> None:  # noqa: F811
    cluster = redis_cluster
    masters, replicas = cluster.masters(), cluster.replicas()
    assert len(masters) == 3 and len(replicas) == 3
    assert {cluster.master_of(r) for r in replicas} == set(masters)
    owners = cluster.slot_owners()
    assert set(owners) == set(masters)  # every slot served, by masters only

    # key_slot agrees with the server, hash tags and any bytes included.
    rng = random.Random(11)
    keys = TAGGED_KEYS + [bytes(rng.choice(b"{}ab\x00\xff") for _ in range(rng.randrange(12)))
                          for _ in range(1000)] + [rng.randbytes(rng.randrange(40)) for _ in range(1000)]
    with masters[0].client() as r:
        pipe = r.pipeline(transaction=False)
        for k in keys:
            pipe.execute_command("CLUSTER", "KEYSLOT", k)
        assert pipe.execute() == [key_slot(k) for k in keys]

    key = "smoke:moving"
    slot = key_slot(key)
    src = cluster.node_for_slot(slot)
    dst = next(m for m in masters if m is not src)
    fresh = key_in_slot(slot, prefix="smoke:new:")
    with src.client() as s, dst.client() as d:
        # A finished migration: the old owner redirects, the new one has the key.
        s.set(key, "v")
        cluster.migrate_slot(slot, src, dst)
        with pytest.raises(MovedError) as moved:
            s.get(key)
        assert redirect_of(moved.value) == ("MOVED", slot, dst.port)
        assert d.get(key) == b"v"
        cluster.migrate_slot(slot, dst, src)
        assert s.get(key) == b"v"

        # Half done: src serves what it holds and sends ASK for the rest;
        # dst serves the slot only right after ASKING.
        cluster.half_migrate(slot, src, dst)
        assert s.get(key) == b"v"
        with pytest.raises(AskError) as ask:
            s.get(fresh)
        assert redirect_of(ask.value) == ("ASK", slot, dst.port)
        with pytest.raises(MovedError) as moved:
            d.get(fresh)
        assert redirect_of(moved.value) == ("MOVED", slot, src.port)
        pipe = d.pipeline(transaction=False)
        pipe.execute_command("ASKING")
        pipe.set(fresh, "w")
        assert pipe.execute() == [True, True]
        cluster.migrate_slot(slot, src, dst)
        assert d.mget(key, fresh) == [b"v", b"w"]
        cluster.migrate_slot(slot, dst, src)
        s.delete(key, fresh)

    # A redirect loop between two masters, and its repair: the two other
    # than the one failed over below. A replica promoted right after its
    # master's loop was repaired once left that slot out of the slots it
    # took over (seen under ASan on a loaded machine), and no node served it
    # any more.
    loop_key = next(k for k in (f"smoke:loop:{i}" for i in range(100)) if cluster.node_for_slot(key_slot(k)) is not src)
    loop_slot = key_slot(loop_key)
    third = next(m for m in masters if m not in (src, cluster.node_for_slot(loop_slot)))
    owner, target = cluster.make_redirect_loop(loop_slot, third)
    with owner.client() as o, target.client() as t:
        for node, other in ((o, target), (t, owner)):
            with pytest.raises(MovedError) as moved:
                node.get(loop_key)
            assert redirect_of(moved.value) == ("MOVED", loop_slot, other.port)
        cluster.repair_redirect_loop(loop_slot, owner)
        assert o.get(loop_key) is None

    # A manual failover and back: the replica takes the slots and the data.
    master = cluster.node_for_slot(slot)
    replica = cluster.replicas_of(master)[0]
    with master.client() as m, replica.client() as rep:
        m.set(key, "x")
        assert m.wait(1, 2000) == 1
        assert cluster.failover(replica) is master
        assert cluster.role(master) == "replica" and cluster.node_for_slot(slot) is replica
        with pytest.raises(MovedError) as moved:
            m.get(key)
        assert redirect_of(moved.value) == ("MOVED", slot, replica.port)
        assert rep.get(key) == b"x"
        cluster.failover(master)
        assert m.get(key) == b"x"
        m.delete(key)

    assert cluster.slot_owners() == owners

"""The local Redis Cluster of the tests: vorn's launcher (vorn._local_cluster)
with masters and replicas, plus what only tests do to a running cluster.

RedisCluster waits at start until the cluster is settled (see
RedisCluster.wait_ready), and reshapes it the way tests need: slot
migrations (whole or half done), a redirect loop, manual failovers, killed
and restarted nodes. Every wait has a deadline and ends in ClusterError
naming what was still missing. Its nodes talk redis-py, so a test sees the
replies exactly as a node sends them.
"""

from __future__ import annotations

import signal
import time
from dataclasses import dataclass, field
from typing import Any, Self

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from vorn._local_cluster import SLOTS, ClusterError, LocalCluster, Node, key_in_slot, key_slot
from vorn._resp import CommandError, Reply

__all__ = ["SLOTS", "ClusterError", "ClusterNode", "RedisCluster", "key_in_slot", "key_slot"]


@dataclass(eq=False, repr=False)
class ClusterNode(Node):
    """A node with a redis-py connection of its own for the tests' commands."""

    _client: redis.Redis | None = field(default=None, init=False)

    def client(self, **kwargs: Any) -> redis.Redis:
        """A new plain (not cluster-aware) redis-py client of this node alone.

        It neither retries nor follows redirections, so a test sees exactly
        the replies this node sends; close it when done.
        """
        kwargs.setdefault("socket_timeout", 5)
        kwargs.setdefault("socket_connect_timeout", 2)
        kwargs.setdefault("retry", Retry(NoBackoff(), 0))
        return redis.Redis(host=self.host, port=self.port, **kwargs)

    def call(self, *args: Any) -> Any:
        """Sends one command on this node's shared helper connection."""
        if self._client is None:
            self._client = self.client()
        try:
            return self._client.execute_command(*args)
        except (redis.ConnectionError, redis.TimeoutError):
            self._drop_client()
            raise

    def command(self, *args: str | int) -> Reply:
        # the launcher's questions (ROLE, CLUSTER SLOTS...) on the same
        # connection, with its errors
        try:
            return self.call(*args)  # type: ignore[no-any-return]
        except (redis.ConnectionError, redis.TimeoutError) as e:
            raise ConnectionError(str(e)) from e
        except redis.RedisError as e:
            raise CommandError(str(e)) from e

    def log_tail(self, lines: int = 10) -> str:
        try:
            with open(f"{self.dir}/redis.log", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def _drop_client(self) -> None:
        if self._client is not None:
            self._client.close()
            self._client = None


class RedisCluster(LocalCluster):
    """`masters` x (1 + `replicas`) redis-server processes in cluster mode,
    settled at start (wait_ready). `timeout` bounds start(). Use it as a
    context manager, or call start() and cleanup().
    """

    node_type = ClusterNode
    nodes: list[ClusterNode]  # type: ignore[assignment]

    def __init__(self, masters: int = 3, replicas: int = 1, node_timeout_ms: int = 500,
                 extra_args: tuple[str, ...] = (), timeout: float = 60.0) -> None:
        super().__init__(masters, replicas, node_timeout_ms, timeout, extra_args)

    # -- life cycle -------------------------------------------------------

    def start(self) -> Self:
        began = time.monotonic()
        try:
            super().start()
            self.wait_ready(self.start_timeout - (time.monotonic() - began))
        except Exception as e:
            logs = "".join(f"\n--- {n.address} ---\n{n.log_tail()}" for n in self.nodes)
            self.cleanup()
            raise ClusterError(f"cluster start failed: {e}\nnode logs:{logs}") from e
        except BaseException:
            self.cleanup()
            raise
        return self

    def cleanup(self) -> None:
        for node in self.nodes:
            node._drop_client()
        super().cleanup()

    def kill(self, node: Node, sig: int = signal.SIGKILL, timeout: float = 10.0) -> None:
        assert isinstance(node, ClusterNode)
        node._drop_client()
        super().kill(node, sig, timeout)

    # -- what the cluster looks like ---------------------------------------

    def topology(self, node: ClusterNode) -> frozenset[tuple]:
        """What `node` believes about every node (CLUSTER NODES), reduced to
        what all nodes must agree on once the cluster is settled: per node
        its id, address, flags (without "myself"), master id, config epoch
        and slots (without the migration markers only a node's own line
        carries)."""
        out = set()
        for line in node.call("CLUSTER", "NODES").decode().splitlines():
            f = line.split()
            flags = tuple(sorted(set(f[2].split(",")) - {"myself"}))
            slots = tuple(x for x in f[8:] if not x.startswith("["))
            out.add((f[0], f[1], flags, f[3], f[6], slots))
        return frozenset(out)

    def errorstats(self, node: ClusterNode) -> dict[str, int]:
        """INFO errorstats of `node`: error prefix -> how often it was sent."""
        info = node.call("INFO", "errorstats")
        return {name[len("errorstat_"):]: int(v["count"]) for name, v in info.items()
                if name.startswith("errorstat_")}

    # -- waiting ------------------------------------------------------------

    def wait_ready(self, timeout: float = 30.0) -> None:
        """Waits until the live nodes form a settled cluster.

        That is: every live node reports cluster_state:ok and knows every
        node; all of them hold the same topology() (roles, config epochs,
        slots, failed nodes), in which every node that is down (killed or
        stopped) is marked failed, and return the same CLUSTER SLOTS master ranges,
        which cover all slots and name live masters only; every live replica
        has master_link_status:up. A node learns a new role of another only
        from that node's next heartbeat, so this takes longer with a longer
        node timeout; a manual failover started before the master knows its
        replica as one never happens.
        """
        problems: list[str] = []

        def settled() -> bool:
            problems.clear()
            views = set()
            topologies = {}
            for node in self.live_nodes():
                try:
                    info = node.call("CLUSTER", "INFO").decode()
                    if "cluster_state:ok" not in info:
                        problems.append(f"{node.address} not ok")
                    if f"cluster_known_nodes:{len(self.nodes)}" not in info:
                        problems.append(f"{node.address} does not know all nodes")
                    views.add(self.slot_view(node))
                    topologies[node] = self.topology(node)
                    if self.role(node) == "replica":
                        repl = node.call("INFO", "replication")
                        if repl.get("master_link_status") != "up":
                            problems.append(f"replica {node.address} has no link to its master")
                except (redis.RedisError, OSError, CommandError) as e:
                    problems.append(f"{node.address}: {e!r}")
            if len(set(topologies.values())) > 1:
                first = next(iter(topologies.values()))
                odd = [f"{n.address}: {sorted(t - first)}" for n, t in topologies.items() if t != first]
                problems.append(f"the nodes disagree on the topology: {'; '.join(odd)}")
            elif topologies:
                flags = {entry[0]: entry[2] for entry in next(iter(topologies.values()))}
                for node in self.nodes:
                    if not node.alive and "fail" not in flags.get(node.node_id, ("fail",)):
                        problems.append(f"{node.address} is down but not yet marked failed")
            if len(views) > 1:
                problems.append(f"the nodes disagree on the slots: {views}")
            elif views:
                view = views.pop()
                if sum(last - first + 1 for first, last, _ in view) != SLOTS:
                    problems.append(f"not every slot is served: {view}")
                for port in {port for _, _, port in view}:
                    node = self.node_at(port)
                    if not node.alive:
                        problems.append(f"slots still served by the dead node {node.address}")
                    elif self.role(node) != "master":
                        problems.append(f"slots served by {node.address}, which is no master")
            return not problems

        self._wait(settled, timeout, lambda: "; ".join(problems))

    # -- faults -------------------------------------------------------------

    def failover(self, replica: ClusterNode, option: str | None = None,
                 timeout: float = 10.0) -> ClusterNode:
        """CLUSTER FAILOVER [FORCE|TAKEOVER] on `replica`; waits until it is a
        master and the cluster is settled again. Returns the former master,
        now the replica of `replica` (when it is alive)."""
        old_master = self.master_of(replica)
        replica.call("CLUSTER", "FAILOVER", *([option] if option else []))
        self._wait(lambda: self.role(replica) == "master", timeout,
                   lambda: f"{replica.address} is still a replica")
        self.wait_ready(timeout)
        return old_master

    # -- slot movements -----------------------------------------------------

    def migrate_slot(self, slot: int, src: ClusterNode, dst: ClusterNode,
                     timeout: float = 10.0) -> None:
        """Moves `slot` with its keys from `src` to `dst`, as resharding does:
        IMPORTING on dst, MIGRATING on src, MIGRATE of every key, then SETSLOT
        NODE on dst, src and every other master; waits until all live nodes
        name dst as the owner, dst holding the newest config epoch. Also
        finishes a half_migrate() of the slot."""
        self._check_move(slot, src, dst)
        dst.call("CLUSTER", "SETSLOT", slot, "IMPORTING", src.node_id)
        src.call("CLUSTER", "SETSLOT", slot, "MIGRATING", dst.node_id)
        deadline = time.monotonic() + timeout
        while keys := src.call("CLUSTER", "GETKEYSINSLOT", slot, 1000):
            if time.monotonic() > deadline:
                raise ClusterError(f"slot {slot}: keys still on {src.address} after {timeout} s")
            src.call("MIGRATE", dst.host, dst.port, "", 0, 5000, "REPLACE", "KEYS", *keys)
        self._give_slot(slot, dst, [dst, src] + [m for m in self.masters() if m not in (src, dst)], timeout)

    def half_migrate(self, slot: int, src: ClusterNode, dst: ClusterNode) -> None:
        """Starts moving `slot` from `src` to `dst` and stops there: dst is
        IMPORTING, src MIGRATING, no key moved. src then answers ASK for keys
        it does not hold; dst serves them after ASKING. Finish with
        migrate_slot(slot, src, dst), or undo with stabilize(slot) (keys
        written to dst meanwhile would then stay behind on dst)."""
        self._check_move(slot, src, dst)
        dst.call("CLUSTER", "SETSLOT", slot, "IMPORTING", src.node_id)
        src.call("CLUSTER", "SETSLOT", slot, "MIGRATING", dst.node_id)

    def stabilize(self, slot: int) -> None:
        """Clears any MIGRATING/IMPORTING state of `slot` on every master."""
        for node in self.masters():
            node.call("CLUSTER", "SETSLOT", slot, "STABLE")

    def make_redirect_loop(self, slot: int, target: ClusterNode | None = None,
                           ) -> tuple[ClusterNode, ClusterNode]:
        """Makes `slot` (which must hold no keys) redirect forever: its owner
        alone is told the slot is `target`'s (another master by default), so
        the owner answers MOVED to target and target MOVED to the owner;
        gossip never repairs it. Returns (owner, target); undo with
        repair_redirect_loop(slot, owner)."""
        owner = self.node_for_slot(slot)
        if target is None:
            target = next(m for m in self.masters() if m is not owner)
        if target is owner or self.role(target) != "master":
            raise ClusterError(f"{target.address} is not another master")
        keys = owner.call("CLUSTER", "COUNTKEYSINSLOT", slot)
        if keys:
            raise ClusterError(f"slot {slot} holds {keys} keys on {owner.address}")
        owner.call("CLUSTER", "SETSLOT", slot, "NODE", target.node_id)
        return owner, target

    def repair_redirect_loop(self, slot: int, owner: ClusterNode, timeout: float = 10.0) -> None:
        """Gives `slot` back to `owner` and waits until the cluster is
        settled with owner serving it.

        Redis keeps the loop's SETSLOT in the owner's view alone; Valkey
        (8.1) lets the other master claim the slot under a newer config
        epoch, which a SETSLOT on the owner alone never outvotes. So every
        master is told, and the owner takes the newest epoch."""
        self._give_slot(slot, owner, [m for m in self.masters() if m is not owner] + [owner], timeout)
        self.wait_ready(timeout)

    def _give_slot(self, slot: int, owner: ClusterNode, masters: list[ClusterNode],
                   timeout: float) -> None:
        """SETSLOT `slot` NODE owner on `masters` in that order, then holds
        to it until all live nodes agree on the slots, with owner serving
        `slot` under a config epoch above every other master's.

        Redis bumps the epoch of the node a slot is given to at the end of a
        migration, and the nodes agree at once. Valkey 8 does not always
        bump it, and a master that served the slot before under a newer
        epoch can take it back through gossip after all nodes had agreed;
        BUMPEPOCH only looks at the epochs the node has heard of, and two
        masters bumping at once collide and are renumbered. So the SETSLOT
        and the bump are repeated, now and then, until the claim holds."""
        def own_epoch(node: ClusterNode) -> int:
            me = next(line for line in node.call("CLUSTER", "NODES").decode().splitlines()
                      if "myself" in line.split()[2].split(","))
            return int(me.split()[6])

        def newest() -> bool:
            return own_epoch(owner) > max(own_epoch(m) for m in self.masters() if m is not owner)

        def claim(nodes: list[ClusterNode]) -> None:
            for node in nodes:
                node.call("CLUSTER", "SETSLOT", slot, "NODE", owner.node_id)
            if not newest():
                owner.call("CLUSTER", "BUMPEPOCH")

        claim(masters)
        deadline = time.monotonic() + timeout
        while True:
            try:
                # Gossip gets half a second, then the claim is said again where it did not take.
                self._agreed_view(0.5, lambda view: self._owner_port(view, slot) == owner.port and newest())
                return
            except ClusterError as e:
                if time.monotonic() > deadline:
                    raise ClusterError(f"slot {slot} not held by {owner.address} after {timeout} s: {e}") from None
            claim([m for m in self.masters() if self._owner_port(self.slot_view(m), slot) != owner.port])

    def _check_move(self, slot: int, src: ClusterNode, dst: ClusterNode) -> None:
        owner = self.node_for_slot(slot)
        if owner is not src:
            raise ClusterError(f"slot {slot} is served by {owner.address}, not {src.address}")
        if dst is src or self.role(dst) != "master":
            raise ClusterError(f"{dst.address} is not another master")

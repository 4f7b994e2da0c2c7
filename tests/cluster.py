"""A private Redis Cluster for tests: redis-server processes on 127.0.0.1.

RedisCluster starts `masters` masters with `replicas` replicas each, every
node in its own temporary directory with free client and bus ports and no
persistence, joins them with `redis-cli --cluster create` and waits until the
cluster is settled (see RedisCluster.wait_ready). It also reshapes a running
cluster the way tests need: slot migrations (whole or half done), a
redirect loop, manual failovers, killed and restarted nodes. Every wait has a
deadline and ends in ClusterError naming what was still missing.

key_slot() is the slot function of Redis Cluster in Python, for picking keys
that land on a given slot or node.
"""

from __future__ import annotations

import binascii
import os
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Callable

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from servers import CLI, SERVER, free_port, wait_for_port

SLOTS = 16384


def key_slot(key: bytes | str) -> int:
    """The hash slot of `key`: CRC-16/XMODEM of the key, or of its hash tag.

    The tag is what lies between the first '{' and the first '}' after it,
    when that is not empty. binascii.crc_hqx is CRC-16/CCITT, which started
    from 0 is exactly the XMODEM variant the server uses.
    """
    data = key.encode() if isinstance(key, str) else key
    start = data.find(b"{")
    if start >= 0:
        end = data.find(b"}", start + 1)
        if end > start + 1:
            data = data[start + 1 : end]
    return binascii.crc_hqx(data, 0) % SLOTS


def key_in_slot(slot: int, prefix: str = "key:", derive: Callable[[str], str] | None = None,
                limit: int = 1_000_000) -> str:
    """The first key `prefix + n` (n = 0, 1, ...) whose stored form lands in `slot`.

    `derive` maps a key to the key the server will see (for example a rule's
    prefix plus the digest); by default that is the key itself. About 16384
    tries on average; ClusterError after `limit`.
    """
    for n in range(limit):
        key = f"{prefix}{n}"
        if key_slot(derive(key) if derive else key) == slot:
            return key
    raise ClusterError(f"no key {prefix}<n> with n < {limit} lands in slot {slot}")


class ClusterError(RuntimeError):
    """The cluster could not be started or brought into the state asked for."""


class ClusterNode:
    """One redis-server of the cluster. Its role can change: ask the cluster."""

    def __init__(self, port: int, cluster_port: int, directory: str) -> None:
        self.host = "127.0.0.1"
        self.port = port
        self.cluster_port = cluster_port
        self.dir = directory
        self.proc: subprocess.Popen[bytes] | None = None
        self.stopped = False  # frozen by SIGSTOP
        self.node_id = ""
        self._client: redis.Redis | None = None

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def alive(self) -> bool:
        """Running: started, not exited and not frozen by SIGSTOP."""
        return self.proc is not None and self.proc.poll() is None and not self.stopped

    def client(self, **kwargs) -> redis.Redis:
        """A new plain (not cluster-aware) redis-py client of this node alone.

        It neither retries nor follows redirections, so a test sees exactly
        the replies this node sends; close it when done.
        """
        kwargs.setdefault("socket_timeout", 5)
        kwargs.setdefault("socket_connect_timeout", 2)
        kwargs.setdefault("retry", Retry(NoBackoff(), 0))
        return redis.Redis(host=self.host, port=self.port, **kwargs)

    def call(self, *args):
        """Sends one command on this node's shared helper connection."""
        if self._client is None:
            self._client = self.client()
        try:
            return self._client.execute_command(*args)
        except (redis.ConnectionError, redis.TimeoutError):
            self._drop_client()
            raise

    def log_tail(self, lines: int = 10) -> str:
        try:
            with open(os.path.join(self.dir, "redis.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def _drop_client(self) -> None:
        if self._client is not None:
            self._client.close()
            self._client = None

    def __repr__(self) -> str:
        return f"<ClusterNode {self.address}>"


class RedisCluster:
    """`masters` x (1 + `replicas`) redis-server processes in cluster mode.

    `node_timeout_ms` is the cluster-node-timeout: how long a node may be
    silent before it counts as failing, which sets the pace of automatic
    failovers (a killed master's replica takes over after roughly 3 times
    this). `extra_args` go to every redis-server. `timeout` bounds start().
    Use it as a context manager, or call start() and stop().
    """

    def __init__(self, masters: int = 3, replicas: int = 1, node_timeout_ms: int = 500,
                 extra_args: tuple[str, ...] = (), timeout: float = 60.0) -> None:
        if masters < 3:
            raise ValueError("redis-cli creates clusters of 3 masters or more")
        self.n_masters = masters
        self.n_replicas = replicas
        self.node_timeout_ms = node_timeout_ms
        self.extra_args = tuple(extra_args)
        self.timeout = timeout
        self.nodes: list[ClusterNode] = []
        self.startup_seconds = 0.0

    # -- life cycle -------------------------------------------------------

    def start(self) -> "RedisCluster":
        for exe in (SERVER, CLI):
            if shutil.which(exe) is None:
                raise ClusterError(f"{exe} is not installed")
        began = time.monotonic()
        count = self.n_masters * (1 + self.n_replicas)
        ports: set[int] = set()
        while len(ports) < 2 * count:
            ports.add(free_port())
        port_list = sorted(ports)
        self.nodes = [ClusterNode(port_list[2 * i], port_list[2 * i + 1],
                                  tempfile.mkdtemp(prefix="vorn-cluster-"))
                      for i in range(count)]
        try:
            for node in self.nodes:
                self._spawn(node)
            for node in self.nodes:
                self._wait_up(node)
            self._create()
            for node in self.nodes:
                node.node_id = node.call("CLUSTER", "MYID").decode()
            self.wait_ready(self.timeout - (time.monotonic() - began))
        except Exception as e:
            logs = "".join(f"\n--- {n.address} ---\n{n.log_tail()}" for n in self.nodes)
            self.stop()
            raise ClusterError(f"cluster start failed: {e}\nnode logs:{logs}") from e
        except BaseException:
            self.stop()
            raise
        self.startup_seconds = time.monotonic() - began
        return self

    def stop(self) -> None:
        """Kills every node (no data to keep) and removes their directories."""
        for node in self.nodes:
            node._drop_client()
            if node.proc is not None:
                if node.proc.poll() is None:
                    node.proc.kill()
                node.proc.wait(10)
                node.proc = None
        for node in self.nodes:
            shutil.rmtree(node.dir, ignore_errors=True)
        self.nodes = []

    def __enter__(self) -> "RedisCluster":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _spawn(self, node: ClusterNode) -> None:
        node.proc = subprocess.Popen(
            [SERVER, "--bind", "127.0.0.1", "--port", str(node.port),
             "--cluster-enabled", "yes", "--cluster-port", str(node.cluster_port),
             "--cluster-config-file", "nodes.conf",
             "--cluster-node-timeout", str(self.node_timeout_ms),
             "--save", "", "--appendonly", "no", "--repl-diskless-sync-delay", "0",
             "--protected-mode", "yes", "--daemonize", "no", "--dir", node.dir,
             "--logfile", os.path.join(node.dir, "redis.log"), *self.extra_args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def _wait_up(node: ClusterNode, timeout: float = 10.0) -> None:
        """Waits until the node accepts connections; fails at once if it exited."""
        deadline = time.monotonic() + timeout
        while True:
            assert node.proc is not None
            if node.proc.poll() is not None:
                raise ClusterError(f"redis-server on {node.address} exited with "
                                   f"{node.proc.returncode}")
            try:
                wait_for_port(node.port, timeout=0)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise ClusterError(f"{node.address} not accepting connections "
                                       f"after {timeout} s") from None
                time.sleep(0.02)

    def _create(self) -> None:
        cmd = [CLI, "--cluster", "create", *(n.address for n in self.nodes),
               "--cluster-replicas", str(self.n_replicas), "--cluster-yes"]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=self.timeout)
        except subprocess.TimeoutExpired as e:
            raise ClusterError(f"redis-cli --cluster create took over {self.timeout} s") from e
        if out.returncode != 0:
            raise ClusterError(f"redis-cli --cluster create failed ({out.returncode}):\n"
                               f"{out.stdout}{out.stderr}")

    # -- what the cluster looks like ---------------------------------------

    def live_nodes(self) -> list[ClusterNode]:
        return [n for n in self.nodes if n.alive]

    def node_at(self, port: int) -> ClusterNode:
        for node in self.nodes:
            if node.port == port:
                return node
        raise ClusterError(f"no node of this cluster listens on port {port}")

    def role(self, node: ClusterNode) -> str:
        """"master" or "replica", as the node itself says (ROLE)."""
        kind = node.call("ROLE")[0]
        return "master" if kind == b"master" else "replica"

    def master_of(self, replica: ClusterNode) -> ClusterNode:
        reply = replica.call("ROLE")
        if reply[0] != b"slave":
            raise ClusterError(f"{replica.address} is not a replica")
        return self.node_at(int(reply[2]))

    def masters(self) -> list[ClusterNode]:
        """The live nodes that are masters."""
        return [n for n in self.live_nodes() if self.role(n) == "master"]

    def replicas(self) -> list[ClusterNode]:
        """The live nodes that are replicas."""
        return [n for n in self.live_nodes() if self.role(n) == "replica"]

    def replicas_of(self, master: ClusterNode) -> list[ClusterNode]:
        return [n for n in self.replicas() if self.master_of(n) is master]

    def roles(self) -> dict[ClusterNode, str]:
        """Every live node with its role."""
        return {n: self.role(n) for n in self.live_nodes()}

    def slot_view(self, node: ClusterNode) -> tuple[tuple[int, int, int], ...]:
        """The node's CLUSTER SLOTS as sorted (first, last, master port) ranges."""
        return tuple(sorted((int(r[0]), int(r[1]), int(r[2][1]))
                            for r in node.call("CLUSTER", "SLOTS")))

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

    def slot_owners(self, timeout: float = 10.0) -> list[ClusterNode | None]:
        """The owner of every slot, once all live nodes agree on them."""
        view = self._agreed_view(timeout)
        owners: list[ClusterNode | None] = [None] * SLOTS
        for first, last, port in view:
            node = self.node_at(port)
            for slot in range(first, last + 1):
                owners[slot] = node
        return owners

    def node_for_slot(self, slot: int, timeout: float = 10.0) -> ClusterNode:
        """The master serving `slot`, once all live nodes agree on it."""
        if not 0 <= slot < SLOTS:
            raise ValueError(f"slot {slot} is outside 0..{SLOTS - 1}")
        port = self._owner_port(self._agreed_view(timeout), slot)
        if port is None:
            raise ClusterError(f"slot {slot} has no owner")
        return self.node_at(port)

    def _agreed_view(self, timeout: float,
                     accept: Callable[[tuple], bool] = lambda view: True) -> tuple:
        """The slot view all live nodes share, once they do and it passes `accept`."""
        views: dict[ClusterNode, object] = {}

        def agreed() -> bool:
            views.clear()
            for node in self.live_nodes():
                try:
                    views[node] = self.slot_view(node)
                except redis.RedisError as e:
                    views[node] = repr(e)
            shared = set(views.values())
            if len(shared) != 1:
                return False
            view = shared.pop()
            return isinstance(view, tuple) and accept(view)

        self._wait(agreed, timeout, lambda: f"slot views: {views}")
        return next(iter(views.values()))  # type: ignore[return-value]

    @staticmethod
    def _owner_port(view: tuple, slot: int) -> int | None:
        for first, last, port in view:
            if first <= slot <= last:
                return int(port)
        return None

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
                except redis.RedisError as e:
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

    @staticmethod
    def _wait(check: Callable[[], bool], timeout: float, describe: Callable[[], str]) -> None:
        deadline = time.monotonic() + max(timeout, 0.0)
        while True:
            if check():
                return
            if time.monotonic() > deadline:
                raise ClusterError(f"not settled after {timeout:.1f} s: {describe()}")
            time.sleep(0.02)

    # -- faults -------------------------------------------------------------

    def kill(self, node: ClusterNode, sig: int = signal.SIGKILL, timeout: float = 10.0) -> None:
        """Sends `sig` to the node's process. For a signal that ends it
        (SIGKILL, SIGTERM, SIGINT), waits until the process is gone. SIGSTOP
        freezes the node until kill(node, SIGCONT)."""
        if node.proc is None or node.proc.poll() is not None:
            raise ClusterError(f"{node.address} is not running")
        node._drop_client()
        node.proc.send_signal(sig)
        if sig == signal.SIGSTOP:
            node.stopped = True
        elif sig == signal.SIGCONT:
            node.stopped = False
        if sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            try:
                node.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                node.proc.kill()
                node.proc.wait(timeout)
                raise ClusterError(f"{node.address} did not exit within {timeout} s of "
                                   f"{signal.Signals(sig).name}; killed it")

    def restart(self, node: ClusterNode) -> None:
        """Starts a stopped node again from its directory: it keeps its id and,
        when another node took over its slots meanwhile, rejoins as a replica.
        Does not wait for the cluster to settle (wait_ready() does)."""
        if node.proc is not None and node.proc.poll() is None:
            raise ClusterError(f"{node.address} is still running")
        node.stopped = False
        self._spawn(node)
        self._wait_up(node)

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
        name dst as the owner. Also finishes a half_migrate() of the slot."""
        self._check_move(slot, src, dst)
        dst.call("CLUSTER", "SETSLOT", slot, "IMPORTING", src.node_id)
        src.call("CLUSTER", "SETSLOT", slot, "MIGRATING", dst.node_id)
        deadline = time.monotonic() + timeout
        while keys := src.call("CLUSTER", "GETKEYSINSLOT", slot, 1000):
            if time.monotonic() > deadline:
                raise ClusterError(f"slot {slot}: keys still on {src.address} after {timeout} s")
            src.call("MIGRATE", dst.host, dst.port, "", 0, 5000, "REPLACE", "KEYS", *keys)
        for node in [dst, src] + [m for m in self.masters() if m not in (src, dst)]:
            node.call("CLUSTER", "SETSLOT", slot, "NODE", dst.node_id)
        self._agreed_view(timeout, lambda view: self._owner_port(view, slot) == dst.port)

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
        master is told, and the owner's claim gets the newest epoch."""
        for node in [m for m in self.masters() if m is not owner] + [owner]:
            node.call("CLUSTER", "SETSLOT", slot, "NODE", owner.node_id)
        owner.call("CLUSTER", "BUMPEPOCH")
        self._agreed_view(timeout, lambda view: self._owner_port(view, slot) == owner.port)
        self.wait_ready(timeout)

    def _check_move(self, slot: int, src: ClusterNode, dst: ClusterNode) -> None:
        owner = self.node_for_slot(slot)
        if owner is not src:
            raise ClusterError(f"slot {slot} is served by {owner.address}, not {src.address}")
        if dst is src or self.role(dst) != "master":
            raise ClusterError(f"{dst.address} is not another master")

"""A private Redis Cluster on loopback for `vorn demo --cluster`, the tests
and the benchmarks: masters (with replicas if asked), each a redis-server of
its own in a temporary directory, with free client and bus ports and no
persistence, joined by `redis-cli --cluster create` and stopped and removed
on exit. Nodes can be killed and restarted, and the cluster read back (who
is master, who serves which slot).

`key_slot` is the slot function of Redis Cluster in Python, for picking keys
that land on a given slot or node.
"""

from __future__ import annotations

import binascii
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Self

from ._local_server import (HOST, LocalServers, cli_program, free_port, log_tail, replicas_acknowledged, server_program,
                            spawn_redis)
from ._resp import CommandError, Endpoint, Reply, command, info, listening, server_identity

__all__ = ["SLOTS", "ClusterError", "LocalCluster", "Node", "key_in_slot", "key_slot"]

SLOTS = 16384

#: A node's view of the slots: sorted (first slot, last slot, master's port) ranges.
SlotView = tuple[tuple[int, int, int], ...]


class ClusterError(RuntimeError):
    """The cluster could not be started or brought into the state asked for."""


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


@dataclass(eq=False, repr=False)
class Node:
    """One redis-server of the cluster. Its role can change: ask the cluster."""

    port: int
    bus_port: int
    dir: str
    proc: subprocess.Popen[bytes] | None = None
    slots: str = ""  # the slot ranges it serves, as `0-5460`
    stopped: bool = False  # frozen by SIGSTOP
    node_id: str = ""

    host = HOST

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def endpoint(self) -> Endpoint:
        return Endpoint(self.host, self.port)

    @property
    def alive(self) -> bool:
        """Running: started, not exited and not frozen by SIGSTOP."""
        return self.proc is not None and self.proc.poll() is None and not self.stopped

    def command(self, *args: str | int) -> Reply:
        """Sends one command to this node alone (no redirections followed)."""
        return command(self.endpoint, *map(str, args), timeout=5.0)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.address}>"


def _parent_death_signal() -> Callable[[], None] | None:
    """For the child before exec: have the node killed when the process
    that started it dies, even by SIGKILL, so that no node outlives it
    (Linux only; prctl is looked up here, not in the forked child)."""
    if sys.platform != "linux":
        return None
    try:
        import ctypes

        prctl = ctypes.CDLL(None).prctl
    except (OSError, AttributeError):
        return None
    return lambda: prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG


class LocalCluster(LocalServers):
    """`masters` x (1 + `replicas`) redis-server processes in cluster mode on 127.0.0.1.

    `node_timeout_ms` is the cluster-node-timeout: how long a node may be
    silent before it counts as failing, which sets the pace of automatic
    failovers (a killed master's replica takes over after roughly 3 times
    this). `extra_args` go to every redis-server; `start_timeout` bounds
    start().

    Use it as a context manager (or call start() and cleanup()). While it
    runs in the main thread, SIGTERM is turned into SystemExit, so the nodes
    are also stopped when the process is told to terminate (Ctrl-C raises
    KeyboardInterrupt, which stops them as well). On Linux the kernel kills
    the nodes should the process die without stopping them (their
    directories stay behind then).
    """

    host = HOST
    #: The class of the nodes, for launchers that give them more to do.
    node_type: type[Node] = Node

    def __init__(self, masters: int = 3, replicas: int = 0, node_timeout_ms: int = 1000,
                 start_timeout: float = 30.0, extra_args: Sequence[str] = ()) -> None:
        if masters < 3:
            raise ValueError(f"redis-cli creates clusters of 3 masters or more, not {masters}")
        self.server, self.cli = server_program(), cli_program()
        missing = [exe for exe in (self.server, self.cli) if shutil.which(exe) is None]
        if missing:
            install = ("redis-server and redis-tools" if self.server == "redis-server"
                       else f"{self.server} and {self.cli}")
            raise FileNotFoundError(f"{' and '.join(missing)} not found on PATH (install {install}, or give --url)")
        self.masters_count = masters
        self.replicas_count = replicas
        self.node_timeout_ms = node_timeout_ms
        self.start_timeout = start_timeout
        self.extra_args = tuple(extra_args)
        self.nodes: list[Node] = []
        self.version = "?"

    @property
    def url(self) -> str:
        """A URL naming every node as a seed."""
        return "redis://" + ",".join(node.address for node in self.nodes)

    # -- life cycle -----------------------------------------------------------

    def start(self) -> Self:
        """Starts the nodes, joins them and waits until every node reports
        the cluster ok and knows every other, and every replica is linked
        to its master."""
        deadline = time.monotonic() + self.start_timeout
        count = self.masters_count * (1 + self.replicas_count)
        for attempt in range(3):  # another process may take a port between probe and bind
            ports: list[int] = []
            while len(ports) < 2 * count:
                port = free_port()
                if port not in ports:
                    ports.append(port)
            self.nodes = [self.node_type(ports[2 * i], ports[2 * i + 1], tempfile.mkdtemp(prefix="vorn-cluster-"))
                          for i in range(count)]
            for node in self.nodes:
                self._spawn(node)
            if all(self._wait_up(node, deadline) for node in self.nodes):
                break
            if attempt == 2:
                raise ClusterError(f"{os.path.basename(self.server)} did not start: {self._log_tails()}")
            self.cleanup()
        _, self.version, _ = server_identity(info(self.nodes[0].endpoint))
        self._create(deadline)
        self._wait_ok(deadline)
        return self

    def cleanup(self) -> None:
        """Kills every node (there is nothing to save) and removes its directory."""
        for node in self.nodes:
            if node.proc is not None and node.proc.poll() is None:
                node.proc.kill()
        for node in self.nodes:
            if node.proc is not None:
                node.proc.wait()
                node.proc = None
            shutil.rmtree(node.dir, ignore_errors=True)
        self.nodes = []

    def kill(self, node: Node, sig: int = signal.SIGKILL, timeout: float = 10.0) -> None:
        """Sends `sig` to the node's process. For a signal that ends it
        (SIGKILL, SIGTERM, SIGINT), waits until the process is gone. SIGSTOP
        freezes the node until kill(node, SIGCONT)."""
        if node.proc is None or node.proc.poll() is not None:
            raise ClusterError(f"{node.address} is not running")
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
                                   f"{signal.Signals(sig).name}; killed it") from None

    def wait_replicated(self, master: Node, timeout: float = 10.0) -> None:
        """Until every replica of `master` holds every write the master has
        taken (see `replicas_acknowledged`; the marker is a key in one of the
        master's slots)."""
        replicas = len(self.replicas_of(master))
        first = next(first for first, _, port in self.slot_view(master) if port == master.port)
        acked = replicas_acknowledged(master.endpoint, replicas, key_in_slot(first, "vorn:replicated:"), timeout)
        if acked != replicas:
            raise ClusterError(f"{acked!r} of {replicas} replicas of {master.address} acknowledged its writes "
                               f"within {timeout} s")

    def restart(self, node: Node, timeout: float = 10.0) -> None:
        """Starts a stopped node again from its directory: it keeps its id and,
        when another node took over its slots meanwhile, rejoins as a replica.
        Does not wait for the cluster to settle."""
        if node.proc is not None and node.proc.poll() is None:
            raise ClusterError(f"{node.address} is still running")
        node.stopped = False
        self._spawn(node)
        if not self._wait_up(node, time.monotonic() + timeout):
            raise ClusterError(f"redis-server on {node.address} exited with {node.proc and node.proc.returncode}: "
                               f"{log_tail(node.dir)}")

    def _spawn(self, node: Node) -> None:
        node.proc = spawn_redis(
            self.server, node.port, node.dir,
            ["--cluster-enabled", "yes", "--cluster-port", str(node.bus_port), "--cluster-config-file", "nodes.conf",
             "--cluster-node-timeout", str(self.node_timeout_ms), "--repl-diskless-sync-delay", "0",
             *self.extra_args],
            preexec_fn=_parent_death_signal())

    @staticmethod
    def _wait_up(node: Node, deadline: float) -> bool:
        """True once the node accepts connections; False when it exited (a port was
        taken, say); ClusterError after the deadline."""
        assert node.proc is not None
        while node.proc.poll() is None:
            if listening(node.endpoint):
                return True
            if time.monotonic() > deadline:
                raise ClusterError(f"redis-server on {node.address} does not answer")
            time.sleep(0.02)
        return False

    def _create(self, deadline: float) -> None:
        cmd = [self.cli, "--cluster", "create", *(node.address for node in self.nodes),
               "--cluster-replicas", str(self.replicas_count), "--cluster-yes"]
        try:
            run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise ClusterError("redis-cli --cluster create did not finish in time") from None
        if run.returncode != 0:
            lines = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
            raise ClusterError(f"redis-cli --cluster create failed: {lines[-1] if lines else run.returncode}")

    def _wait_ok(self, deadline: float) -> None:
        """Until every node reports cluster_state:ok and knows every other,
        and every replica has its link to its master up."""
        pending = list(self.nodes)
        while pending:
            node = pending[0]
            try:
                state = info_cluster(node.endpoint)
                if self.replicas_count and state.get("cluster_state") == "ok":
                    link = info(node.endpoint, "replication").get("master_link_status", "up")
                    state["master_link_status"] = link
            except (OSError, CommandError):
                state = {}
            if (state.get("cluster_state") == "ok" and state.get("cluster_known_nodes") == str(len(self.nodes))
                    and state.get("master_link_status", "up") == "up"):
                pending.pop(0)
                continue
            if time.monotonic() > deadline:
                raise ClusterError(f"the cluster is not ready: {node.address} reports "
                                   f"cluster_state:{state.get('cluster_state', '?')}")
            time.sleep(0.02)
        for node in self.nodes:
            node.slots = _own_slots(node)
            reply = node.command("CLUSTER", "MYID")
            node.node_id = reply.decode() if isinstance(reply, bytes) else ""

    def _log_tails(self) -> str:
        return "; ".join(f"{node.address}: {log_tail(node.dir)}" for node in self.nodes)

    # -- what the cluster looks like ------------------------------------------

    def live_nodes(self) -> list[Node]:
        return [n for n in self.nodes if n.alive]

    def node_at(self, port: int) -> Node:
        for node in self.nodes:
            if node.port == port:
                return node
        raise ClusterError(f"no node of this cluster listens on port {port}")

    def role(self, node: Node) -> str:
        """"master" or "replica", as the node itself says (ROLE)."""
        reply = node.command("ROLE")
        return "master" if isinstance(reply, list) and reply[0] == b"master" else "replica"

    def master_of(self, replica: Node) -> Node:
        reply = replica.command("ROLE")
        if not isinstance(reply, list) or reply[0] != b"slave" or not isinstance(reply[2], int):
            raise ClusterError(f"{replica.address} is not a replica")
        return self.node_at(reply[2])

    def masters(self) -> list[Node]:
        """The live nodes that are masters."""
        return [n for n in self.live_nodes() if self.role(n) == "master"]

    def replicas(self) -> list[Node]:
        """The live nodes that are replicas."""
        return [n for n in self.live_nodes() if self.role(n) == "replica"]

    def replicas_of(self, master: Node) -> list[Node]:
        return [n for n in self.replicas() if self.master_of(n) is master]

    def slot_view(self, node: Node) -> SlotView:
        """The node's CLUSTER SLOTS as sorted (first, last, master port) ranges."""
        reply = node.command("CLUSTER", "SLOTS")
        assert isinstance(reply, list)
        return tuple(sorted((int(r[0]), int(r[1]), int(r[2][1]))  # type: ignore[index, arg-type]
                            for r in reply))

    def slot_owners(self, timeout: float = 10.0) -> list[Node | None]:
        """The owner of every slot, once all live nodes agree on them."""
        owners: list[Node | None] = [None] * SLOTS
        for first, last, port in self._agreed_view(timeout):
            node = self.node_at(port)
            for slot in range(first, last + 1):
                owners[slot] = node
        return owners

    def node_for_slot(self, slot: int, timeout: float = 10.0) -> Node:
        """The master serving `slot`, once all live nodes agree on it."""
        if not 0 <= slot < SLOTS:
            raise ValueError(f"slot {slot} is outside 0..{SLOTS - 1}")
        port = self._owner_port(self._agreed_view(timeout), slot)
        if port is None:
            raise ClusterError(f"slot {slot} has no owner")
        return self.node_at(port)

    def _agreed_view(self, timeout: float, accept: Callable[[SlotView], bool] = lambda view: True) -> SlotView:
        """The slot view all live nodes share, once they do and it passes `accept`."""
        views: dict[Node, SlotView | str] = {}

        def agreed() -> bool:
            views.clear()
            for node in self.live_nodes():
                try:
                    views[node] = self.slot_view(node)
                except (OSError, CommandError) as e:
                    views[node] = repr(e)
            shared = set(views.values())
            if len(shared) != 1:
                return False
            view = shared.pop()
            return isinstance(view, tuple) and accept(view)

        self._wait(agreed, timeout, lambda: f"slot views: {views}")
        view = next(iter(views.values()))
        assert isinstance(view, tuple)
        return view

    @staticmethod
    def _owner_port(view: SlotView, slot: int) -> int | None:
        for first, last, port in view:
            if first <= slot <= last:
                return port
        return None

    @staticmethod
    def _wait(check: Callable[[], bool], timeout: float, describe: Callable[[], str]) -> None:
        """Until `check()` holds; ClusterError naming `describe()` after `timeout` seconds."""
        deadline = time.monotonic() + max(timeout, 0.0)
        while True:
            if check():
                return
            if time.monotonic() > deadline:
                raise ClusterError(f"not settled after {timeout:.1f} s: {describe()}")
            time.sleep(0.02)


def info_cluster(where: Endpoint) -> dict[str, str]:
    """CLUSTER INFO as a dict of its `name:value` lines."""
    reply = command(where, "CLUSTER", "INFO", timeout=1.0)
    if not isinstance(reply, bytes):
        raise CommandError(f"unexpected reply to CLUSTER INFO: {reply!r}")
    return dict(line.split(":", 1) for line in reply.decode().splitlines() if ":" in line)


def _own_slots(node: Node) -> str:
    """The slot ranges the node serves, from its CLUSTER NODES line."""
    try:
        reply = command(node.endpoint, "CLUSTER", "NODES", timeout=1.0)
    except (OSError, CommandError):
        return "?"
    if not isinstance(reply, bytes):
        return "?"
    for line in reply.decode().splitlines():
        fields = line.split()
        if len(fields) > 2 and "myself" in fields[2].split(","):
            return " ".join(f for f in fields[8:] if not f.startswith("[")) or "none"
    return "?"

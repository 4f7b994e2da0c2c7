"""A private Redis Cluster on loopback for `vorn demo --cluster` and the
benchmarks: a few masters without replicas, each a redis-server of its own
in a temporary directory, with free client and bus ports and no persistence,
joined by `redis-cli --cluster create` and stopped and removed on exit."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass

from ._redis import CommandError, Endpoint, LocalServers, cli_program, command, free_port, info, server_identity, server_program

__all__ = ["LocalCluster", "Node"]


@dataclass
class Node:
    """One redis-server of the cluster."""

    port: int
    bus_port: int
    dir: str
    proc: subprocess.Popen[bytes] | None = None
    slots: str = ""  # the slot ranges it serves, as `0-5460`

    host = "127.0.0.1"

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def endpoint(self) -> Endpoint:
        return Endpoint(self.host, self.port)

    @property
    def log_path(self) -> str:
        return os.path.join(self.dir, "redis.log")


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
    """`masters` redis-server processes in cluster mode on 127.0.0.1.

    Use it as a context manager. While it runs in the main thread, SIGTERM
    is turned into SystemExit, so the nodes are also stopped when the
    process is told to terminate (Ctrl-C raises KeyboardInterrupt, which
    stops them as well). On Linux the kernel kills the nodes should the
    process die without stopping them (their directories stay behind then).
    """

    host = "127.0.0.1"

    def __init__(self, masters: int = 3, node_timeout_ms: int = 1000, start_timeout: float = 30.0) -> None:
        if masters < 3:
            raise ValueError(f"redis-cli creates clusters of 3 masters or more, not {masters}")
        self.server, self.cli = server_program(), cli_program()
        missing = [exe for exe in (self.server, self.cli) if shutil.which(exe) is None]
        if missing:
            install = ("redis-server and redis-tools" if self.server == "redis-server"
                       else f"{self.server} and {self.cli}")
            raise FileNotFoundError(f"{' and '.join(missing)} not found on PATH (install {install}, or give --url)")
        self.masters = masters
        self.node_timeout_ms = node_timeout_ms
        self.start_timeout = start_timeout
        self.nodes: list[Node] = []
        self.version = "?"

    @property
    def url(self) -> str:
        """A URL naming every node as a seed."""
        return "redis://" + ",".join(node.address for node in self.nodes)

    def stop(self) -> None:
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

    def _start(self) -> None:
        deadline = time.monotonic() + self.start_timeout
        for attempt in range(3):  # another process may take a port between probe and bind
            ports: list[int] = []
            while len(ports) < 2 * self.masters:
                port = free_port()
                if port not in ports:
                    ports.append(port)
            self.nodes = [Node(ports[2 * i], ports[2 * i + 1], tempfile.mkdtemp(prefix="vorn-cluster-"))
                          for i in range(self.masters)]
            for node in self.nodes:
                self._spawn(node)
            if all(self._wait_up(node, deadline) for node in self.nodes):
                break
            if attempt == 2:
                raise RuntimeError(f"{os.path.basename(self.server)} did not start: {self._log_tails()}")
            self.stop()
        _, self.version, _ = server_identity(info(self.nodes[0].endpoint))
        self._create(deadline)
        self._wait_ok(deadline)

    def _spawn(self, node: Node) -> None:
        node.proc = subprocess.Popen(
            [self.server, "--bind", self.host, "--port", str(node.port), "--cluster-enabled", "yes",
             "--cluster-port", str(node.bus_port), "--cluster-config-file", "nodes.conf",
             "--cluster-node-timeout", str(self.node_timeout_ms), "--save", "", "--appendonly", "no",
             "--protected-mode", "yes", "--daemonize", "no", "--dir", node.dir, "--logfile", node.log_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_parent_death_signal())

    @staticmethod
    def _wait_up(node: Node, deadline: float) -> bool:
        """True once the node answers PING; False when it exited (a port
        was taken, say); RuntimeError after the deadline."""
        assert node.proc is not None
        while node.proc.poll() is None:
            try:
                if command(node.endpoint, "PING", timeout=0.5) == b"PONG":
                    return True
            except (OSError, CommandError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"redis-server on {node.address} does not answer")
            time.sleep(0.02)
        return False

    def _create(self, deadline: float) -> None:
        cmd = [self.cli, "--cluster", "create", *(node.address for node in self.nodes),
               "--cluster-replicas", "0", "--cluster-yes"]
        try:
            run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RuntimeError("redis-cli --cluster create did not finish in time") from None
        if run.returncode != 0:
            lines = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
            raise RuntimeError(f"redis-cli --cluster create failed: {lines[-1] if lines else run.returncode}")

    def _wait_ok(self, deadline: float) -> None:
        """Until every node reports cluster_state:ok and knows every other."""
        pending = list(self.nodes)
        while pending:
            node = pending[0]
            try:
                state = info_cluster(node.endpoint)
            except (OSError, CommandError):
                state = {}
            if state.get("cluster_state") == "ok" and state.get("cluster_known_nodes") == str(self.masters):
                pending.pop(0)
                continue
            if time.monotonic() > deadline:
                raise RuntimeError(f"the cluster is not ready: {node.address} reports "
                                   f"cluster_state:{state.get('cluster_state', '?')}")
            time.sleep(0.02)
        for node in self.nodes:
            node.slots = _own_slots(node)

    def _log_tails(self) -> str:
        tails = []
        for node in self.nodes:
            try:
                with open(node.log_path, encoding="utf-8", errors="replace") as f:
                    lines = [line.strip() for line in f if line.strip()]
            except OSError:
                lines = []
            tails.append(f"{node.address}: {lines[-1] if lines else 'no log written'}")
        return "; ".join(tails)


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

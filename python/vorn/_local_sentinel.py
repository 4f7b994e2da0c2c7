"""A private Redis Sentinel deployment on loopback, for tests and benchmarks:
one master, replicas of it and three sentinels watching it, each a
redis-server of its own (`--sentinel` for the sentinels) in a temporary
directory, with passwords on the data nodes and on the sentinels, no
persistence and short timeouts so that a failover takes a second or two.
Stopped and removed on exit."""

from __future__ import annotations

import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Self

from ._local_cluster import _parent_death_signal
from ._local_server import LocalServers, free_port, log_tail, replicas_acknowledged, server_program
from ._resp import CommandError, Endpoint, Reply, command, info, server_identity

__all__ = ["Failover", "LocalSentinel", "Instance"]


@dataclass
class Instance:
    """One redis-server of the deployment: a data node or a sentinel."""

    port: int
    dir: str
    password: str
    proc: subprocess.Popen[bytes] | None = None

    host = "127.0.0.1"

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def endpoint(self) -> Endpoint:
        return Endpoint(self.host, self.port, password=self.password)

    @property
    def conf_path(self) -> str:
        return os.path.join(self.dir, "redis.conf")

    @property
    def log_path(self) -> str:
        return os.path.join(self.dir, "redis.log")

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None


class LocalSentinel(LocalServers):
    """A master, `replicas` replicas and `sentinels` sentinels on 127.0.0.1.

    Use it as a context manager (see LocalServers). `url` is the
    redis+sentinel:// URL of the deployment, with both passwords. The
    sentinels consider the master down after `down_after_ms` without an
    answer, and agree on it with a quorum of 2.
    """

    host = "127.0.0.1"

    def __init__(self, service: str = "vornmaster", replicas: int = 1, sentinels: int = 3,
                 down_after_ms: int = 1000, failover_timeout_ms: int = 1000, start_timeout: float = 30.0) -> None:
        self.server = server_program()
        if shutil.which(self.server) is None:
            raise FileNotFoundError(f"{self.server} not found on PATH (install it)")
        if sentinels < 1 or replicas < 1:
            raise ValueError("a Sentinel deployment needs at least one replica and one sentinel")
        self.service = service
        self.replica_count = replicas
        self.sentinel_count = sentinels
        self.down_after_ms = down_after_ms
        self.failover_timeout_ms = failover_timeout_ms
        self.start_timeout = start_timeout
        self.password = secrets.token_hex(8)  # the data nodes'
        self.sentinel_password = secrets.token_hex(8)
        self.data: list[Instance] = []  # the first one starts as the master
        self.sentinels: list[Instance] = []
        self.version = "?"

    @property
    def url(self) -> str:
        hosts = ",".join(s.address for s in self.sentinels)
        return f"redis+sentinel://:{self.password}@{hosts}/{self.service}?sentinel_password={self.sentinel_password}"

    def sentinel_command(self, index: int, *args: str, timeout: float = 2.0) -> Reply:
        return command(self.sentinels[index].endpoint, *args, timeout=timeout)

    def master_address(self) -> tuple[str, int] | None:
        """The master as the first running sentinel names it."""
        for sentinel in self.sentinels:
            if not sentinel.running():
                continue
            try:
                reply = command(sentinel.endpoint, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.service)
            except (OSError, CommandError):
                continue
            if isinstance(reply, list) and len(reply) == 2:
                host, port = reply
                assert isinstance(host, bytes) and isinstance(port, bytes)
                return host.decode(), int(port)
        return None

    def master(self) -> Instance:
        """The data node the sentinels name as the master."""
        address = self.master_address()
        for node in self.data:
            if address == (node.host, node.port):
                return node
        raise RuntimeError(f"no sentinel names a master of this deployment (got {address})")

    def role(self, node: Instance) -> str:
        """ROLE's first word. Asked again when the connection is closed under
        it: sentinels close every client's connection to a server they
        reconfigure."""
        for attempt in range(3):
            try:
                reply = command(node.endpoint, "ROLE", timeout=1.0)
                break
            except ConnectionError:
                if attempt == 2:
                    raise
        assert isinstance(reply, list) and isinstance(reply[0], bytes)
        return reply[0].decode()

    def failover(self) -> Failover:
        """Asks the first sentinel for a failover (SENTINEL FAILOVER); poke
        the result while waiting for it, so that it is asked again when the
        sentinels give it up."""
        return Failover(self)

    def wait_replicated(self, timeout: float = 10.0) -> None:
        """Until every replica holds every write the master has taken (see
        `replicas_acknowledged`). After a replica's first, diskless sync the
        master holds its stream back until the replica's first
        acknowledgement, which may take a second: writes made meanwhile are
        on the master only."""
        replicas = len(self.data) - 1
        acked = replicas_acknowledged(self.master().endpoint, replicas, f"vorn:replicated:{secrets.token_hex(4)}",
                                      timeout)
        if acked != replicas:
            raise RuntimeError(f"{acked!r} of {replicas} replicas acknowledged the master's writes within {timeout} s")

    def cleanup(self) -> None:
        """Kills every process (there is nothing to save) and removes its directory."""
        for inst in self.data + self.sentinels:
            if inst.running():
                assert inst.proc is not None
                inst.proc.kill()
        for inst in self.data + self.sentinels:
            if inst.proc is not None:
                inst.proc.wait()
                inst.proc = None
            shutil.rmtree(inst.dir, ignore_errors=True)
        self.data, self.sentinels = [], []

    def kill(self, inst: Instance) -> None:
        """SIGKILL: the process dies without a word to anyone."""
        if inst.proc is not None:
            inst.proc.send_signal(signal.SIGKILL)
            inst.proc.wait()
            inst.proc = None

    def restart(self, inst: Instance) -> None:
        """Starts a stopped instance again with its own configuration file
        (a sentinel keeps what it learned, as it rewrites that file)."""
        if inst.running():
            return
        self._spawn(inst, sentinel=inst in self.sentinels)
        self._wait_up(inst, time.monotonic() + self.start_timeout)

    # Starting.

    def start(self) -> Self:
        deadline = time.monotonic() + self.start_timeout
        ports: list[int] = []
        while len(ports) < 1 + self.replica_count + self.sentinel_count:
            port = free_port()
            if port not in ports:
                ports.append(port)
        n_data = 1 + self.replica_count
        self.data = [Instance(p, tempfile.mkdtemp(prefix="vorn-sentinel-data-"), self.password) for p in ports[:n_data]]
        self.sentinels = [Instance(p, tempfile.mkdtemp(prefix="vorn-sentinel-"), self.sentinel_password)
                          for p in ports[n_data:]]
        master = self.data[0]
        for node in self.data:
            self._write_data_conf(node, None if node is master else master)
            self._spawn(node, sentinel=False)
        for node in self.data:
            self._wait_up(node, deadline)
        _, self.version, _ = server_identity(info(master.endpoint))
        self._wait_replicas(deadline)
        for sentinel in self.sentinels:
            self._write_sentinel_conf(sentinel, master)
            self._spawn(sentinel, sentinel=True)
        for sentinel in self.sentinels:
            self._wait_up(sentinel, deadline)
            self._speed_up(sentinel, publish_ms=200)
        self._wait_sentinels(deadline)
        for sentinel in self.sentinels:
            self._speed_up(sentinel, publish_ms=self.PUBLISH_MS)
        self.wait_replicated(max(1.0, deadline - time.monotonic()))
        return self

    def _write_data_conf(self, node: Instance, master: Instance | None) -> None:
        lines = [f"bind {self.host}", f"port {node.port}", f"dir {node.dir}", f"logfile {node.log_path}",
                 'save ""', "appendonly no", "protected-mode yes", "daemonize no",
                 f"requirepass {self.password}", f"masterauth {self.password}",
                 # a demoted master's clients get READONLY on every write
                 "replica-read-only yes", "repl-diskless-sync-delay 0"]
        if master is not None:
            lines.append(f"replicaof {master.host} {master.port}")
        self._write(node.conf_path, lines)

    def _write_sentinel_conf(self, sentinel: Instance, master: Instance) -> None:
        s = self.service
        self._write(sentinel.conf_path, [
            f"bind {self.host}", f"port {sentinel.port}", f"dir {sentinel.dir}", f"logfile {sentinel.log_path}",
            "daemonize no", "protected-mode no", f"requirepass {self.sentinel_password}",
            f"sentinel monitor {s} {master.host} {master.port} 2",
            f"sentinel auth-pass {s} {self.password}",
            f"sentinel down-after-milliseconds {s} {self.down_after_ms}",
            f"sentinel failover-timeout {s} {self.failover_timeout_ms}",
            f"sentinel parallel-syncs {s} 1"])

    @staticmethod
    def _write(path: str, lines: list[str]) -> None:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, 0o600)  # it holds the passwords

    def _spawn(self, inst: Instance, sentinel: bool) -> None:
        args = [self.server, inst.conf_path] + (["--sentinel"] if sentinel else [])
        inst.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=_parent_death_signal())

    def _wait_up(self, inst: Instance, deadline: float) -> None:
        assert inst.proc is not None
        while True:
            if inst.proc.poll() is not None:
                raise RuntimeError(f"redis-server on {inst.address} exited: {log_tail(inst.dir)}")
            try:
                if command(inst.endpoint, "PING", timeout=0.5) == b"PONG":
                    return
            except (OSError, CommandError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"redis-server on {inst.address} does not answer: {log_tail(inst.dir)}")
            time.sleep(0.02)

    # The hello period once the sentinels know each other. A sentinel that
    # sees a replica of its master report the master role turns it back
    # into a replica after four hello periods unless a hello with a newer
    # configuration came first; the sentinel running a failover refreshes
    # the promoted replica's INFO only once a second, and sends that hello
    # only then. With four periods under that second (200 ms, as while
    # starting), the other sentinels turned the promoted replica back under
    # load, and every sentinel then named a replica until a second
    # failover settled it.
    PUBLISH_MS = 1000

    @staticmethod
    def _speed_up(sentinel: Instance, publish_ms: int) -> None:
        """Shorter periods than a production sentinel's (Redis 7's SENTINEL
        DEBUG; older sentinels keep their own): a demoted master is told so
        within a few seconds, and sentinels find each other sooner."""
        try:
            command(sentinel.endpoint, "SENTINEL", "DEBUG", "info-period", "100", "publish-period", str(publish_ms),
                    "ask-period", "100")
        except CommandError:
            pass

    def _wait_replicas(self, deadline: float) -> None:
        """Until every replica has finished its first sync."""
        for node in self.data[1:]:
            while True:
                try:
                    reply = command(node.endpoint, "INFO", "replication", timeout=1.0)
                except (OSError, CommandError):
                    reply = b""
                if isinstance(reply, bytes) and b"master_link_status:up" in reply:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the replica on {node.address} does not sync")
                time.sleep(0.02)

    def _wait_sentinels(self, deadline: float) -> None:
        """Until every sentinel knows the replicas and the other sentinels."""
        for sentinel in self.sentinels:
            while True:
                try:
                    fields = _pairs(command(sentinel.endpoint, "SENTINEL", "MASTER", self.service, timeout=1.0))
                except (OSError, CommandError):
                    fields = {}
                if (fields.get("num-slaves") == str(self.replica_count)
                        and fields.get("num-other-sentinels") == str(self.sentinel_count - 1)):
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the sentinel on {sentinel.address} does not see the deployment "
                                       f"(num-slaves {fields.get('num-slaves')}, "
                                       f"num-other-sentinels {fields.get('num-other-sentinels')})")
                time.sleep(0.05)


class Failover:
    """A failover asked of the first sentinel, asked again when it gives it
    up. A sentinel promotes only a replica whose INFO it refreshed within
    three info periods (300 ms with the periods set here): on a loaded
    machine it may find none ("-failover-abort-no-good-slave" in its log)
    and drop a failover that nobody asked of it again."""

    def __init__(self, deployment: LocalSentinel) -> None:
        self.deployment = deployment
        self.old = deployment.master_address()
        self.asked = 0.0
        self._ask()

    def _ask(self) -> None:
        self.asked = time.monotonic()
        try:
            self.deployment.sentinel_command(0, "SENTINEL", "FAILOVER", self.deployment.service)
        except CommandError:  # no replica it would promote now, or one already in progress
            pass

    def poke(self) -> None:
        """Asks again when, a second after the last time, the first sentinel
        has no failover in progress and still names the old master."""
        if time.monotonic() - self.asked < 1.0:
            return
        try:
            fields = _pairs(self.deployment.sentinel_command(0, "SENTINEL", "MASTER", self.deployment.service))
        except (OSError, CommandError):
            return
        address = (fields.get("ip"), int(fields.get("port", "0")))
        if "failover_in_progress" not in fields.get("flags", "") and address == self.old:
            self._ask()


def _pairs(reply: Reply) -> dict[str, str]:
    if not isinstance(reply, list):
        return {}
    items = [x.decode() if isinstance(x, bytes) else str(x) for x in reply]
    return dict(zip(items[::2], items[1::2]))


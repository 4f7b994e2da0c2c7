"""rediss://: TLS to a redis-server with certificates made here by openssl.

Runs where the build has TLS (its hiredis has hiredis_ssl, as Debian 13's
does); elsewhere every test skips and says why.
"""

from __future__ import annotations

import re
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Iterator
from urllib.parse import quote

import pytest
import redis

import _vorn_core
from _vorn_core import RedisClient
from helpers import client_ports, log_lines
from servers import RedisServer, free_port

COUNT = "return {redis.call('INCR', KEYS[1]), tonumber(ARGV[1])}"
PASSWORD = "tls p@ss:w/rd"


def tls_supported() -> bool:
    # Without TLS the URL is refused before anything is opened; with it, the
    # closed port refuses the connection.
    try:
        RedisClient.from_url("rediss://127.0.0.1:1", pool_size=1)
    except ValueError as e:
        if "no TLS support" in str(e):
            return False
        raise
    except _vorn_core.RedisConnectionError:
        pass
    return True


pytestmark = [
    pytest.mark.skipif(not tls_supported(),
                       reason="this build of vorn has no TLS support (its hiredis has no hiredis_ssl, "
                              "e.g. Debian 12's 0.14); TLS is tested where it has, e.g. on Debian 13"),
    pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed"),
]


# --- certificates -------------------------------------------------------------

def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def new_key(name: str, cwd: Path) -> None:
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=cwd)


def make_ca(cwd: Path, name: str) -> Path:
    new_key(name, cwd)
    openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
            "-subj", f"/CN=vorn test CA {name}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)
    return cwd / f"{name}.crt"


def make_server_cert(cwd: Path, name: str, ca: str, alt_names: str) -> tuple[Path, Path]:
    """A server certificate signed by CA `ca` for `alt_names` (subjectAltName)."""
    new_key(name, cwd)
    openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=cwd)
    (cwd / f"{name}.ext").write_text(f"subjectAltName={alt_names}\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=cwd)
    return cwd / f"{name}.crt", cwd / f"{name}.key"


def make_client_cert(cwd: Path, name: str, ca: str) -> tuple[Path, Path]:
    """A client certificate signed by CA `ca`."""
    new_key(name, cwd)
    openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=cwd)
    (cwd / f"{name}.ext").write_text("extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=cwd)
    return cwd / f"{name}.crt", cwd / f"{name}.key"


class Pki:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.ca = make_ca(root, "ca")
        self.other_ca = make_ca(root, "other-ca")
        self.good = make_server_cert(root, "loopback", "ca", "IP:127.0.0.1,DNS:localhost")
        self.other_name = make_server_cert(root, "otherhost", "ca", "DNS:otherhost")
        self.client = make_client_cert(root, "client", "ca")
        self.stranger = make_client_cert(root, "stranger", "other-ca")
        # The certificate and its key in one file, as some deployments keep them.
        self.client_pem = root / "client.pem"
        self.client_pem.write_bytes(self.client[0].read_bytes() + self.client[1].read_bytes())


@pytest.fixture(scope="module")
def pki(tmp_path_factory: pytest.TempPathFactory) -> Pki:
    return Pki(tmp_path_factory.mktemp("pki"))


# --- servers --------------------------------------------------------------------

class TlsServer(RedisServer):
    """A redis-server with a TLS port (`tls_port`) beside its plain one
    (`port`, for redis-py's checks)."""

    def __init__(self, cert: tuple[Path, Path], ca: Path, client_cert: tuple[Path, Path] | None = None,
                 extra_args: tuple[str, ...] = ()) -> None:
        self.tls_port = free_port()
        self.ca = ca
        # With client_cert, the server wants one (--tls-auth-clients yes):
        # its readiness is checked with that one.
        self.client_cert = client_cert
        super().__init__(extra_args=(
            "--tls-port", str(self.tls_port), "--tls-cert-file", str(cert[0]), "--tls-key-file", str(cert[1]),
            "--tls-ca-cert-file", str(ca), "--tls-auth-clients", "yes" if client_cert else "no", *extra_args))

    def start(self) -> "TlsServer":
        super().start()
        # The plain port is up; the TLS one is once a handshake goes through.
        deadline = time.monotonic() + 10
        while True:
            cert = {"ssl_certfile": str(self.client_cert[0]), "ssl_keyfile": str(self.client_cert[1])} \
                if self.client_cert else {}
            r = redis.Redis(host=self.host, port=self.tls_port, ssl=True, ssl_ca_certs=str(self.ca),
                            ssl_check_hostname=False, socket_connect_timeout=1, socket_timeout=1, **cert)
            try:
                r.ping()
                return self
            except (redis.ConnectionError, redis.TimeoutError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
            finally:
                r.close()


@pytest.fixture(scope="module")
def tls_server(pki: Pki) -> Iterator[TlsServer]:
    server = TlsServer(pki.good, pki.ca).start()
    yield server
    server.cleanup()


@pytest.fixture(scope="module")
def misnamed_server(pki: Pki) -> Iterator[TlsServer]:
    server = TlsServer(pki.other_name, pki.ca).start()
    yield server
    server.cleanup()


@pytest.fixture(scope="module")
def mtls_server(pki: Pki) -> Iterator[TlsServer]:
    """A server that wants a client certificate signed by the test CA."""
    server = TlsServer(pki.good, pki.ca, client_cert=pki.client).start()
    yield server
    server.cleanup()


@pytest.fixture(scope="module")
def mtls12_server(pki: Pki) -> Iterator[TlsServer]:
    """The same on TLS 1.2, where the refusal comes within the handshake."""
    server = TlsServer(pki.good, pki.ca, client_cert=pki.client, extra_args=("--tls-protocols", "TLSv1.2")).start()
    yield server
    server.cleanup()


@pytest.fixture
def admin(tls_server: TlsServer) -> Iterator[redis.Redis]:
    client = redis.Redis(host=tls_server.host, port=tls_server.port)
    client.flushall()
    yield client
    client.client_kill_filter(skipme=True)
    for user in client.acl_users():
        if user != "default":
            client.acl_deluser(user)
    client.close()


def tls_url(server: TlsServer, host: str = "127.0.0.1") -> str:
    return f"rediss://{host}:{server.tls_port}"


# --- connecting ---------------------------------------------------------------

@pytest.mark.parametrize("host, user, db", [
    ("127.0.0.1", None, 0),
    ("localhost", "alice", 2),
])
def test_verified_connection_logs_in_selects_and_reopens(tls_server, admin, pki, tmp_path, host, user, db):
    if user:
        admin.acl_setuser(user, enabled=True, passwords=["+" + PASSWORD], keys=["*"], commands=["+@all"])
    userinfo = f"{user}:{quote(PASSWORD, safe='')}@" if user else ""
    log = tmp_path / "vorn.log"
    c = RedisClient.from_url(f"rediss://{userinfo}{host}:{tls_server.tls_port}/{db}", pool_size=2,
                             ssl_ca_certs=str(pki.ca), log_file=str(log))
    assert c.ping() == "PONG"
    sha = c.load_script(COUNT)
    for n in range(1, 5):
        assert c.eval_sha(sha, ["k"], [n]) == (n, float(n))
    in_db = redis.Redis(host=tls_server.host, port=tls_server.port, db=db)
    assert in_db.get("k") == b"4"
    ours = [cl for cl in admin.client_list() if cl["laddr"].endswith(f":{tls_server.tls_port}")]
    assert [(cl["user"], int(cl["db"])) for cl in ours] == [(user or "default", db)] * 2
    # Connections the server drops are opened again, with TLS, AUTH and SELECT.
    admin.client_kill_filter(skipme=True)
    for n in range(5, 9):
        assert c.eval_sha(sha, ["k"], [n]) == (n, float(n))
    assert in_db.get("k") == b"8"
    # Each was reopened once, after the kill: what the server's TLS layer
    # sends after a handshake does not make an idle connection look broken.
    reopened = [m for _, _, m in log_lines(log) if m.startswith("Reopened broken connection")]
    assert len(reopened) == 2
    in_db.close()
    c.close()


def test_asyncio_client_over_tls_logs_in_selects_and_reopens(tls_server, admin, pki, tmp_path):
    import asyncio

    from vorn.aio import AsyncRedisClient

    admin.acl_setuser("alice", enabled=True, passwords=["+" + PASSWORD], keys=["*"], commands=["+@all"])
    url = f"rediss://alice:{quote(PASSWORD, safe='')}@localhost:{tls_server.tls_port}/2"

    async def main() -> None:
        async with AsyncRedisClient.from_url(url, pool_size=1, ssl_ca_certs=str(pki.ca),
                                             log_file=str(tmp_path / "vorn.log")) as client:
            sha = await client.load_script(COUNT)
            got = await asyncio.gather(*(client.eval_sha(sha, ["k"], [n]) for n in range(200)))
            assert [n for _, n in got] == list(range(200))
            admin.client_kill_filter(skipme=True)
            assert await client.eval_sha(sha, ["k"], [7]) == (201, 7.0)
        refused = AsyncRedisClient.from_url(tls_url(tls_server))  # no CA: the server's is not trusted
        with pytest.raises(_vorn_core.RedisConnectionError, match="certificate verification failed"):
            await refused.ping()

    asyncio.run(main())
    assert redis.Redis(host=tls_server.host, port=tls_server.port, db=2).get("k") == b"201"


@pytest.mark.parametrize("server, host, ca, reason", [
    # The server sends its CA along with its certificate.
    ("tls_server", "127.0.0.1", None, "self-signed certificate in certificate chain"),
    ("tls_server", "127.0.0.1", "other_ca", "self-signed certificate in certificate chain"),
    ("misnamed_server", "127.0.0.1", "ca", "IP address mismatch"),
    ("misnamed_server", "localhost", "ca", "hostname mismatch"),
])
def test_unverified_servers_are_refused(request, pki, server, host, ca, reason):
    srv = request.getfixturevalue(server)
    options = {"ssl_ca_certs": str(getattr(pki, ca))} if ca else {}
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        RedisClient.from_url(tls_url(srv, host), pool_size=2, **options)
    assert str(e.value) == f"Redis Connection Failed: TLS: certificate verification failed: {reason}"


def test_certificate_that_stops_verifying_is_not_tried_again(tls_server, admin, pki, tmp_path):
    log = tmp_path / "vorn.log"
    c = RedisClient.from_url(tls_url(tls_server), pool_size=1, ssl_ca_certs=str(pki.ca), log_file=str(log))
    assert c.ping() == "PONG"
    # The server now presents a certificate for another name.
    admin.execute_command("CONFIG", "SET", "tls-cert-file", str(pki.other_name[0]),
                          "tls-key-file", str(pki.other_name[1]))
    try:
        admin.client_kill_filter(skipme=True)
        with pytest.raises(_vorn_core.RedisConnectionError, match="verification failed: IP address mismatch"):
            c.ping()
        assert not [m for _, _, m in log_lines(log) if m.startswith("Attempt")]
    finally:
        admin.execute_command("CONFIG", "SET", "tls-cert-file", str(pki.good[0]), "tls-key-file", str(pki.good[1]))
    assert c.ping() == "PONG"
    c.close()


@pytest.fixture
def silent_peer() -> Iterator[int]:
    """A port whose connections the kernel accepts and nobody ever answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        yield int(s.getsockname()[1])


@pytest.mark.parametrize("peer", ["plain redis-server", "silent peer"])
def test_handshake_with_a_peer_that_does_not_speak_tls_ends(peer, redis_server, silent_peer):
    port = redis_server.port if peer == "plain redis-server" else silent_peer
    started = time.monotonic()
    with pytest.raises(_vorn_core.RedisConnectionError) as e:
        RedisClient.from_url(f"rediss://127.0.0.1:{port}", pool_size=1, connect_timeout_ms=200)
    # A plain redis-server waits for the end of a line that never comes.
    assert str(e.value) == "Redis Connection Failed: TLS: no handshake reply from the server within 200 ms"
    # Not a hang: the handshake is bounded by the connect timeout.
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("content", [None, b"not a certificate\n"])
def test_unusable_ca_file_is_refused_before_connecting(content, tmp_path, redis_server, r):
    path = tmp_path / "ca.pem"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(ValueError, match="^" + re.escape(f"cannot load CA certificates from {path}: ")):
        RedisClient.from_url(f"rediss://127.0.0.1:{redis_server.port}", ssl_ca_certs=str(path))
    assert client_ports(r) == []


# --- client certificates --------------------------------------------------------

@pytest.mark.parametrize("server", ["mtls_server", "mtls12_server"])
@pytest.mark.parametrize("cert", ["separate key", "key in the certificate file"])
def test_client_certificate_is_presented(request, pki, server, cert):
    srv = request.getfixturevalue(server)
    options = ({"ssl_certfile": str(pki.client[0]), "ssl_keyfile": str(pki.client[1])} if cert == "separate key"
               else {"ssl_certfile": str(pki.client_pem)})
    with RedisClient.from_url(tls_url(srv), pool_size=2, ssl_ca_certs=str(pki.ca), **options) as c:
        assert c.ping() == "PONG"
        sha = c.load_script(COUNT)
        assert c.eval_sha(sha, ["mtls"], [3])[1] == 3.0


# The refusal comes as the server's alert (in OpenSSL's words, which differ
# by TLS version), or on TLS 1.3, where the alert follows the handshake and
# is lost when the connection is reset, as what the handshake showed.
REFUSED = {
    None: r"the server refused the connection \(.*alert.*\): it may want a client certificate "
          r"\(ssl_certfile, ssl_keyfile\)|the server asked for a client certificate and closed the connection "
          r"after the handshake: it wants one \(ssl_certfile, ssl_keyfile\)",
    "stranger": r"the server refused the client certificate \(.*alert.*\)|the server asked for a client "
                r"certificate and closed the connection after the handshake: it does not accept the one given "
                r"\(ssl_certfile\)",
}


@pytest.mark.parametrize("server", ["mtls_server", "mtls12_server"])
@pytest.mark.parametrize("cert", [None, "stranger"])
def test_refused_client_certificate_is_named_at_once(request, pki, tmp_path, server, cert):
    srv = request.getfixturevalue(server)
    options = {"ssl_certfile": str(pki.stranger[0]), "ssl_keyfile": str(pki.stranger[1])} if cert else {}
    log = tmp_path / "vorn.log"
    for from_url in (RedisClient.from_url, _vorn_core.RedisClusterClient.from_url):
        with pytest.raises(_vorn_core.RedisConnectionError) as e:
            from_url(tls_url(srv), pool_size=2, ssl_ca_certs=str(pki.ca), log_file=str(log), **options)
        # the cluster client says which seed node refused
        assert re.search(r"Redis Connection Failed: TLS: (%s)\)?$" % REFUSED[cert], str(e.value)), str(e.value)
    # Raised once: another attempt would be refused the same way.
    assert not [m for _, _, m in log_lines(log) if m.startswith("Attempt")]


@pytest.mark.parametrize("files, message", [
    (("ca.key", None), "cannot load the client certificate from {root}/ca.key: "),
    (("missing.crt", None), "cannot load the client certificate from {root}/missing.crt: "),
    (("client.crt", None), "cannot load the client certificate's private key from {root}/client.crt "
                           "(an unencrypted PEM key): "),
    (("client.crt", "stranger.key"), "the private key in {root}/stranger.key does not belong to the certificate "
                                     "in {root}/client.crt"),
    ((None, "client.key"), "ssl_keyfile is given without ssl_certfile (the client certificate)"),
])
def test_unusable_client_certificate_is_refused_before_connecting(pki, redis_server, r, files, message):
    certfile, keyfile = (str(pki.root / f) if f else None for f in files)
    with pytest.raises(ValueError) as e:
        RedisClient.from_url(f"rediss://127.0.0.1:{redis_server.port}", ssl_certfile=certfile, ssl_keyfile=keyfile)
    assert str(e.value).startswith(message.format(root=pki.root)), str(e.value)
    assert client_ports(r) == []


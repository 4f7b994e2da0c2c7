"""Checks an installed vorn wheel: what the module links, the metadata, and
that it works against a redis-server of its own on a free loopback port,
over TCP and over TLS (rediss://, with certificates made here by openssl:
the CA given as ssl_ca_certs, found in the system's store, and a client
certificate for a server that wants one).

Run as root in a throwaway system: the TLS check adds its CA to the
system's store."""

from __future__ import annotations

import importlib.metadata as md
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import _vorn_core
import vorn
from vorn import GCRA, RateLimiter, RedisClient
from vorn._local_server import PrivateRedis, free_port
from vorn._resp import Endpoint, wait_listening

# Shared libraries the module may load: the C runtime only (its C++ runtime,
# OpenSSL and hiredis are linked in).
ALLOWED = re.compile(r"^(linux-vdso|libc|libm|libpthread|libdl|librt|ld-linux-x86-64)\.so")


def check_links() -> None:
    out = subprocess.run(["ldd", _vorn_core.__file__], capture_output=True, text=True, check=True).stdout
    libs = [line.split()[0] for line in out.splitlines() if line.strip()]
    libs = [lib.rsplit("/", 1)[-1] for lib in libs]
    bad = [lib for lib in libs if not ALLOWED.match(lib)]
    assert not bad and "not found" not in out, out
    print("links only:", " ".join(sorted(libs)))


def check_metadata() -> None:
    dist = md.distribution("vorn")
    assert vorn.__version__ == dist.version, (vorn.__version__, dist.version)
    assert dist.metadata["License-Expression"] == "MIT"
    names = {str(f) for f in dist.files or ()}
    lic = {n for n in names if "/licenses/" in n}
    expected = {"LICENSE", "bundled/hiredis.COPYING", "bundled/spdlog.copyright", "bundled/fmt.copyright",
                "bundled/openssl.LICENSE.txt", "bundled/openssl.copyright", "bundled/openssl.version"}
    assert {n.split("/licenses/", 1)[1] for n in lic} >= expected, sorted(lic)
    assert "_vorn_core-stubs/__init__.pyi" in names and "vorn/py.typed" in names
    # the Lua files the scripts are put together from
    assert {"vorn/lua/limiter.lua", "vorn/lua/clock_behind_window.lua", "vorn/lua/limits/now_us.lua"} <= names
    print(f"vorn {dist.version}: license files", ", ".join(sorted(expected)))


def check_redis() -> None:
    with PrivateRedis() as server, tempfile.TemporaryDirectory() as tmp:
        client = RedisClient(port=server.port, pool_size=2, log_file=f"{tmp}/vorn.log")
        assert client.ping() == "PONG"
        limiter = RateLimiter(client, GCRA(5, 60))
        allowed = [limiter.hit("smoke").allowed for _ in range(7)]
        assert allowed == [True] * 5 + [False] * 2, allowed
        check = subprocess.run([sys.executable, "-m", "vorn", "check", "--port", str(server.port)],
                               capture_output=True, text=True, timeout=60)
        assert check.returncode == 0, check.stdout + check.stderr
        print("against redis-server:", allowed.count(True), "of 7 hits admitted at 5/min; vorn check passed")
    demo = subprocess.run([sys.executable, "-m", "vorn", "demo", "--seconds", "3", "--no-progress"],
                          capture_output=True, text=True, timeout=120)
    assert demo.returncode == 0 and "GCRA" in demo.stdout, demo.stdout + demo.stderr
    print("vorn demo passed")


def openssl(tmp: Path, *args: str) -> None:
    subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True, timeout=60)


def make_cert(tmp: Path, name: str, ext: str) -> None:
    openssl(tmp, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key")
    openssl(tmp, "req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
    (tmp / f"{name}.ext").write_text(ext)
    openssl(tmp, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def tls_server(tmp: Path, auth_clients: str) -> tuple[subprocess.Popen[bytes], int]:
    port = free_port()
    server = subprocess.Popen(
        [shutil.which("redis-server") or "redis-server", "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1",
         "--tls-cert-file", "server.crt", "--tls-key-file", "server.key", "--tls-ca-cert-file", "ca.crt",
         "--tls-auth-clients", auth_clients, "--save", "", "--appendonly", "no", "--dir", str(tmp)],
        cwd=tmp, stdout=subprocess.DEVNULL)
    wait_listening(Endpoint("127.0.0.1", port), timeout=10)
    return server, port


def check_tls() -> None:
    assert shutil.which("openssl"), "no openssl command (Debian package openssl)"
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        openssl(tmp, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ca.key")
        openssl(tmp, "req", "-x509", "-new", "-key", "ca.key", "-out", "ca.crt", "-days", "2",
                "-subj", "/CN=vorn smoke CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        make_cert(tmp, "server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        make_cert(tmp, "client", "extendedKeyUsage=clientAuth\n")
        server, port = tls_server(tmp, "no")
        try:
            url = f"rediss://127.0.0.1:{port}"
            with RedisClient.from_url(url, ssl_ca_certs=str(tmp / "ca.crt")) as client:
                assert client.ping() == "PONG"
                assert RateLimiter(client, GCRA(5, 60)).hit("tls").allowed
            print("rediss:// with ssl_ca_certs: PONG, a limiter hit")
            # The system's store, wherever the distribution keeps it.
            try:
                RedisClient.from_url(url, pool_size=1)
                raise AssertionError("a server signed by an unknown CA was accepted")
            except _vorn_core.RedisConnectionError as e:
                assert "certificate verification failed" in str(e), e
            # A RHEL-family system: its bundle, and no Debian one (set aside).
            debian = Path("/etc/ssl/certs/ca-certificates.crt")
            aside = debian.with_name("ca-certificates.crt.aside")
            bundle = Path("/etc/pki/tls/certs/ca-bundle.crt")
            debian.rename(aside)
            try:
                bundle.parent.mkdir(parents=True, exist_ok=True)
                bundle.write_bytes((tmp / "ca.crt").read_bytes())
                with RedisClient.from_url(url, pool_size=1) as client:
                    assert client.ping() == "PONG"
                bundle.unlink()
            finally:
                aside.rename(debian)
            print(f"rediss:// verified with the CA in the RHEL-family bundle {bundle}")
            shutil.copy(tmp / "ca.crt", "/usr/local/share/ca-certificates/vorn-smoke.crt")
            subprocess.run(["update-ca-certificates"], check=True, capture_output=True)
            with RedisClient.from_url(url, pool_size=1) as client:
                assert client.ping() == "PONG"
            print("rediss:// verified with the CA in the Debian store (update-ca-certificates)")
        finally:
            server.terminate()
            server.wait(timeout=10)
        server, port = tls_server(tmp, "yes")
        try:
            url = f"rediss://127.0.0.1:{port}"
            try:
                RedisClient.from_url(url, ssl_ca_certs=str(tmp / "ca.crt"))
                raise AssertionError("the server let in a client without a certificate")
            except _vorn_core.RedisConnectionError as e:
                assert "client certificate" in str(e), e
            with RedisClient.from_url(url, ssl_ca_certs=str(tmp / "ca.crt"), ssl_certfile=str(tmp / "client.crt"),
                                      ssl_keyfile=str(tmp / "client.key")) as client:
                assert client.ping() == "PONG"
            print("rediss:// to a server that wants a client certificate: refused without one, PONG with one")
        finally:
            server.terminate()
            server.wait(timeout=10)


check_links()
check_metadata()
check_redis()
check_tls()
print("smoke: 4 passed, 0 failed")

"""limits' own strategy tests, from its source distribution, on vorn's storage.

    python tests/limits_upstream.py SDIST_DIR [--cluster] [PYTEST ARGS...]

SDIST_DIR is an unpacked limits sdist of the installed version (./dev
test-limits-upstream downloads it with pip). Its tests/test_strategy.py and
tests/aio/test_strategy.py run unchanged; its tests/utils.py is used with
the storage tables replaced by vorn+redis:// and async+vorn+redis:// on a
private redis-server (and, with --cluster, vorn+cluster:// and
async+vorn+cluster:// on a private 3+3 cluster) and without pytest-lazy-fixtures. Its conftest.py,
which starts the storages in containers, is not used: a conftest of ours
starts the servers and empties them before every test. limits' "flaky"
marker is registered but not acted on (no reruns).
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

UTILS_TAIL = '''

# --- vorn: the storages under test, from the runner's conftest ------------
import os as _os

_VORN = [pytest.param(uri, {}, None, id=uri.split(":")[0]) for uri in _os.environ["VORN_LIMITS_URIS"].split()]
all_storage = pytest.mark.parametrize("uri, args, fixture", _VORN)
moving_window_storage = pytest.mark.parametrize("uri, args, fixture", _VORN)
sliding_window_counter_storage = pytest.mark.parametrize("uri, args, fixture", _VORN)
_VORN_ASYNC = [pytest.param(uri, {}, None, id=uri.split(":")[0])
               for uri in _os.environ["VORN_LIMITS_ASYNC_URIS"].split()]
async_all_storage = pytest.mark.parametrize("uri, args, fixture", _VORN_ASYNC)
async_moving_window_storage = pytest.mark.parametrize("uri, args, fixture", _VORN_ASYNC)
async_sliding_window_counter_storage = pytest.mark.parametrize("uri, args, fixture", _VORN_ASYNC)
'''

CONFTEST = '''
import os

import pytest
import redis
from servers import RedisServer

import vorn.limits_storage  # noqa: F401

_started = []
_clients = []


def pytest_configure(config):
    server = RedisServer().start()
    _started.append(server)
    _clients.append(redis.Redis(host=server.host, port=server.port))
    uris = [f"vorn+redis://{{server.host}}:{{server.port}}"]
    async_uris = [f"async+vorn+redis://{{server.host}}:{{server.port}}"]
    if {cluster!r}:
        from cluster import RedisCluster

        cluster = RedisCluster(node_timeout_ms=1000).start()
        _started.append(cluster)
        masters = cluster.masters()
        _clients.extend(redis.Redis(host=n.host, port=n.port) for n in masters)
        seeds = ",".join(f"{{n.host}}:{{n.port}}" for n in masters)
        uris.append("vorn+cluster://" + seeds)
        async_uris.append("async+vorn+cluster://" + seeds)
    os.environ["VORN_LIMITS_URIS"] = " ".join(uris)
    os.environ["VORN_LIMITS_ASYNC_URIS"] = " ".join(async_uris)


def pytest_unconfigure(config):
    for client in _clients:
        client.close()
    for started in _started:
        started.cleanup()


@pytest.fixture(autouse=True)
def _empty_servers():
    for client in _clients:
        client.flushall()
'''

PYTEST_INI = """[pytest]
asyncio_default_fixture_loop_scope = function
markers =
    flaky: limits marks timing-sensitive tests so; no reruns here
    unit
    integration
    benchmark
    memory
    redis
    redis_cluster
    redis_sentinel
    memcached
    mongodb
    valkey
    valkey_cluster
filterwarnings =
    error
    ignore::DeprecationWarning
"""


def main() -> int:
    if len(sys.argv) < 2 or not (Path(sys.argv[1]) / "tests" / "test_strategy.py").is_file():
        print(__doc__, file=sys.stderr)
        return 2
    sdist = Path(sys.argv[1])
    rest = sys.argv[2:]
    cluster = "--cluster" in rest
    rest = [a for a in rest if a != "--cluster"]
    with tempfile.TemporaryDirectory(prefix="vorn-limits-upstream-") as tmp:
        root = Path(tmp)
        (root / "tests").mkdir()
        (root / "tests" / "__init__.py").write_text("")
        shutil.copy(sdist / "tests" / "test_strategy.py", root / "tests")
        (root / "tests" / "aio").mkdir()
        (root / "tests" / "aio" / "__init__.py").write_text("")
        shutil.copy(sdist / "tests" / "aio" / "test_strategy.py", root / "tests" / "aio")
        utils = (sdist / "tests" / "utils.py").read_text()
        if "from pytest_lazy_fixtures import lf" not in utils:
            print("this limits sdist's tests/utils.py has changed shape; the runner needs a look", file=sys.stderr)
            return 2
        utils = utils.replace("from pytest_lazy_fixtures import lf", "lf = str  # fixture names only")
        (root / "tests" / "utils.py").write_text(utils + UTILS_TAIL)
        (root / "conftest.py").write_text(CONFTEST.format(cluster=cluster))
        # the tests' helpers (servers, cluster) import from here
        (root / "pytest.ini").write_text(PYTEST_INI + f"pythonpath = {HERE}\n")
        command = [sys.executable, "-m", "pytest", "-c", str(root / "pytest.ini"), "--rootdir", str(root),
                   "-p", "no:cacheprovider", "-q", str(root / "tests" / "test_strategy.py"),
                   str(root / "tests" / "aio" / "test_strategy.py"), *rest]
        return subprocess.call(command, cwd=root)


if __name__ == "__main__":
    sys.exit(main())

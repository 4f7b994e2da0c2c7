#!/usr/bin/env bash
# Builds the self-contained wheel (./dev wheel), then installs it with pip
# into a fresh virtual environment in a stock Debian 12 root that has none
# of hiredis, spdlog and fmt, and runs ci/wheel_smoke.py there against a
# redis-server of that root.
set -euo pipefail
cd "$(dirname "$0")/.."
./dev wheel
VORN_STOCK_COPY=dist exec bash ci/stock-root.sh bookworm bash -c '
    set -e
    echo "== installing python3-venv and redis-server only"
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-venv redis-server >/dev/null
    if ldconfig -p | grep -E "libhiredis|libspdlog|libfmt"; then
        echo "wheel: the root has one of the bundled libraries installed" >&2; exit 1
    fi
    python3 -m venv /opt/smoke
    /opt/smoke/bin/python -m pip install -q dist/vorn-*.whl
    cd /tmp && /opt/smoke/bin/python /build/vorn/ci/wheel_smoke.py'

#!/usr/bin/env bash
# Inside a stock Debian root (ci/stock-root.sh, with dist/ copied in):
# installs only a CPython 3.11, redis-server, the openssl command and the
# CA store (none of hiredis, spdlog, fmt or any -dev package), installs the
# wheel with pip into a fresh virtual environment and runs ci/wheel_smoke.py.
# Debian 13 has no python3.11: it comes from Debian 12's archive, added at a
# priority apt uses only for what Debian 13 lacks (as ./dev does there).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
packages=(redis-server openssl ca-certificates)
if apt-cache show python3.11 >/dev/null 2>&1; then
  packages+=(python3.11 python3-venv)
else
  printf '%s\n' 'deb http://deb.debian.org/debian bookworm main' >/etc/apt/sources.list.d/bookworm.list
  printf '%s\n' 'Package: *' 'Pin: release n=bookworm' 'Pin-Priority: 100' >/etc/apt/preferences.d/bookworm
  apt-get update -q >/dev/null
  packages+=(python3.11 python3-pip-whl)
fi
echo "== installing ${packages[*]}"
apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null
if { dpkg-query -W -f '${Package} ${Status}\n' 'libhiredis*' 'libspdlog*' 'libfmt*' '*-dev' 2>/dev/null || true; } \
    | grep ' installed$'; then
  echo "wheel: the root has one of the libraries the wheel carries, or a -dev package" >&2
  exit 1
fi
if python3.11 -c 'import ensurepip' 2>/dev/null; then
  python3.11 -m venv /opt/smoke
else
  python3.11 -m venv --without-pip /opt/smoke
  whl=$(ls /usr/share/python-wheels/pip-*.whl | sort -V | tail -n 1)
  /opt/smoke/bin/python "$whl/pip" install -q --no-index "$whl"
fi
/opt/smoke/bin/python -m pip install -q dist/vorn-*.whl
echo "== Debian $(cat /etc/debian_version), $(/opt/smoke/bin/python -V), $(redis-server --version | cut -d' ' -f1-3)"
cd /tmp && exec /opt/smoke/bin/python /build/vorn/ci/wheel_smoke.py

#!/usr/bin/env bash
# Builds the self-contained wheel (./dev wheel), checks that auditwheel
# tags it manylinux_2_17 (manylinux2014), then installs it with pip into a fresh
# virtual environment in stock Debian 12 and 13 roots that have none of
# hiredis, spdlog, fmt or OpenSSL's development files, and runs
# ci/wheel_smoke.py there (TCP and TLS) against a redis-server of the root.
set -euo pipefail
cd "$(dirname "$0")/.."
./dev wheel
whl=$(ls dist/vorn-*.whl)
tag=$(.venv/bin/auditwheel show "$whl" | tr '\n' ' ' \
  | sed -n 's/.*following platform tag: *"manylinux_\([0-9]*\)_\([0-9]*\)_x86_64".*/\1 \2/p')
read -r major minor <<<"${tag:-99 99}"
if ((major > 2 || (major == 2 && minor > 17))); then
  .venv/bin/auditwheel show "$whl" >&2
  echo "wheel: $whl is not manylinux_2_17 (manylinux2014)" >&2
  exit 1
fi
echo "wheel: auditwheel tags it manylinux_${major}_${minor}"
for suite in bookworm trixie; do
  VORN_STOCK_COPY=dist bash ci/stock-root.sh "$suite" bash ci/wheel-in-root.sh
done

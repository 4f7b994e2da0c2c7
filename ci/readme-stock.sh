#!/usr/bin/env bash
# The README's two commands, from a fresh copy of the project, in a stock
# Debian root (debootstrap minbase plus python3): they must install all they
# need themselves. The demo runs for 5 simulated seconds.
#
# Usage: bash ci/readme-stock.sh SUITE [PYTEST ARGS...]    SUITE: bookworm | trixie | sid
set -euo pipefail
suite=${1:?usage: bash ci/readme-stock.sh bookworm|trixie|sid [PYTEST ARGS...]}
shift
cd "$(dirname "$0")/.."
exec bash ci/stock-root.sh "$suite" bash -c '
    set -e
    echo "== ./dev demo" && ./dev demo --seconds 5 --no-progress
    echo "== ./dev demo again (nothing to rebuild)" && time ./dev demo --seconds 1 --no-progress >/dev/null
    echo "== ./dev test" && ./dev test "$@"' readme "$@"

#!/usr/bin/env bash
# The suite on a CPython that Debian's unstable suite packages beside its
# default python3 (3.14): python3.15, say. In a stock sid root
# (ci/stock-root.sh) the interpreter is installed, then the README's test
# command runs with VORN_PYTHON naming it, so ./dev installs its headers and
# venv support and builds vorn for it.
#
# Usage: bash ci/sid-python.sh 3.X [PYTEST ARGS...]
set -euo pipefail
ver=${1:?usage: bash ci/sid-python.sh 3.X [PYTEST ARGS...]}
shift
[[ $ver =~ ^3\.[0-9]+$ ]] || { echo "sid-python: not a CPython version: $ver" >&2; exit 2; }
cd "$(dirname "$0")/.."
exec bash ci/stock-root.sh sid bash -c '
    set -e
    ver=$1
    shift
    echo "== apt-get install python$ver"
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "python$ver" >/dev/null
    echo "== VORN_PYTHON=/usr/bin/python$ver ./dev test $*"
    VORN_PYTHON="/usr/bin/python$ver" ./dev test "$@"' sid-python "$ver" "$@"

#!/usr/bin/env bash
# The whole suite (./dev test) against valkey-server instead of redis-server,
# cluster tests included:
#   bash ci/valkey.sh bookworm   here, on Debian 12: Valkey 8.0 from bookworm-backports
#   bash ci/valkey.sh trixie     in the Debian 13 root of ci/debian13.sh: Valkey 8.1
# Further arguments go to pytest. ./dev installs valkey-server itself (VORN_SERVER=valkey-server), adding the
# backports suite to apt where the release lacks it.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  bookworm) shift; VORN_SERVER=valkey-server exec ./dev test "$@" ;;
  trixie)
    export VORN_SERVER=valkey-server
    export VORN_TRIXIE_PACKAGES="${VORN_TRIXIE_PACKAGES:+$VORN_TRIXIE_PACKAGES }valkey-server"
    export VORN_TRIXIE_PASSENV="${VORN_TRIXIE_PASSENV:+$VORN_TRIXIE_PASSENV }VORN_SERVER"
    shift
    exec bash ci/debian13.sh ./dev test "$@" ;;
  *) echo "usage: bash ci/valkey.sh bookworm|trixie" >&2; exit 2 ;;
esac

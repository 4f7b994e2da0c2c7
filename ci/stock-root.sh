#!/usr/bin/env bash
# Run a command in a stock Debian system: a minimal root (debootstrap
# --variant=minbase plus python3, nothing else) with a copy of the project.
#
# Usage: bash ci/stock-root.sh SUITE [COMMAND...]     SUITE: bookworm | trixie | sid
#
# The first run of a suite makes the root (a minute or two); later runs reuse
# it. Every run works on a throwaway overlay over that root, so whatever the
# command installs is gone afterwards and each run starts from the stock
# system again. A run:
#   - bind-mounts /proc, /sys, /dev, /dev/pts (plus a private /dev/shm),
#   - keeps downloaded .deb files and pip's cache in directories next to the
#     root, so later runs download less (the packages still get installed),
#   - copies the project's files (git ls-files -co --exclude-standard, which is
#     what a fresh clone of the work tree holds) to /build/vorn, plus the
#     paths named in VORN_STOCK_COPY (e.g. dist),
#   - makes pip trust the CA that this machine's HTTPS traffic is signed with
#     (PIP_CERT), and passes no other pip settings,
#   - runs COMMAND (default: true) in /build/vorn and exits with its status.
# Everything mounted is unmounted, and processes left inside are ended, on
# exit; leftovers of a run killed with SIGKILL are cleared by the next run.
#
# Environment:
#   VORN_STOCK_ROOTS     where roots and caches live (default /var/tmp/vorn-stock)
#   VORN_STOCK_MIRROR    Debian mirror (default http://deb.debian.org/debian)
#   VORN_STOCK_COPY      extra project paths to copy in (space separated)
#   VORN_STOCK_PASSENV   extra variable names to pass in
#   VORN_STOCK_REBUILD=1 make the root again
set -euo pipefail

SUITE=${1:?usage: bash ci/stock-root.sh SUITE [COMMAND...]}
shift
case $SUITE in bookworm|trixie|sid) ;; *) echo "stock-root: unknown suite $SUITE" >&2; exit 2 ;; esac

BASE=${VORN_STOCK_ROOTS:-/var/tmp/vorn-stock}
BASE=${BASE%/}
MIRROR=${VORN_STOCK_MIRROR:-http://deb.debian.org/debian}
LOWER=$BASE/$SUITE/root          # the stock root, never written after creation
RUN=$BASE/$SUITE/run             # overlay of this run: upper, work, merged
ROOT=$RUN/merged
CACHE=$BASE/$SUITE/cache
BUILD_DIR=/build/vorn

LOG_TAG="stock $SUITE"
# shellcheck source=ci/chroot.sh
. "$(dirname "${BASH_SOURCE[0]}")/chroot.sh"

check_host
mkdir -p "$BASE/$SUITE"
take_lock "$BASE/$SUITE.lock"

on_exit_unmount "$RUN" "$LOWER"

# ------------------------------------------------------------- the root ---

create_root() {
    need_debootstrap
    rm -rf --one-file-system "$LOWER" "$LOWER.new"
    log "debootstrap --variant=minbase --include=python3 $SUITE ($MIRROR)"
    local t0=$SECONDS
    debootstrap --variant=minbase --components=main --include=python3 \
        "$SUITE" "$LOWER.new" "$MIRROR" >"$BASE/$SUITE/debootstrap.log" 2>&1 9>&- \
        || { unmount_all "$RUN" "$LOWER"; tail -n 20 "$BASE/$SUITE/debootstrap.log" >&2; die "debootstrap failed"; }
    no_services "$LOWER.new"
    rm -rf "$LOWER.new/var/cache/apt/archives/"*.deb
    mv "$LOWER.new" "$LOWER"
    log "root made in $((SECONDS - t0))s"
}

unmount_all "$RUN" "$LOWER"
if [[ ${VORN_STOCK_REBUILD:-0} == 1 ]]; then rm -rf --one-file-system "$LOWER"; fi
[[ -x $LOWER/usr/bin/python3 ]] || create_root

rm -rf --one-file-system "$RUN"
mkdir -p "$RUN/upper" "$RUN/work" "$ROOT" "$CACHE/apt/partial" "$CACHE/pip"
mount -t overlay "vorn-stock-$SUITE" -o "lowerdir=$LOWER,upperdir=$RUN/upper,workdir=$RUN/work" "$ROOT"
MOUNTED+=("$ROOT")
mount_system
bind_into "$CACHE/apt" "$ROOT/var/cache/apt/archives"
bind_into "$CACHE/pip" "$ROOT/root/.cache/pip"

# HTTPS from this machine is signed by a CA that only the host trusts.
CA=${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}
CA_INSIDE=/usr/local/share/vorn-ci/ca.crt
if [[ -f $CA ]]; then
    mkdir -p "$ROOT$(dirname "$CA_INSIDE")"
    cp -L "$CA" "$ROOT$CA_INSIDE"
fi

# The mirror's unstable suite may lag behind this machine's clock by weeks,
# and apt refuses a Release file past its Valid-Until date: the root's apt
# accepts it (the signatures are still checked).
if [[ $SUITE == sid ]]; then
    echo 'Acquire::Check-Valid-Until "false";' >"$ROOT/etc/apt/apt.conf.d/90vorn-stale-mirror"
fi

# The project, as a fresh clone has it, plus extra paths asked for.
# shellcheck disable=SC2086
copy_project "$ROOT$BUILD_DIR" ${VORN_STOCK_COPY:-}

ENVV=(HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
if [[ -f $ROOT$CA_INSIDE ]]; then ENVV+=(PIP_CERT="$CA_INSIDE"); fi
for v in CI PIP_DEFAULT_TIMEOUT PIP_DISABLE_PIP_VERSION_CHECK PYTHONUNBUFFERED \
         MAKEFLAGS CMAKE_BUILD_PARALLEL_LEVEL ${VORN_STOCK_PASSENV:-}; do
    if [[ -n ${!v+x} ]]; then ENVV+=("$v=${!v}"); fi
done

log "Debian $(cat "$ROOT/etc/debian_version"), $(chroot "$ROOT" python3 -V 2>&1)"
run_inside "$BUILD_DIR" "${@:-true}"

#!/usr/bin/env bash
# Run a command in a stock Debian system: a minimal root (debootstrap
# --variant=minbase plus python3, nothing else) with a copy of the project.
#
# Usage: bash ci/stock-root.sh SUITE [COMMAND...]     SUITE: bookworm | trixie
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
case $SUITE in bookworm|trixie) ;; *) echo "stock-root: unknown suite $SUITE" >&2; exit 2 ;; esac

BASE=${VORN_STOCK_ROOTS:-/var/tmp/vorn-stock}
BASE=${BASE%/}
MIRROR=${VORN_STOCK_MIRROR:-http://deb.debian.org/debian}
LOWER=$BASE/$SUITE/root          # the stock root, never written after creation
RUN=$BASE/$SUITE/run             # overlay of this run: upper, work, merged
ROOT=$RUN/merged
CACHE=$BASE/$SUITE/cache
BUILD_DIR=/build/vorn

log() { printf '[stock %s] %s\n' "$SUITE" "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $(id -u) == 0 ]] || die "must run as root (debootstrap, chroot and mount need it)"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT=$(git -C "$SCRIPT_DIR" rev-parse --show-toplevel 2>/dev/null) \
    || die "$SCRIPT_DIR is not inside a git work tree"

mkdir -p "$BASE/$SUITE"
exec 9>"$BASE/$SUITE.lock"
if ! flock -n 9; then
    log "waiting for another run using $BASE/$SUITE"
    flock 9
fi

# ---------------------------------------------------------------- mounts ---

MOUNTED=()

mounts_under() {
    awk -v root="$1" '{
        mp = $5; gsub(/\\040/, " ", mp)
        if (mp == root || index(mp, root "/") == 1) print length(mp) "\t" mp
    }' /proc/self/mountinfo | sort -rn | cut -f2-
}

unmount_one() {
    mountpoint -q "$1" 2>/dev/null || return 0
    umount "$1" 2>/dev/null || umount -l "$1" || log "warning: could not unmount $1"
}

# Processes whose root directory lies in this suite's run directory.
chroot_pids() {
    local p r
    for p in /proc/[0-9]*; do
        r=$(readlink "$p/root" 2>/dev/null) || continue
        if [[ $r == "$ROOT" || $r == "$ROOT"/* ]]; then echo "${p#/proc/}"; fi
    done
    return 0
}

stop_chroot_processes() {
    local pids i
    pids=$(chroot_pids)
    [[ -z $pids ]] && return 0
    log "stopping processes left in the root: ${pids//$'\n'/ }"
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for i in 1 2 3 4 5 6 7 8 9 10; do
        pids=$(chroot_pids)
        [[ -z $pids ]] && return 0
        sleep 0.5
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.2
}

clear_mounts() {
    local mp
    stop_chroot_processes
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do unmount_one "${MOUNTED[i]}"; done
    MOUNTED=()
    while IFS= read -r mp; do
        if [[ -n $mp ]]; then unmount_one "$mp"; fi
    done < <(mounts_under "$RUN"; mounts_under "$LOWER")
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    set +e
    clear_mounts
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

bind_into() {   # bind_into SRC DST [ro]
    local src=$1 dst=$2 mode=${3:-rw}
    mkdir -p "$dst"
    mount --bind "$src" "$dst"
    MOUNTED+=("$dst")
    if [[ $mode == ro ]]; then mount -o remount,bind,ro "$dst"; fi
}

# ------------------------------------------------------------- the root ---

create_root() {
    if ! command -v debootstrap >/dev/null; then
        log "installing debootstrap"
        { DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap \
            || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; }
        } >&2 9>&-
    fi
    rm -rf --one-file-system "$LOWER" "$LOWER.new"
    log "debootstrap --variant=minbase --include=python3 $SUITE ($MIRROR)"
    local t0=$SECONDS
    debootstrap --variant=minbase --components=main --include=python3 \
        "$SUITE" "$LOWER.new" "$MIRROR" >"$BASE/$SUITE/debootstrap.log" 2>&1 9>&- \
        || { clear_mounts; tail -n 20 "$BASE/$SUITE/debootstrap.log" >&2; die "debootstrap failed"; }
    # Package scripts must not start services (redis-server) in the root.
    printf '#!/bin/sh\nexit 101\n' >"$LOWER.new/usr/sbin/policy-rc.d"
    chmod 755 "$LOWER.new/usr/sbin/policy-rc.d"
    rm -rf "$LOWER.new/var/cache/apt/archives/"*.deb
    mv "$LOWER.new" "$LOWER"
    log "root made in $((SECONDS - t0))s"
}

clear_mounts
if [[ ${VORN_STOCK_REBUILD:-0} == 1 ]]; then rm -rf --one-file-system "$LOWER"; fi
[[ -x $LOWER/usr/bin/python3 ]] || create_root

rm -rf --one-file-system "$RUN"
mkdir -p "$RUN/upper" "$RUN/work" "$ROOT" "$CACHE/apt/partial" "$CACHE/pip"
mount -t overlay "vorn-stock-$SUITE" -o "lowerdir=$LOWER,upperdir=$RUN/upper,workdir=$RUN/work" "$ROOT"
MOUNTED+=("$ROOT")
bind_into /proc "$ROOT/proc"
bind_into /sys "$ROOT/sys" ro
bind_into /dev "$ROOT/dev"
bind_into /dev/pts "$ROOT/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm"
MOUNTED+=("$ROOT/dev/shm")
bind_into "$CACHE/apt" "$ROOT/var/cache/apt/archives"
bind_into "$CACHE/pip" "$ROOT/root/.cache/pip"
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp -L /etc/hosts "$ROOT/etc/hosts"

# HTTPS from this machine is signed by a CA that only the host trusts.
CA=${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}
CA_INSIDE=/usr/local/share/vorn-ci/ca.crt
if [[ -f $CA ]]; then
    mkdir -p "$ROOT$(dirname "$CA_INSIDE")"
    cp -L "$CA" "$ROOT$CA_INSIDE"
fi

# The project, as a fresh clone has it, plus extra paths asked for.
mkdir -p "$ROOT$BUILD_DIR"
(
    cd "$PROJECT"
    {
        git ls-files -z -co --exclude-standard
        # shellcheck disable=SC2086
        for p in ${VORN_STOCK_COPY:-}; do
            if [[ -e $p ]]; then find "$p" -print0; fi
        done
    } | while IFS= read -r -d '' f; do
        if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi
    done | tar --null --no-recursion -T - -cf -
) | tar -xf - -C "$ROOT$BUILD_DIR"
log "copied $(find "$ROOT$BUILD_DIR" -type f | wc -l) project files to $BUILD_DIR"

ENVV=(HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
if [[ -f $ROOT$CA_INSIDE ]]; then ENVV+=(PIP_CERT="$CA_INSIDE"); fi
for v in CI PIP_DEFAULT_TIMEOUT PIP_DISABLE_PIP_VERSION_CHECK PYTHONUNBUFFERED \
         MAKEFLAGS CMAKE_BUILD_PARALLEL_LEVEL ${VORN_STOCK_PASSENV:-}; do
    if [[ -n ${!v+x} ]]; then ENVV+=("$v=${!v}"); fi
done

log "Debian $(cat "$ROOT/etc/debian_version"), $(chroot "$ROOT" python3 -V 2>&1); running in $BUILD_DIR: ${*:-true}"
rc=0
chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" bash -c 'cd "$0" && exec "$@"' "$BUILD_DIR" "${@:-true}" 9>&- || rc=$?
log "command exited with $rc"
exit "$rc"

# Helpers for running the project in a Debian chroot, sourced by
# ci/debian13.sh and ci/stock-root.sh (not run on its own).
#
# The sourcing script sets, before calling them:
#   LOG_TAG   prefix of its log lines (e.g. "debian13")
#   ROOT      the chroot directory
# and gets MOUNTED, the mount points set up by this run in mount order,
# which unmount_all takes down again.

log() { printf '[%s] %s\n' "$LOG_TAG" "$*" >&2; }
die() { log "error: $*"; exit 1; }

MOUNTED=()

# Checks that this runs as root and sets PROJECT, the git work tree of the
# CI scripts.
check_host() {
    local dir
    [[ $(id -u) == 0 ]] || die "must run as root (debootstrap, chroot and mount need it)"
    dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    PROJECT=$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null) \
        || die "$dir is not inside a git work tree"
}

# take_lock FILE -- one run at a time per root: runs share the root and its
# mount points. Commands started from here get `9>&-` so that nothing left
# running inside the chroot keeps holding the lock.
take_lock() {
    mkdir -p "$(dirname "$1")"
    exec 9>"$1"
    if ! flock -n 9; then
        log "waiting for another run using ${1%.lock} to finish"
        flock 9
    fi
}

# mounts_under DIR -- mount points at or below DIR, deepest first (from this
# mount namespace).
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

# Processes whose root directory is the chroot: started by this run (or by a
# killed earlier run of it, since runs are serialised by the lock).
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
    log "stopping processes left in the chroot: ${pids//$'\n'/ }"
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

# unmount_all DIR... -- ends the processes left in the chroot, then takes
# down what this run mounted and anything else still mounted below the DIRs
# (mounted by the command, or left by a run killed with SIGKILL).
unmount_all() {
    local i mp dir
    stop_chroot_processes
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do unmount_one "${MOUNTED[i]}"; done
    MOUNTED=()
    for dir in "$@"; do
        while IFS= read -r mp; do
            if [[ -n $mp ]]; then unmount_one "$mp"; fi
        done < <(mounts_under "$dir")
    done
}

# on_exit_unmount DIR... -- on exit, failure or interrupt, unmount_all DIR...
# and warn about anything still mounted below them.
on_exit_unmount() {
    EXIT_DIRS=("$@")
    trap exit_unmount EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

exit_unmount() {
    local rc=$? dir
    trap - EXIT INT TERM HUP
    set +e
    unmount_all "${EXIT_DIRS[@]}"
    for dir in "${EXIT_DIRS[@]}"; do
        if [[ -n $(mounts_under "$dir") ]]; then
            log "warning: still mounted below $dir:"; mounts_under "$dir" >&2
        fi
    done
    exit "$rc"
}

# bind_into SRC DST [ro] -- bind-mount host path SRC (a directory or a file)
# at DST.
bind_into() {
    local src=$1 dst=$2 mode=${3:-rw}
    if [[ -d $src ]]; then
        mkdir -p "$dst"
    else
        mkdir -p "$(dirname "$dst")"
        [[ -e $dst ]] || : >"$dst"
    fi
    mount --bind "$src" "$dst"
    MOUNTED+=("$dst")
    if [[ $mode == ro ]]; then mount -o remount,bind,ro "$dst"; fi
}

# /proc, /sys (read-only), /dev and /dev/pts of the host, a private
# /dev/shm, and the host's resolver and hosts files.
mount_system() {
    bind_into /proc "$ROOT/proc"
    bind_into /sys "$ROOT/sys" ro
    bind_into /dev "$ROOT/dev"
    bind_into /dev/pts "$ROOT/dev/pts"
    mkdir -p "$ROOT/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm"
    MOUNTED+=("$ROOT/dev/shm")
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
    cp -L /etc/hosts "$ROOT/etc/hosts"
}

need_debootstrap() {
    command -v debootstrap >/dev/null && return 0
    log "installing debootstrap"
    # apt-get update does not wait for apt's lists lock: another step's
    # apt run may hold it for a while.
    local tries=0
    {
        until DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q debootstrap \
            || { apt-get -o DPkg::Lock::Timeout=900 update -q \
                 && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q debootstrap; }
        do
            (( ++tries <= 180 )) || die "cannot install debootstrap"
            sleep 5
        done
    } >&2 9>&-
}

# no_services DIR -- package scripts must not start services (redis-server)
# in the root at DIR.
no_services() {
    printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
    chmod 755 "$1/usr/sbin/policy-rc.d"
}

# copy_project DST [PATH...] -- the project's files as a fresh clone of the
# work tree holds them (git ls-files -co --exclude-standard; tracked files
# deleted in the work tree are skipped), plus the PATHs given, into DST.
copy_project() {
    local dst=$1 p
    shift
    rm -rf --one-file-system "$dst"
    mkdir -p "$dst"
    (
        cd "$PROJECT"
        {
            git ls-files -z -co --exclude-standard
            for p in "$@"; do
                if [[ -e $p ]]; then find "$p" -print0; fi
            done
        } | while IFS= read -r -d '' f; do
            if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi
        done | tar --null --no-recursion -T - -cf -
    ) | tar -xf - -C "$dst"
    log "copied $(find "$dst" -type f | wc -l) project files to ${dst#"$ROOT"}"
}

# run_inside DIR COMMAND... -- COMMAND in DIR inside the chroot, with the
# environment ENVV only; exits the script with its status.
run_inside() {
    local dir=$1 rc=0
    shift
    log "running in $dir: $*"
    chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" bash -c 'cd "$0" && exec "$@"' "$dir" "$@" 9>&- || rc=$?
    log "command exited with $rc"
    exit "$rc"
}

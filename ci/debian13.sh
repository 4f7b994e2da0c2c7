#!/usr/bin/env bash
# Build and test the project inside a Debian 13 ("trixie") chroot.
#
# Usage: bash ci/debian13.sh [COMMAND...]
#
# The first run creates a minimal trixie root with debootstrap (about a
# minute: ~150 MB of packages); later runs reuse it (~1.5 s). Every run:
#   - bind-mounts /proc, /sys, /dev, /dev/pts (plus a private /dev/shm) into it,
#   - lays the host CPython 3.11 over the same path inside, on a throwaway
#     overlay so installs into it never touch the host copy or persist,
#   - makes pip work like it does outside: PIP_* variables, pip config files
#     and the local wheel/index directories they name (read-only binds),
#   - copies the project's files (git ls-files -co --exclude-standard) to a
#     fresh /build/vorn inside, prints the hiredis/spdlog/fmt versions there,
#   - runs COMMAND in /build/vorn (default: none, only the version report)
#     and exits with its status.
# Everything mounted is unmounted on exit, failure or interrupt; leftovers of
# a run killed with SIGKILL are unmounted at the start of the next run.
#
# Environment:
#   VORN_TRIXIE_ROOT      chroot directory (default /var/tmp/vorn-trixie)
#   VORN_TRIXIE_MIRROR    Debian mirror (default http://deb.debian.org/debian)
#   VORN_TRIXIE_PACKAGES  extra trixie packages to install (space separated)
#   VORN_TRIXIE_PASSENV   extra variable names to pass into the chroot
#   VORN_PYTHON_PREFIX    CPython prefix to expose (default: the prefix of the host's
#                         CPython 3.11, $VORN_PYTHON or python3.11 on PATH)
#   VORN_TRIXIE_REBUILD=1 throw the chroot away and create it again
set -euo pipefail

ROOT=${VORN_TRIXIE_ROOT:-/var/tmp/vorn-trixie}
ROOT=${ROOT%/}
MIRROR=${VORN_TRIXIE_MIRROR:-http://deb.debian.org/debian}
SUITE=trixie
LOG_TAG=debian13
# shellcheck source=ci/chroot.sh
. "$(dirname "${BASH_SOURCE[0]}")/chroot.sh"

if [[ -z ${VORN_PYTHON_PREFIX:-} ]]; then
    VORN_PYTHON_PREFIX=$("${VORN_PYTHON:-python3.11}" -c 'import sys; print(sys.base_prefix)' 2>/dev/null) \
        || die "no CPython 3.11 found (set VORN_PYTHON or VORN_PYTHON_PREFIX)"
fi
PY_PREFIX=${VORN_PYTHON_PREFIX%/}
MARKER="$ROOT/.vorn-trixie-ready"
STATE="$ROOT/var/lib/vorn-ci"     # overlay scratch space, wiped every run
BUILD_DIR=/build/vorn             # project copy, path inside the chroot

# Toolchain and libraries the project builds against, tools its tests use,
# and the shared libraries the host CPython's extension modules link to
# (ssl/hashlib, zlib, ctypes, bz2, lzma, sqlite3, pyexpat, readline, uuid,
# nis); tkinter is left out.
PACKAGES=(
    build-essential cmake pkg-config git ca-certificates procps
    libhiredis-dev libspdlog-dev libfmt-dev redis-server
    libssl3t64 zlib1g libffi8 libbz2-1.0 liblzma5 libsqlite3-0 libexpat1
    libreadline8t64 libncursesw6 libtinfo6 libuuid1 libcrypt1 libnsl2
)
# shellcheck disable=SC2206
if [[ -n ${VORN_TRIXIE_PACKAGES:-} ]]; then PACKAGES+=(${VORN_TRIXIE_PACKAGES}); fi

check_host
[[ -x $PY_PREFIX/bin/python3.11 ]] || die "no CPython 3.11 at $PY_PREFIX"
take_lock "$ROOT.lock"

on_exit_unmount "$ROOT"

# A previous run killed with SIGKILL may have left processes and mounts.
clear_leftovers() {
    unmount_all "$ROOT"
    [[ -z $(mounts_under "$ROOT") ]] || die "cannot clear mounts below $ROOT"
}

# ------------------------------------------------------------- the root ---

write_marker() {
    printf '%s\n' "${PACKAGES[@]}" | sort -u >"$MARKER"
}

missing_packages() {
    # Packages asked for that the last successful provisioning did not cover.
    [[ -f $MARKER ]] || { printf '%s\n' "${PACKAGES[@]}"; return; }
    printf '%s\n' "${PACKAGES[@]}" | sort -u | comm -23 - "$MARKER"
}

create_root() {
    need_debootstrap
    if [[ -e $ROOT ]]; then
        log "removing incomplete root $ROOT"
        rm -rf --one-file-system "$ROOT"
    fi
    local include
    include=$(IFS=,; echo "${PACKAGES[*]}")
    log "debootstrap $SUITE into $ROOT (minbase + $include)"
    local t0=$SECONDS
    debootstrap --variant=minbase --components=main --include="$include" \
        "$SUITE" "$ROOT" "$MIRROR" >&2 9>&- \
        || { clear_leftovers; die "debootstrap failed (log: $ROOT/debootstrap/debootstrap.log)"; }
    # Keep later package installs small.
    printf 'APT::Install-Recommends "0";\nAPT::Install-Suggests "0";\n' \
        >"$ROOT/etc/apt/apt.conf.d/90vorn-ci"
    no_services "$ROOT"
    log "debootstrap took $((SECONDS - t0))s"
}

# apt-get inside the chroot (needs the system mounts).
chroot_apt() {
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 apt-get -q "$@" >&2 9>&-
}

# --------------------------------------------------------------- python ---

mount_python() {
    local dst="$ROOT$PY_PREFIX"
    mkdir -p "$dst" "$STATE"
    rm -rf --one-file-system "$STATE/py-upper" "$STATE/py-work"
    mkdir -p "$STATE/py-upper" "$STATE/py-work"
    if mount -t overlay vorn-python \
        -o "lowerdir=$PY_PREFIX,upperdir=$STATE/py-upper,workdir=$STATE/py-work" "$dst" 2>/dev/null; then
        MOUNTED+=("$dst")
    else
        # No overlayfs: use a private copy, refreshed when it is missing.
        log "overlayfs unavailable; using a copy of $PY_PREFIX inside the chroot"
        if [[ ! -x $dst/bin/python3.11 ]]; then
            rm -rf --one-file-system "$dst"
            mkdir -p "$(dirname "$dst")"
            cp -a "$PY_PREFIX" "$dst"
        fi
    fi
}

check_python() {
    local missing
    missing=$(chroot "$ROOT" /usr/bin/env -i PATH=/usr/bin:/bin sh -c \
        "for f in '$PY_PREFIX'/bin/python3.11 '$PY_PREFIX'/lib/libpython3*.so* \
                  '$PY_PREFIX'/lib/python3.11/lib-dynload/*.so; do
             [ -e \"\$f\" ] && ldd \"\$f\" 2>/dev/null | grep 'not found'
         done" 9>&- | awk '{print $1}' | sort -u | tr '\n' ' ') || true
    if [[ -n $missing ]]; then
        log "note: libraries missing for some CPython modules in trixie: $missing"
    fi
    chroot "$ROOT" /usr/bin/env -i PATH="$PY_PREFIX/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "$PY_PREFIX/bin/python3.11" -c \
        'import ssl, zlib, ctypes, hashlib, bz2, lzma, pyexpat, sqlite3, uuid, venv, ensurepip' 9>&- \
        || die "host CPython cannot import its core modules inside trixie (missing: $missing)"
}

# ------------------------------------------------------------------ pip ---

# Host paths the pip configuration refers to: config files, the directories
# and files named in PIP_* values and in those files (find-links, file://
# indexes, constraints, certificates).
pip_paths() {
    local f v tok
    local -a files=(/etc/pip.conf "$HOME/.pip/pip.conf" "$HOME/.config/pip/pip.conf")
    [[ -n ${PIP_CONFIG_FILE:-} ]] && files+=("$PIP_CONFIG_FILE")
    local IFS_save=$IFS
    IFS=: read -r -a xdg <<<"${XDG_CONFIG_DIRS:-/etc/xdg}"
    IFS=$IFS_save
    for d in "${xdg[@]}"; do files+=("$d/pip/pip.conf"); done
    printf '%s\n' /etc/xdg/pip /opt/wheels /opt/pypi /opt/pypi-more
    for f in "${files[@]}"; do if [[ -f $f ]]; then echo "$f"; fi; done
    {
        for v in $(compgen -v PIP_ || true); do printf '%s\n' "${!v}"; done
        for v in SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE; do
            if [[ -n ${!v:-} ]]; then printf '%s\n' "${!v}"; fi
        done
        for f in "${files[@]}"; do
            if [[ -f $f ]]; then sed -n 's/^[^#;]*=//p' "$f"; fi
        done
    } | tr ', ' '\n\n' | while IFS= read -r tok; do
        tok=${tok#file://}
        if [[ $tok == /* ]]; then echo "$tok"; fi
    done
}

mount_pip_config() {
    local p done_paths="" top
    while IFS= read -r p; do
        [[ -e $p ]] || continue
        p=$(realpath -s "$p")
        # Skip paths already covered by a directory bound earlier.
        top=$p
        while [[ $top != / ]]; do
            [[ $done_paths == *$'\n'"$top"$'\n'* ]] && continue 2
            top=$(dirname "$top")
        done
        case $p in /|/proc*|/sys*|/dev*|/usr|/etc|/opt|/root|/var|/tmp) continue ;; esac
        bind_into "$p" "$ROOT$p" ro
        done_paths+=$'\n'"$p"$'\n'
    done < <(pip_paths | awk 'length { print length($0) "\t" $0 }' | sort -n | cut -f2- | awk '!seen[$0]++')
}

# ----------------------------------------------------------------- main ---

clear_leftovers

if [[ ${VORN_TRIXIE_REBUILD:-0} == 1 && -e $ROOT ]]; then
    log "VORN_TRIXIE_REBUILD=1: recreating $ROOT"
    rm -f "$MARKER"
fi
if [[ ! -f $MARKER ]]; then
    t_create=$SECONDS
    create_root
fi

mount_system

mapfile -t missing < <(missing_packages)
if ((${#missing[@]})); then
    if [[ -f $MARKER ]]; then
        log "installing packages added since the root was made: ${missing[*]}"
        chroot_apt update
        chroot_apt install -y "${missing[@]}"
    fi
fi

mount_python
check_python
if [[ ! -f $MARKER || -n $(missing_packages) ]]; then
    write_marker
fi
if [[ -n ${t_create:-} ]]; then
    log "root ready in $((SECONDS - t_create))s"
fi

mount_pip_config
copy_project "$ROOT$BUILD_DIR"

# Environment inside: a clean one, plus pip's settings and a few build knobs.
ENVV=(
    HOME=/root LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM="${TERM:-dumb}"
    PATH="$PY_PREFIX/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    VORN_DEBIAN_RELEASE=13
)
for v in $(compgen -v PIP_ || true) CI SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE \
         PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE PYTHONHASHSEED \
         MAKEFLAGS CMAKE_BUILD_PARALLEL_LEVEL CMAKE_GENERATOR ${VORN_TRIXIE_PASSENV:-}; do
    if [[ -n ${!v+x} ]]; then ENVV+=("$v=${!v}"); fi
done

# Version report, printed at the start of every run.
chroot "$ROOT" /usr/bin/env -i "${ENVV[@]}" bash -c '
    hdr() { [ -f "$1" ] && sed -n "s/^#define $2 *\([0-9]*\).*/\1/p" "$1" | head -n1; }
    h=/usr/include/hiredis/hiredis.h
    echo "== Debian $(cat /etc/debian_version) ($(uname -m)) in '"$ROOT"'"
    echo "hiredis $(hdr $h HIREDIS_MAJOR).$(hdr $h HIREDIS_MINOR).$(hdr $h HIREDIS_PATCH)"
    s=/usr/include/spdlog/version.h
    echo "spdlog  $(hdr $s SPDLOG_VER_MAJOR).$(hdr $s SPDLOG_VER_MINOR).$(hdr $s SPDLOG_VER_PATCH)"
    for f in /usr/include/fmt/base.h /usr/include/fmt/core.h; do
        v=$(hdr $f FMT_VERSION); [ -n "$v" ] && break
    done
    echo "fmt     $((v / 10000)).$((v / 100 % 100)).$((v % 100))"
    dpkg-query -W -f="  \${Package} \${Version}\n" \
        libhiredis-dev libspdlog-dev libfmt-dev redis-server cmake g++ 2>/dev/null
    echo "python  $(python3.11 -V 2>&1) at $(command -v python3.11)"
' 9>&-

if (($# == 0)); then set -- true; fi
run_inside "$BUILD_DIR" "$@"

#!/usr/bin/env bash
# A free-threaded CPython 3.13 (built with --disable-gil) for the tests, the
# stress test and the benchmark of vorn without the interpreter lock. No
# Debian suite packages such an interpreter, so it is built from the upstream
# tarball that Debian 13's python3.13 source package carries (Debian's own
# patched tree gives venvs without pip and without their site-packages).
# The source comes through a private apt configuration (a deb-src line for
# trixie) that leaves the system's apt sources alone.
#
# Usage: bash ci/python-ft.sh   -> prints the interpreter's path
# The install is kept in /var/tmp/vorn-python-ft/<version>t and reused (the
# build takes about 10 minutes on 2 cores; then a second).
#
# Environment:
#   VORN_FT_CACHE   where installs are kept (default /var/tmp/vorn-python-ft)
#   VORN_FT_SOURCE  the source package (default python3.13/trixie)
set -euo pipefail

CACHE=${VORN_FT_CACHE:-/var/tmp/vorn-python-ft}
SOURCE=${VORN_FT_SOURCE:-python3.13/trixie}
PKG=${SOURCE%%/*}
SUITE=${SOURCE#*/}
SERIES=${PKG#python}     # 3.13

log() { printf '[python-ft] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

APT_DIR=$CACHE/apt
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/src"
echo "deb-src http://deb.debian.org/debian $SUITE main" >"$APT_DIR/sources.list"
APT=(apt-get -q -o Dir::Etc::sourcelist="$APT_DIR/sources.list" -o Dir::Etc::sourceparts=-
     -o Dir::State::lists="$APT_DIR/lists" -o APT::Get::List-Cleanup=0)

# The upstream version the source package carries names the install.
orig=$(ls "$APT_DIR/src/${PKG}"_*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -z $orig ]]; then
    log "fetching the $SOURCE source package (private apt configuration in $APT_DIR)"
    "${APT[@]}" update >&2
    (cd "$APT_DIR/src" && "${APT[@]}" source --download-only "$SOURCE" >&2)
    orig=$(ls "$APT_DIR/src/${PKG}"_*.orig.tar.xz | sort -V | tail -n 1)
fi
version=$(basename "$orig" .orig.tar.xz)
version=${version#"${PKG}"_}
PREFIX=$CACHE/${version}t
PY=$PREFIX/bin/python${SERIES}t

if [[ -x $PY ]] && "$PY" -c 'import sys, ssl, venv, ensurepip; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
    echo "$PY"
    exit 0
fi

# CPython's build needs these for ssl, hashlib, zlib, ctypes, bz2, lzma,
# sqlite3, readline and uuid.
DEBS=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
      libsqlite3-dev libreadline-dev uuid-dev xz-utils)
missing=()
for d in "${DEBS[@]}"; do
    dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" || missing+=("$d")
done
if ((${#missing[@]})); then
    log "installing the build's Debian packages: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q \
        --no-install-recommends "${missing[@]}" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-python-ft.XXXXXX")
trap 'rm -rf "$work"' EXIT
log "building CPython $version with --disable-gil from $(basename "$orig") into $PREFIX"
t0=$SECONDS
tar -xJf "$orig" -C "$work"
src=$(echo "$work"/Python-*)
rm -rf "$PREFIX"
(
    cd "$src"
    ./configure -q --prefix="$PREFIX" --disable-gil --with-ensurepip=install \
        LDFLAGS="-Wl,-rpath,$PREFIX/lib" >"$work/configure.log" 2>&1 \
        || { tail -n 30 "$work/configure.log" >&2; exit 1; }
    nice -n 5 make -s -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
    make -s install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
) || die "the build failed"
"$PY" -c 'import sys, ssl, venv, ensurepip; sys.exit(sys._is_gil_enabled())' \
    || die "$PY does not run without the GIL or lacks ssl/venv"
log "built in $((SECONDS - t0))s: $("$PY" -VV)"
echo "$PY"

#!/usr/bin/env bash
# The native dependencies of the manylinux wheel, built for an old glibc:
#   bash ci/wheel-deps.sh PYTHON   prints the prefix that holds them
# PYTHON is an interpreter with the ziglang package (./dev wheel's venv).
#
# Everything is compiled by zig's clang for x86_64-linux-gnu.2.17 (glibc
# 2.17, manylinux2014) into static, position-independent archives:
#   - OpenSSL: Debian 12's source package (apt-get source, from an apt
#     list of this script's own, so the system's apt configuration is left
#     alone; apt checks it against the archive's signed index), with
#     Debian's patches; libraries only, no shared objects, engines or
#     loadable modules. OPENSSLDIR is /etc/ssl, as on Debian.
#   - hiredis with its TLS part: the C sources that PyPI's hiredis sdist
#     carries (the real hiredis, vendored there), checked by hash.
# plus spdlog's and fmt's headers (from this system's -dev packages), zig
# wrappers (bin/cc, bin/c++), and the license texts in licenses/. The result is kept in
# /var/tmp/vorn-wheel-deps/<what went into it>/ (VORN_WHEEL_DEPS to move it)
# and reused while the inputs stay the same.
set -euo pipefail

PY=${1:?usage: bash ci/wheel-deps.sh PYTHON}
TARGET=x86_64-linux-gnu.2.17
HIREDIS_SDIST=hiredis==3.5.0
HIREDIS_SHA256=c227592cc56b7df247abe4755c26723965be68972be2149fa441ac33d82131ba
OPENSSL_SUITE=bookworm
ZIG_VERSION=$("$PY" -m ziglang version)
TOP=${VORN_WHEEL_DEPS:-/var/tmp/vorn-wheel-deps}
JOBS=${VORN_JOBS:-2}

say() { printf 'wheel-deps: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# apt-get or apt-cache with a private source list of Debian's source archive.
APT_DIR=$TOP/apt
apt_src() {
  local tool=$1
  shift
  mkdir -p "$APT_DIR/lists/partial"
  printf 'deb-src http://deb.debian.org/debian %s main\n' "$OPENSSL_SUITE" >"$APT_DIR/sources.list"
  "$tool" -q -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts=- \
    -o Dir::State::Lists="$APT_DIR/lists" -o APT::Sandbox::User=root "$@"
}

mkdir -p "$TOP"
exec 8>"$TOP/.lock"
flock 8

# The OpenSSL version apt offers today: a security update makes a new prefix.
apt_src apt-get update >/dev/null || die "apt-get update of Debian's $OPENSSL_SUITE sources failed"
OPENSSL_DEB=$(apt_src apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$OPENSSL_DEB" ] || die "no openssl source package in Debian's $OPENSSL_SUITE"
# OpenSSL, the long build, has a directory of its own; the prefix the wheel
# is built from gets a copy of it (HIREDIS_BUILD counts changes to how
# hiredis is built).
HIREDIS_BUILD=2
OSSL_PREFIX=$TOP/openssl$OPENSSL_DEB-zig$ZIG_VERSION-$TARGET
OSSL_PREFIX=${OSSL_PREFIX//[=~]/_}
PREFIX=$TOP/zig$ZIG_VERSION-$TARGET-openssl$OPENSSL_DEB-$HIREDIS_SDIST-$HIREDIS_BUILD
PREFIX=${PREFIX//[=~]/_}
# zig as the C and C++ compiler for the target glibc, run by this caller's
# interpreter: written anew each time, as the one that built a cached
# prefix may be gone (another checkout's virtual environment).
zig_wrappers() {
  local tool
  mkdir -p "$PREFIX/bin"
  for tool in cc c++; do
    printf '#!/bin/sh\nexec %q -m ziglang %s -target %s "$@"\n' "$PY" "$tool" "$TARGET" >"$PREFIX/bin/$tool"
    chmod +x "$PREFIX/bin/$tool"
  done
}
if [ -f "$PREFIX/.done" ]; then
  zig_wrappers
  echo "$PREFIX"
  exit 0
fi
rm -rf "$PREFIX"
mkdir -p "$PREFIX/licenses" "$PREFIX/lib" "$PREFIX/include/hiredis"
WORK=$(mktemp -d "$TOP/build.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
zig_wrappers
CC=$PREFIX/bin/cc

if [ ! -f "$OSSL_PREFIX/.done" ]; then
rm -rf "$OSSL_PREFIX"
mkdir -p "$OSSL_PREFIX/licenses"

say "OpenSSL $OPENSSL_DEB: Debian's source package"
command -v dpkg-source >/dev/null || die "dpkg-source is missing (Debian package dpkg-dev)"
(cd "$WORK" && apt_src apt-get source "openssl=$OPENSSL_DEB" >"$WORK/openssl-source.log" 2>&1) \
  || { tail -n 20 "$WORK/openssl-source.log" >&2; die "apt-get source openssl failed"; }
OSSL_SRC=$(find "$WORK" -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$OSSL_SRC" ] || die "apt-get source left no openssl directory"
say "building OpenSSL with zig cc for $TARGET (static, a few minutes)"
(
  cd "$OSSL_SRC" &&
  ./Configure linux-x86_64 no-shared no-module no-engine no-dso no-tests no-ui-console \
    -fPIC --prefix="$OSSL_PREFIX" --libdir=lib --openssldir=/etc/ssl \
    CC="$CC" AR=ar RANLIB=ranlib &&
  make -j"$JOBS" build_libs &&
  make install_dev
) >"$WORK/openssl-build.log" 2>&1 || { tail -n 30 "$WORK/openssl-build.log" >&2; die "building OpenSSL failed"; }
cp "$OSSL_SRC/LICENSE.txt" "$OSSL_PREFIX/licenses/openssl.LICENSE.txt"
cp "$OSSL_SRC/debian/copyright" "$OSSL_PREFIX/licenses/openssl.copyright"
echo "$OPENSSL_DEB" >"$OSSL_PREFIX/licenses/openssl.version"
touch "$OSSL_PREFIX/.done"
fi
cp -r "$OSSL_PREFIX/include/openssl" "$PREFIX/include/"
cp "$OSSL_PREFIX"/lib/libssl.a "$OSSL_PREFIX"/lib/libcrypto.a "$PREFIX/lib/"
cp "$OSSL_PREFIX"/licenses/* "$PREFIX/licenses/"

say "hiredis from PyPI's $HIREDIS_SDIST source distribution"
"$PY" -m pip download -q --no-deps --no-binary :all: -d "$WORK/dl" "$HIREDIS_SDIST" \
  >"$WORK/hiredis-dl.log" 2>&1 || { tail -n 20 "$WORK/hiredis-dl.log" >&2; die "pip download $HIREDIS_SDIST failed"; }
SDIST=$(ls "$WORK"/dl/hiredis-*.tar.gz)
echo "$HIREDIS_SHA256  $SDIST" | sha256sum -c --quiet - || die "$SDIST does not have the expected SHA-256"
tar -xzf "$SDIST" -C "$WORK"
HR=$(ls -d "$WORK"/hiredis-*/vendor/hiredis)
HR_VERSION=$(awk '/define HIREDIS_(MAJOR|MINOR|PATCH)/ {v = v (v ? "." : "") $3} END {print v}' "$HR/hiredis.h")
say "building hiredis $HR_VERSION with its TLS part"
(
  cd "$HR" || exit 1
  for f in alloc async dict hiredis net read sds sockcompat ssl; do
    "$CC" -O2 -fPIC -I"$PREFIX/include" -c "$f.c" -o "$WORK/$f.o" || exit 1
  done
  ar rcs "$PREFIX/lib/libhiredis.a" "$WORK"/{alloc,async,dict,hiredis,net,read,sds,sockcompat}.o &&
  ar rcs "$PREFIX/lib/libhiredis_ssl.a" "$WORK/ssl.o" &&
  cp ./*.h "$PREFIX/include/hiredis/"
) >"$WORK/hiredis-build.log" 2>&1 || { tail -n 30 "$WORK/hiredis-build.log" >&2; die "building hiredis failed"; }
cp "$HR/COPYING" "$PREFIX/licenses/hiredis.COPYING"

# spdlog and fmt, header-only, from this system's Debian packages (zig's
# clang must not see the rest of /usr/include, which is another glibc's).
for pkg in spdlog fmt; do
  [ -d "/usr/include/$pkg" ] || die "no /usr/include/$pkg (Debian package lib$pkg-dev)"
  cp -r "/usr/include/$pkg" "$PREFIX/include/"
  cp "/usr/share/doc/lib$pkg-dev/copyright" "$PREFIX/licenses/$pkg.copyright"
done

touch "$PREFIX/.done"
say "ready: $PREFIX"
echo "$PREFIX"

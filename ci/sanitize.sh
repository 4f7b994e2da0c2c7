#!/usr/bin/env bash
# Builds _vorn_core with AddressSanitizer + UndefinedBehaviorSanitizer into a
# virtualenv of its own and runs the whole test suite under them, then a short
# leak check restricted to the module's own allocations.
#
# Usage: ci/sanitize.sh [PYTEST ARGS...]     (default: tests)
# Environment:
#   VORN_ASAN_VENV   virtualenv to build into (default .venv-asan)
#   VORN_LSAN=0      skip the leak pass
#   VORN_ASAN_REUSE=1  keep the sanitized build already in the virtualenv
#
# Fails (non-zero) when the build or a test fails, or when any process of the
# run wrote a sanitizer report, even one whose exit status was swallowed (a
# child process, a fork). Reports go to files, which are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=${VORN_ASAN_VENV:-.venv-asan}
started=$SECONDS

# System packages, test requirements and a plain build come from ./dev; the
# sanitized build then replaces the plain one.
if [ "${VORN_ASAN_REUSE:-0}" != 1 ] || [ ! -x "$VENV/bin/python" ]; then
    VORN_VENV=$VENV ./dev setup
    # Optimised but with debug info and unstripped, so reports name our frames.
    # The portable SHA-256 is built here so the suite covers it too; the plain
    # build takes the SHA-extension code on processors that have it.
    "$VENV/bin/python" -m pip install -q --force-reinstall --no-deps . -Ccmake.define.VORN_SANITIZE=ON \
        -Ccmake.define.VORN_PORTABLE_SHA256=ON \
        -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false
fi
PY=$ROOT/$VENV/bin/python

ASAN_RT=$(readlink -f "$(gcc -print-file-name=libasan.so)")
[ -f "$ASAN_RT" ] || { echo "sanitize: no libasan runtime ($ASAN_RT)" >&2; exit 1; }
# The interpreter does not link the C++ runtime: preloaded after ASan, it is
# there when ASan resolves its __cxa_throw interceptor, which otherwise fails
# a CHECK at the module's first throw.
CXX_RT=$(readlink -f "$(g++ -print-file-name=libstdc++.so.6)")
[ -f "$CXX_RT" ] || { echo "sanitize: no libstdc++ ($CXX_RT)" >&2; exit 1; }
PRELOAD="$ASAN_RT $CXX_RT"
# The module must really carry the instrumentation, or the run proves nothing.
MODULE=$("$PY" -c 'import importlib.util as u; print(u.find_spec("_vorn_core").origin)')
LIBS=$(ldd "$MODULE")
grep -q libasan <<<"$LIBS" || { echo "sanitize: $MODULE is not built with ASan" >&2; exit 1; }
grep -q libubsan <<<"$LIBS" || { echo "sanitize: $MODULE is not built with UBSan" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorn-sanitize.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
REPORTS=$WORK/reports
mkdir -p "$REPORTS"

# Programs the tests start that are not ours (the Redis server, the C
# compiler) run without the sanitizer runtime: it would only slow them down
# and judge code this project does not own.
mkdir -p "$WORK/bin"
for tool in redis-server redis-cli cc gcc; do
    real=$(command -v "$tool" || true)
    [ -n "$real" ] || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %q "$@"\n' "$real" >"$WORK/bin/$tool"
    chmod +x "$WORK/bin/$tool"
done

# CPython frees little at exit, so leak detection is off for the test run;
# the leak pass below looks at the module's own allocations only.
export PATH=$WORK/bin:$PATH
# ci/asan.supp: reports from code that is not ours and not instrumented.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:suppressions=$ROOT/ci/asan.supp:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export PYTHONFAULTHANDLER=1

# Every file the runtimes wrote is a report (errors, failed CHECKs, ...).
found_reports() {
    find "$REPORTS" -type f -size +0 | sort
}

show_reports() {
    local f
    for f in "$@"; do
        echo "----- $f" >&2
        cat "$f" >&2
    done
}

status=0
echo "sanitize: running the test suite under ASan+UBSan (LD_PRELOAD=$PRELOAD)"
# PYTHONMALLOC=malloc: Python objects come from ASan's heap too, so an
# overrun from the module into one of them is caught.
# No faulthandler watchdog: pytest starts a new watchdog thread for every
# test, and ASan's allocator in this GCC has no fork handlers, so a fake peer
# forked while that thread is still starting inherits a locked allocator and
# hangs. The outer time limit of the CI run still ends a real hang.
PYTHONMALLOC=malloc LD_PRELOAD=$PRELOAD "$PY" -m pytest -p no:cacheprovider -o faulthandler_timeout=0 \
    "${@:-tests}" 2>&1 | tee "$WORK/pytest.out" \
    || status=$?
bad=$(found_reports)
if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer)|AddressSanitizer: CHECK failed|runtime error:" \
        "$WORK/pytest.out"; then
    echo "sanitize: sanitizer output in the test run" >&2
    [ "$status" -ne 0 ] || status=1
fi
if [ -n "$bad" ]; then
    echo "sanitize: sanitizer reports from the test run:" >&2
    show_reports $bad
    [ "$status" -ne 0 ] || status=1
fi

if [ "$status" -eq 0 ] && [ "${VORN_LSAN:-1}" != 0 ]; then
    # Leaks: a short run of bench/leak_check.py with LeakSanitizer on. Only
    # leaks allocated under the module (a frame in _vorn_core) count; what
    # the interpreter keeps at exit is its own business.
    echo "sanitize: leak pass"
    rm -f "$REPORTS"/*
    lsan_status=0
    # Full unwinding, so every leaked block carries the frames that made it;
    # RSS is not judged here (ASan's quarantine holds freed memory back).
    LD_PRELOAD=$PRELOAD ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:log_path=$REPORTS/lsan" \
        LSAN_OPTIONS="exitcode=0:max_leaks=0" \
        "$PY" bench/leak_check.py --cycles 300 --checkpoint 100 --rss-tolerance-kb -1 || lsan_status=$?
    if [ "$lsan_status" -ne 0 ]; then
        echo "sanitize: the leak pass failed ($lsan_status)" >&2
        status=$lsan_status
    fi
    if ! "$PY" - "$REPORTS" <<'EOF'
import pathlib
import sys

# A leak report is blocks of "Direct/Indirect leak of N byte(s) ..." followed
# by "#k 0x... in func module" frames. Keep the blocks with a frame in the
# module, except pybind11's one-time registration of the module and its type.
ONE_TIME = ("pybind11_init__vorn_core", "PyInit__vorn_core", "pybind11_exec__vorn_core")
ours = []
other = 0
for path in sorted(pathlib.Path(sys.argv[1]).glob("lsan*")):
    text = path.read_text(errors="replace")
    if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
        print(text)
        sys.exit(1)
    for block in text.split("\n\n"):
        if "leak of" not in block:
            continue
        if "_vorn_core" in block and not any(name in block for name in ONE_TIME):
            ours.append(block)
        else:
            other += 1
print(f"sanitize: {len(ours)} leak(s) from the module, {other} elsewhere (ignored)")
for block in ours:
    print(block + "\n")
sys.exit(1 if ours else 0)
EOF
    then
        status=1
    fi
fi

echo "sanitize: finished in $((SECONDS - started))s with status $status"
exit "$status"

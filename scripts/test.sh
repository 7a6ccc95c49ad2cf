#!/bin/bash
# Builds the project twice and runs the tests:
#  1. Release build: every test (unit, integration, system, browser).
#  2. Debug build with AddressSanitizer and UndefinedBehaviorSanitizer: unit
#     and integration tests.
# PANEL_SKIP_SYSTEM=1 skips the real-systemd box tests (label "system"),
# PANEL_SKIP_SANITIZE=1 the second build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=${JOBS:-2}
# Compiler cache hits across clones in different folders.
export CCACHE_BASEDIR=$PWD
if [ -f tests/e2e/package.json ] && [ ! -d tests/e2e/node_modules ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$JOBS"
exclude=()
[ "${PANEL_SKIP_SYSTEM:-}" = 1 ] && exclude=(-LE system)
(cd build && ctest --output-on-failure -j"$JOBS" "${exclude[@]}")

if [ "${PANEL_SKIP_SANITIZE:-}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPANEL_SANITIZE=ON -DPANEL_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$JOBS" -L 'unit|integration')
fi

#!/bin/bash
# Builds the Release executable and the Debian package
# dist/redazedivu_<Version>-<BuildLevel>_amd64.deb; prints its path last.
# Checks it with lintian when lintian is installed (errors fail the build).
#
# Env: BUILD_DIR (default build-pkg), JOBS (default 2), extra CMake options in
#      PKG_CMAKE_ARGS (e.g. "-DPANEL_UPDATE_KEY=... -DPANEL_VENDOR_URL=...").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-pkg}
export CCACHE_BASEDIR=$PWD

# Debian's usual hardening: checked string and memory functions, read-only
# relocations bound at start.
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANEL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" \
  ${PKG_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target redazedivu >&2

deb=$(bash packaging/mkdeb.sh "$build/redazedivu" dist)
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >&2
else
  echo "package.sh: lintian nicht installiert, Prüfung übersprungen" >&2
fi
echo "$deb"

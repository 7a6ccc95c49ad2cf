#!/bin/bash
# Builds the package from the given executable and runs lintian on it:
# errors fail, warnings are printed.  usage: lintian_test.sh MKDEB EXE
set -euo pipefail
for tool in lintian dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool" >&2; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(bash "$1" "$2" "$work" | tail -n 1)
lintian --fail-on error --display-info "$deb"
echo "lintian: no errors"

#!/bin/bash
# Builds a tiny local package repository for the package-update box checks:
# two packages in version 1.0 (installed by hand in the box) and newer
# versions in two suites, one of them a security suite. The security update's
# maintainer script leaves /var/run/reboot-required behind, as a kernel
# update does.
#   make_repo.sh OUT_DIR
set -euo pipefail
out=$1
rm -rf "$out"; mkdir -p "$out/pool" "$out/work"

build() {   # name version postinst-line
  local name=$1 ver=$2 post=${3:-} d="$out/work/$1-$2"
  mkdir -p "$d/DEBIAN" "$d/usr/share/$name"
  echo "$name $ver" > "$d/usr/share/$name/version"
  cat > "$d/DEBIAN/control" <<CTL
Package: $name
Version: $ver
Architecture: all
Maintainer: Panel Tests <tests@invalid>
Description: package for the panel's update checks
CTL
  if [ -n "$post" ]; then
    printf '#!/bin/sh\nset -e\n%s\n' "$post" > "$d/DEBIAN/postinst"
    chmod 0755 "$d/DEBIAN/postinst"
  fi
  # A changed configuration file tests that upgrades never ask about it.
  mkdir -p "$d/etc/$name"
  echo "setting=$ver" > "$d/etc/$name/$name.conf"
  echo "/etc/$name/$name.conf" > "$d/DEBIAN/conffiles"
  dpkg-deb --root-owner-group -Zgzip -b "$d" "$out/pool/${name}_${ver}_all.deb" >/dev/null
}

index() {   # suite deb...
  local suite=$1; shift
  local dir="$out/dists/$suite/main/binary-amd64" f
  mkdir -p "$dir"
  : > "$dir/Packages"
  for f in "$@"; do
    dpkg-deb -f "$out/pool/$f" Package Version Architecture Maintainer Description >> "$dir/Packages"
    printf 'Filename: pool/%s\nSize: %s\nSHA256: %s\n\n' "$f" "$(stat -c %s "$out/pool/$f")" \
      "$(sha256sum "$out/pool/$f" | cut -d' ' -f1)" >> "$dir/Packages"
  done
  # With a date and the index checksums, a second "apt-get update" keeps the
  # index instead of dropping it as unverifiable.
  {
    echo "Origin: Panel Tests"
    echo "Suite: $suite"
    echo "Codename: $suite"
    echo "Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')"
    echo "Architectures: amd64 all"
    echo "Components: main"
    echo "SHA256:"
    printf ' %s %s main/binary-amd64/Packages\n' "$(sha256sum < "$dir/Packages" | cut -d' ' -f1)" "$(stat -c %s "$dir/Packages")"
  } > "$out/dists/$suite/Release"
}

build zuvatest 1.0
build zuvatest 2.0 'touch /var/run/reboot-required'
build zuvaother 1.0
build zuvaother 1.1
index bookworm-security zuvatest_2.0_all.deb
index bookworm-updates zuvaother_1.1_all.deb
rm -rf "$out/work"

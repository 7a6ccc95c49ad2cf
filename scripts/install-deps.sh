#!/bin/bash
# Installs every build and test dependency from Debian's packages.
# Boost packages are versioned on purpose: an unversioned libboost-*-dev would
# pull another Boost and apt would silently remove the 1.81 dev packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libzip-dev zipcmp zipmerge ziptool libsystemd-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  openssl curl ca-certificates procps iproute2 passwd zip unzip
  openjdk-17-jdk-headless
  debootstrap systemd-container zstd
  dpkg-dev lintian
  chromium wrk nginx-light
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi
# Node.js comes with the machine image; npm only when it is missing.
command -v node >/dev/null || apt-get install -y -qq --no-install-recommends --no-remove nodejs npm

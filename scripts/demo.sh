#!/bin/bash
# Builds the panel and runs it on this machine in test mode: the agent and the
# web panel with local directories under ./demo, an admin login printed below.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"${JOBS:-2}" --target redazedivu
demo=$PWD/demo
mkdir -p "$demo"/{etc,data,log,run,srv,opt}
export PANEL_ETC=$demo/etc PANEL_DATA=$demo/data PANEL_LOG=$demo/log PANEL_RUN=$demo/run \
       PANEL_SRV=$demo/srv PANEL_OPT=$demo/opt PANEL_DRYRUN=1
export PANEL_LISTEN=${PANEL_LISTEN:-127.0.0.1:9443}
./build/redazedivu version
./build/redazedivu 2>/dev/null || true
./build/redazedivu admin passwd admin

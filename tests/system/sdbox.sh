#!/bin/bash
# sdbox.sh - a real systemd (Debian 12) booted in systemd-nspawn on a host whose
# PID 1 is not systemd (no host D-Bus, no machined), driven with nsenter.
#
#   sdbox.sh prepare          # root file system tarball (cached, built once with
#                             #   debootstrap) unpacked to $SDBOX_BASE/rootfs
#   sdbox.sh start            # boot a box on a throw-away overlay of that rootfs
#                             #   (private network), wait until it runs
#   sdbox.sh exec CMD...      # run CMD as root inside the booted system
#   sdbox.sh as USER CMD...   # run CMD inside as USER (with its groups)
#   sdbox.sh pid              # the box's PID 1 as seen from the host
#   sdbox.sh stop             # power off, remove the overlay and helper cgroups
#
# Env: SDBOX_BASE   where the unpacked rootfs and box state live (default /tmp/sdbox)
#      SDBOX_NAME   box name, one per running box (default sdbox)
#      SDBOX_CACHE  where the tarball and downloaded packages are kept across
#                   build directories (default /var/cache/redazedivu-sdbox)
#      SDBOX_NET=private|host (default private; "host" shares the host network:
#                   never run a firewall tool then)
#      SDBOX_BIND="src:dst ..." extra read-only binds (files or directories)
#      SDBOX_EXTRA_PKGS=a,b  packages on top of the project's list (changes the
#                   cache key, so a different tarball is built)
set -euo pipefail

BASE=${SDBOX_BASE:-/tmp/sdbox}
NAME=${SDBOX_NAME:-sdbox}
CACHE=${SDBOX_CACHE:-/var/cache/redazedivu-sdbox}
ROOTFS=$BASE/rootfs
BOX=$BASE/$NAME
host_mirror() {
  awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep . ||
    awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null
}
MIRROR=${SDBOX_MIRROR:-$(host_mirror)}
# systemd and the tools the panel drives, the Java runtime for game servers,
# and the shared libraries the panel's executable links against.
PKGS=systemd,systemd-sysv,dbus,iproute2,procps,passwd,kmod,iptables,ufw,python3-minimal,tzdata,curl
PKGS+=,openjdk-17-jre-headless
PKGS+=,libboost-json1.81.0,libboost-url1.81.0,libfmt9,libssl3,libcurl4,libre2-9,libzip4
PKGS+=${SDBOX_EXTRA_PKGS:+,$SDBOX_EXTRA_PKGS}
KEY=$(echo "bookworm $PKGS" | sha256sum | cut -c1-12)
TARBALL=$CACHE/rootfs-bookworm-$KEY.tar.zst
CG_HIERS="/sys/fs/cgroup/systemd /sys/fs/cgroup/unified"   # hybrid host
[ -f /sys/fs/cgroup/cgroup.controllers ] && CG_HIERS=/sys/fs/cgroup   # pure cgroup2 host
INPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

log() { echo "[sdbox $NAME $(date +%T)] $*" >&2; }

need_tools() {
  command -v debootstrap >/dev/null && command -v systemd-nspawn >/dev/null && command -v zstd >/dev/null && return
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    debootstrap systemd-container zstd >/dev/null
}

build_tarball() {   # under the cache lock
  [ -f "$TARBALL" ] && return
  local tmp=$CACHE/build-$KEY
  rm -rf "$tmp"; mkdir -p "$tmp" "$CACHE/debs"
  log "debootstrap bookworm ($PKGS)"
  debootstrap --variant=minbase --include="$PKGS" --cache-dir="$CACHE/debs" bookworm "$tmp" "$MIRROR" >&2
  : > "$tmp/etc/machine-id"   # systemd fills it from the container UUID at boot
  log "packing $TARBALL"
  tar -C "$tmp" --zstd -cpf "$TARBALL.tmp" --numeric-owner --xattrs --xattrs-include='*' .
  mv "$TARBALL.tmp" "$TARBALL"
  rm -rf "$tmp"
}

prepare() {
  need_tools
  mkdir -p "$CACHE" "$BASE"
  (flock 9; build_tarball) 9>"$CACHE/lock-$KEY"
  if [ "$(cat "$BASE/rootfs.key" 2>/dev/null)" = "$KEY" ] && [ -x "$ROOTFS/usr/lib/systemd/systemd" ]; then
    log "rootfs $KEY already unpacked"
    return
  fi
  log "unpacking $TARBALL"
  rm -rf "$ROOTFS" "$BASE/rootfs.key"; mkdir -p "$ROOTFS"
  tar -C "$ROOTFS" --zstd -xpf "$TARBALL" --numeric-owner --xattrs --xattrs-include='*'
  echo "$KEY" > "$BASE/rootfs.key"
}

init_pid() { cat "$BOX/init.pid"; }

in_ct() {   # a command inside all namespaces of the box, with a clean environment
  nsenter -t "$(init_pid)" -a -- env -i PATH=$INPATH HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

start() {
  [ -x "$ROOTFS/usr/lib/systemd/systemd" ] || { log "no rootfs, run prepare first"; exit 1; }
  if [ -f "$BOX/nspawn.pid" ] && kill -0 "$(cat "$BOX/nspawn.pid")" 2>/dev/null; then
    log "a box of this name is still running (left by a killed test): stopping it"
    stop
  fi
  umount "$BOX/root" 2>/dev/null || true
  rm -rf "$BOX"; mkdir -p "$BOX/upper" "$BOX/work" "$BOX/root"
  # Every box starts from the pristine rootfs; its changes go to an overlay
  # that stop() throws away.
  mount -t overlay "sdbox-$NAME" -o "lowerdir=$ROOTFS,upperdir=$BOX/upper,workdir=$BOX/work" "$BOX/root"
  local netopt=--private-network binds=() b
  [ "${SDBOX_NET:-private}" = host ] && netopt=
  for b in ${SDBOX_BIND:-}; do binds+=("--bind-ro=$b"); done
  # An own cgroup per box, so nspawn's payload/ and supervisor/ cgroups do not
  # land in the root of the host's hierarchies and can be removed afterwards.
  local h; for h in $CG_HIERS; do mkdir -p "$h/sdbox-$NAME"; done
  (
    for h in $CG_HIERS; do echo "$BASHPID" > "$h/sdbox-$NAME/cgroup.procs"; done
    # --register=no: no machined/D-Bus on the host; --keep-unit: no scope unit
    # from a host systemd. Both are required here.
    exec setsid systemd-nspawn --quiet --boot --directory="$BOX/root" --machine="$NAME" \
      --register=no --keep-unit $netopt --console=passive "${binds[@]}"
  ) </dev/null >"$BOX/nspawn.log" 2>&1 &
  local np=$! t0 ip=
  echo "$np" > "$BOX/nspawn.pid"
  t0=$(date +%s.%N)
  for _ in $(seq 1 300); do   # the box's PID 1 is a direct child of systemd-nspawn
    ip=$(ps -o pid=,comm= --ppid "$np" 2>/dev/null | awk '$2=="systemd"{print $1; exit}' || true)
    [ -n "$ip" ] && break
    kill -0 "$np" 2>/dev/null || { cat "$BOX/nspawn.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$ip" ] || { log "box init did not appear"; cat "$BOX/nspawn.log" >&2; exit 1; }
  echo "$ip" > "$BOX/init.pid"
  local state=
  for _ in $(seq 1 120); do
    state=$(in_ct systemctl is-system-running --wait 2>/dev/null) && break || true
    case "$state" in degraded) break;; esac
    sleep 0.5
  done
  log "nspawn pid $np, init pid $ip, state=$state after $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN{printf "%.1f", a-b}') s"
  [ "$state" = running ] || { in_ct systemctl --failed --no-pager >&2 || true; }
}

stop() {
  local np
  if np=$(cat "$BOX/nspawn.pid" 2>/dev/null) && kill -0 "$np" 2>/dev/null; then
    in_ct systemctl poweroff 2>/dev/null || kill -TERM "$np"   # TERM halts cleanly too
    for _ in $(seq 1 300); do kill -0 "$np" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$np" 2>/dev/null && { log "forcing"; kill -KILL "$np"; sleep 1; }
  fi
  local h d
  for h in $CG_HIERS; do
    [ -d "$h/sdbox-$NAME" ] || continue
    find "$h/sdbox-$NAME" -depth -type d | while read -r d; do rmdir "$d" 2>/dev/null || true; done
  done
  rmdir "/run/systemd/nspawn/propagate/$NAME" 2>/dev/null || true   # host /run is no tmpfs here
  umount "$BOX/root" 2>/dev/null || true
  rm -rf "$BOX"
  log "stopped"
}

as_user() {
  local user=$1; shift
  in_ct setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}

[ "$(id -u)" = 0 ] || { log "needs root; skipped"; exit 77; }
cmd=${1:-}; shift || true
case "$cmd" in
  prepare|build) prepare ;;
  start) start ;;
  stop)  stop ;;
  pid)   init_pid ;;
  exec)  in_ct "$@" ;;
  as)    as_user "$@" ;;
  *) echo "usage: $0 prepare|start|exec CMD...|as USER CMD...|pid|stop" >&2; exit 2 ;;
esac

#!/bin/bash
# Builds the parser fuzz targets with clang and libFuzzer and runs each for a
# while. Usage: run-fuzz.sh [seconds per target] [work dir]
# Exits 77 (skipped) when no suitable clang is installed. The main build uses
# g++; these targets are compiled apart, straight from the sources.
set -euo pipefail
secs=${1:-20}
work=${2:-/tmp/redazedivu-fuzz}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)

# libstdc++ 12 offers std::expected only when the compiler reports full
# C++20 concepts; clang 16 handles the header but reports an older value.
CXX=
for c in clang++-16 clang++-17 clang++-18 clang++-19; do
  command -v "$c" >/dev/null && { CXX=$c; break; }
done
if [ -z "$CXX" ]; then
  echo "fuzz: no clang++ 16 or newer, skipped"
  exit 77
fi
mkdir -p "$work"
flags=(-std=c++2b -O1 -g -D__cpp_concepts=202002L -Wno-macro-redefined
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src")
libs=($(pkg-config --libs re2 libzip) -lfmt -lboost_json)
common=("$src/system/firewall_parse.cpp" "$src/system/firewall_cidr.cpp" "$src/core/goutil.cpp"
  "$src/core/fsutil.cpp" "$src/game/agent/unzip.cpp" "$src/system/apt_parse.cpp" "$src/system/net_parse.cpp")

# Compiles $1 into $2 unless $2 is newer than $1 and every header it reads.
compile() {
  local in=$1 out=$2
  if [ -f "$out" ] && [ -f "$out.d" ]; then
    local stale=0 f
    for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$out.d"); do
      [ "$f" -nt "$out" ] && { stale=1; break; }
    done
    [ $stale = 0 ] && return 0
  fi
  "$CXX" "${flags[@]}" -c "$in" -o "$out" -MMD -MF "$out.d"
}

objs=()
for s in "${common[@]}"; do
  o=$work/$(basename "$s" .cpp).o
  compile "$s" "$o"
  objs+=("$o")
done

status=0
for target in parse_ufw normalize_cidr unzip_safe parse_upgradable parse_ipjson; do
  exe=$work/${target}_fuzz
  compile "$here/${target}_fuzz.cpp" "$exe.o"
  "$CXX" -fsanitize=fuzzer,address,undefined "$exe.o" "${objs[@]}" "${libs[@]}" -o "$exe"
  case $target in
    parse_ufw) seed=$here/corpus/ufw ;;
    unzip_safe) seed=$here/corpus/zip ;;
    parse_upgradable) seed=$here/corpus/apt ;;
    parse_ipjson) seed=$here/corpus/ipjson ;;
    *) seed=$here/corpus/cidr ;;
  esac
  corpus=$work/corpus-$target
  mkdir -p "$corpus"
  echo "fuzz: $target for ${secs}s"
  if ! "$exe" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$corpus" "$seed" >"$work/$target.log" 2>&1; then
    tail -40 "$work/$target.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^Done" "$work/$target.log" || true
  fi
done
exit $status

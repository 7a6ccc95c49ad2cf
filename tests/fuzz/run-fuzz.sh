#!/bin/bash
# Builds the fuzz targets (text parsers and the HTTP request path) with clang and libFuzzer and runs each for a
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
# Sources each target is linked with.
declare -A sources=(
  [parse_ufw]="system/firewall_parse.cpp system/firewall_cidr.cpp core/goutil.cpp"
  [normalize_cidr]="system/firewall_parse.cpp system/firewall_cidr.cpp core/goutil.cpp"
  [unzip_safe]="core/goutil.cpp core/fsutil.cpp core/fd.cpp game/agent/safedir.cpp game/agent/unzip.cpp"
  [http_request]="web/exchange.cpp web/http.cpp core/json.cpp core/timeutil.cpp core/goutil.cpp core/fd.cpp"
  [parse_upgradable]="system/apt_parse.cpp core/goutil.cpp"
  [parse_ipjson]="system/net_parse.cpp core/goutil.cpp"
  [parse_properties]="game/agent/properties.cpp"
  [inspect_package]="update/package.cpp update/sign.cpp update/zipfile.cpp update/packer.cpp core/json.cpp
    core/timeutil.cpp core/random.cpp core/identity.cpp core/buildinfo.cpp core/goutil.cpp core/fsutil.cpp core/fd.cpp"
)
# The package inspection target also checks signatures.
declare -A extra_libs=([inspect_package]=-lcrypto)
flags+=(-DPANEL_BUILD_VENDOR_URL='""' -DPANEL_BUILD_UPDATE_KEY='""' -DPANEL_BUILD_CONTACT='""')
declare -A seeds=([parse_ufw]=ufw [normalize_cidr]=cidr [unzip_safe]=zip [http_request]=http
  [parse_upgradable]=apt [parse_ipjson]=ipjson [inspect_package]=package [parse_properties]=properties)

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

status=0
for target in parse_ufw normalize_cidr unzip_safe http_request parse_upgradable parse_ipjson inspect_package \
    parse_properties; do
  objs=()
  for s in ${sources[$target]}; do
    o=$work/$(echo "$s" | tr / _ | sed 's/\.cpp$//').o
    compile "$src/$s" "$o"
    objs+=("$o")
  done
  exe=$work/${target}_fuzz
  compile "$here/${target}_fuzz.cpp" "$exe.o"
  "$CXX" -fsanitize=fuzzer,address,undefined "$exe.o" "${objs[@]}" "${libs[@]}" ${extra_libs[$target]:-} -o "$exe"
  seed=$here/corpus/${seeds[$target]}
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

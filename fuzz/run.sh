#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ (CMake, the
# project's own libraries compiled with the fuzzer and the sanitizers; see
# fuzz/CMakeLists.txt) and runs each for the given number of seconds (default
# 60), starting from the seeds in fuzz/seeds/TARGET and what earlier runs kept
# in build-fuzz/corpus/TARGET. Fails when any target finds a crash, a leak or a
# broken property; the input is kept in build-fuzz/artifacts.
#   bash fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(query selection range content_disposition resolve_within)

# clang 16: the oldest clang here that can compile libstdc++ 12's <expected>
# (with the workaround in fuzz/CMakeLists.txt); 14 cannot.
CXX=clang++-16
packages=(clang-16 libclang-rt-16-dev)

dict_of() {
  case "$1" in
    query | selection) echo fuzz/dict/query.dict ;;
    *) echo "fuzz/dict/$1.dict" ;;
  esac
}

bash scripts/install-debian-packages.sh --as fuzz "${packages[@]}"
# -O1: fast enough to fuzz, plain enough to read a sanitizer's report; the
# code's own assertions stay on.
CXX=$CXX cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DOXLET_FUZZ=ON -DOXLET_SANITIZE=ON -DOXLET_BUILD_TESTS=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
echo "fuzz: building ${targets[*]}" >&2
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target "${build_targets[@]}"

mkdir -p build-fuzz/artifacts
# Fixtures of targets live here, so that one left by a crash goes with the next run.
rm -rf build-fuzz/tmp
mkdir -p build-fuzz/tmp
export TMPDIR=$PWD/build-fuzz/tmp

failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  corpora=("build-fuzz/corpus/$t")
  [ -d "fuzz/seeds/$t" ] && corpora+=("fuzz/seeds/$t")
  echo "fuzz: running $t for ${seconds}s" >&2
  # Long enough for 201 selection values of a few bytes each.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -dict="$(dict_of "$t")" \
    -artifact_prefix="build-fuzz/artifacts/$t-" "${corpora[@]}" \
    >"build-fuzz/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$t.log")
    echo "fuzz: $t passed, ${runs:-?} executions" >&2
  else
    failed+=("$t")
    echo "fuzz: $t FAILED, see build-fuzz/$t.log" >&2
    tail -n 40 "build-fuzz/$t.log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi

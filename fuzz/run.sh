#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs
# each for the given number of seconds (default 60). Fails when any target
# finds a crash or a broken property; the input is kept in build-fuzz/artifacts.
#   bash fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(query selection range content_disposition resolve_within)

# clang 16: the oldest clang here that can compile libstdc++ 12's <expected>
# once told that C++20 concepts are complete (see below); 14 cannot.
CXX=clang++-16
packages=(clang-16 libclang-rt-16-dev)

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "fuzz: installing ${missing[*]}" >&2
  # A fresh machine may have no package lists yet.
  "${sudo[@]}" apt-get install -y "${missing[@]}" ||
    { "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y "${missing[@]}"; }
}

# Workaround: libstdc++ offers std::expected only when __cpp_concepts >= 202002L,
# and clang reports 201907L before version 19
# (https://github.com/llvm/llvm-project/pull/87998). clang 16 implements the
# conditionally trivial special members <expected> relies on. Remove with clang >= 19.
expected_workaround=(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -Wall -Wextra -Isrc -Ifuzz "${expected_workaround[@]}")

sources_of() {
  case "$1" in
    query | selection)
      echo "fuzz/$1_fuzz.cpp src/file_server/query.cpp src/file_server/error_page.cpp src/base/fault.cpp" ;;
    range) echo "fuzz/range_fuzz.cpp src/file_server/range.cpp" ;;
    content_disposition)
      echo "fuzz/content_disposition_fuzz.cpp src/file_server/content_disposition.cpp src/file_server/percent_encoding.cpp" ;;
    resolve_within)
      echo "fuzz/resolve_within_fuzz.cpp src/shares/folder.cpp src/shares/item_root.cpp" \
        "src/shares/hidden_flag_linux.cpp src/shares/relative_path.cpp" \
        "src/shares/segment_rule_linux.cpp src/base/open_beneath_linux.cpp" ;;
    *) echo "fuzz: unknown target $1" >&2; return 1 ;;
  esac
}

dict_of() {
  case "$1" in
    query | selection) echo fuzz/dict/query.dict ;;
    *) echo "fuzz/dict/$1.dict" ;;
  esac
}

install_missing
mkdir -p build-fuzz/artifacts
# Fixtures of targets live here, so that one left by a crash goes with the next run.
rm -rf build-fuzz/tmp
mkdir -p build-fuzz/tmp
export TMPDIR=$PWD/build-fuzz/tmp

for t in "${targets[@]}"; do
  read -r -a srcs <<<"$(sources_of "$t")"
  echo "fuzz: building $t" >&2
  "$CXX" "${flags[@]}" "${srcs[@]}" -o "build-fuzz/$t"
done

failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "fuzz: running $t for ${seconds}s" >&2
  # Long enough for 201 selection values of a few bytes each.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -dict="$(dict_of "$t")" \
    -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" \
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

#!/usr/bin/env bash
# Plants one fault at a time in a copy of src/ and checks that
# scripts/check-layers.sh fails naming it; the untouched copy passes, and a
# link added to a folder's CMakeLists.txt is what lets an include through.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check=$repo/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0

# A fresh copy of src/ for one case; prints its root.
fresh_tree() {
  local root
  root=$(mktemp -d "$work/tree.XXXXXX")
  cp -r "$repo/src" "$root/src"
  echo "$root"
}

# A header that exists in src/FOLDER, as an include path.
header_of() {
  local first
  first=$(cd "$repo/src" && find "$1" -maxdepth 1 -name '*.hpp' | sort | head -n 1)
  [ -n "$first" ] || {
    echo "no header in src/$1" >&2
    exit 1
  }
  echo "$first"
}

# expect_failure NAME ROOT EXPECTED [ALONE]: the check fails on ROOT and its
# output holds EXPECTED; with ALONE, as its only line.
expect_failure() {
  local out
  if out=$(bash "$check" "$2" 2>&1); then
    echo "FAIL $1: the check passed" >&2
    failures=$((failures + 1))
  elif [[ $out != *"$3"* ]] || { [ -n "${4-}" ] && [ "$(wc -l <<<"$out")" -ne 1 ]; }; then
    printf 'FAIL %s: expected "%s" in:\n%s\n' "$1" "$3" "$out" >&2
    failures=$((failures + 1))
  else
    printf 'ok   %s: %s\n' "$1" "$out"
  fi
}

expect_pass() {
  local out
  if out=$(bash "$check" "$2" 2>&1); then
    echo "ok   $1"
  else
    printf 'FAIL %s: the check failed:\n%s\n' "$1" "$out" >&2
    failures=$((failures + 1))
  fi
}

# plant ROOT FILE LINE: FILE (under src/) holds LINE as its second line.
plant() {
  printf '// planted\n%s\n' "$3" >"$1/src/$2"
}

expect_pass "the clean tree" "$(fresh_tree)"

# name | folder | planted include | what the check must say
while IFS='|' read -r name folder include expected; do
  root=$(fresh_tree)
  include=${include//@core@/$(header_of core)}
  include=${include//@shares@/$(header_of shares)}
  include=${include//@runtime@/$(header_of runtime)}
  plant "$root" "$folder/planted.hpp" "$include"
  expect_failure "$name" "$root" "src/$folder/planted.hpp:2: $expected" alone
done <<'CASES'
upward include|base|#include "@core@"|base includes from core, which its links do not reach
sibling archive to shares|archive|#include "@shares@"|archive includes from shares, which its links do not reach
sibling process to runtime|process|#include "@runtime@"|process includes from runtime, which its links do not reach
sibling bridge to core|bridge|#include "@core@"|bridge includes from core, which its links do not reach
angle-bracket upward include|base|#include <@core@>|base includes from core, which its links do not reach
angle-bracket sibling include|archive|#include <@shares@>|archive includes from shares, which its links do not reach
GTK in core|core|#include <gtk/gtk.h>|GTK or WebKit outside src/gtk/
WebKit in bridge|bridge|#include <webkit2/webkit2.h>|GTK or WebKit outside src/gtk/
Beast in base|base|#include <boost/beast/http.hpp>|Asio or Beast in the ground floor
Asio in base|base|#include <boost/asio.hpp>|Asio or Beast in the ground floor
quoted include without its folder|core|#include "app.hpp"|include without its folder
CASES

# The graph, not a fixed order, decides: linking shares lets archive include it.
root=$(fresh_tree)
plant "$root" archive/planted.hpp "#include \"$(header_of shares)\""
sed -i 's/target_link_libraries(oxlet_archive PUBLIC oxlet_base/& oxlet_shares/' "$root/src/archive/CMakeLists.txt"
grep -q 'oxlet_base oxlet_shares' "$root/src/archive/CMakeLists.txt" || {
  echo "FAIL: could not add the link to src/archive/CMakeLists.txt" >&2
  exit 1
}
expect_pass "archive includes shares once it links it" "$root"

# What a PUBLIC link passes on reaches the folders above; a PRIVATE one does
# not. Core stops linking runtime itself and reaches it through file_server.
for visibility in PUBLIC PRIVATE; do
  root=$(fresh_tree)
  plant "$root" core/planted.hpp "#include \"$(header_of runtime)\""
  sed -i 's/ oxlet_runtime//' "$root/src/core/CMakeLists.txt"
  sed -i "s/PUBLIC oxlet_runtime \(.*\))/PUBLIC \1 $visibility oxlet_runtime)/" \
    "$root/src/file_server/CMakeLists.txt"
  grep -q "$visibility oxlet_runtime)" "$root/src/file_server/CMakeLists.txt" || {
    echo "FAIL: could not move the runtime link in src/file_server/CMakeLists.txt" >&2
    exit 1
  }
  if [ "$visibility" = PUBLIC ]; then
    expect_pass "core reaches runtime through a PUBLIC link of file_server" "$root"
  else
    expect_failure "a PRIVATE link of file_server is not passed on to core" "$root" \
      "src/core/planted.hpp:2: core includes from runtime, which its links do not reach"
  fi
done

# A link from a lower folder back to one that stands on it is a cycle.
root=$(fresh_tree)
printf 'target_link_libraries(oxlet_base PRIVATE oxlet_core)\n' >>"$root/src/base/CMakeLists.txt"
expect_failure "link cycle" "$root" "src/base/CMakeLists.txt: the links lead back to base (a cycle)"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi

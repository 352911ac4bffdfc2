#!/usr/bin/env bash
# build_info.cmake in a repository of its own: the stamp names the commit and
# the commit's time in local time, a second run for the same commit leaves the
# file untouched (so nothing relinks), a new commit rewrites it, and outside a
# repository the stamp is empty.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "build_stamp_test: $*" >&2; exit 1; }
export TZ=UTC GIT_CONFIG_NOSYSTEM=1 HOME=$work
stamp() { cmake -DSOURCE_DIR="$work/repo" -DOUTPUT="$work/build-info.js" -DGIT="$(command -v git)" -P "$script"; }
commit() { # DATE: an empty commit made at DATE
  GIT_COMMITTER_DATE=$1 GIT_AUTHOR_DATE=$1 git -C "$work/repo" -c user.name=t -c user.email=t@t \
    commit -q --allow-empty -m "at $1"
}
expect() { # COMMIT-TIME
  local want
  want="export const BUILD = { commit: \"$(git -C "$work/repo" rev-parse --short=7 HEAD)\", builtAt: \"$1\" };"
  [ "$(cat "$work/build-info.js")" = "$want" ] || fail "stamp '$(cat "$work/build-info.js")', expected '$want'"
}

git init -q "$work/repo"
stamp
[ ! -s "$work/build-info.js" ] || fail "a repository without commits gave a stamp"

commit "2026-03-04T23:30:00+03:00"
stamp
expect "2026-03-04 20:30"

touch -d "2001-01-01 00:00" "$work/build-info.js"
stamp
[ "$(stat -c %Y "$work/build-info.js")" = "$(date -d "2001-01-01 00:00" +%s)" ] ||
  fail "the same commit touched the stamp"
expect "2026-03-04 20:30"

commit "2026-03-05T08:05:00+00:00"
stamp
expect "2026-03-05 08:05"

rm -rf "$work/repo/.git"
stamp
[ ! -s "$work/build-info.js" ] || fail "a tree outside git kept a stamp"
echo "build_stamp_test: as expected"

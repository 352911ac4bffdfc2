#!/usr/bin/env bash
# What `cmake --install` lays out (and so what the .deb holds): the app in
# lib/oxlet, the link in bin, a menu entry that validates and names that
# link, the icon; frpc beside the app only when it is the packager's own.
set -euo pipefail
build=$1
source_dir=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }
[ -x "$stage/usr/lib/oxlet/oxlet" ] || fail "no executable at lib/oxlet/oxlet"
[ "$(readlink "$stage/usr/bin/oxlet")" = ../lib/oxlet/oxlet ] || fail "bin/oxlet is not the link to the app"
[ -x "$stage/usr/bin/oxlet" ] || fail "bin/oxlet does not resolve"
entry=$stage/usr/share/applications/oxlet.desktop
grep -qx 'Exec=/usr/bin/oxlet' "$entry" || fail "the menu entry does not start /usr/bin/oxlet"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry"
for key in Name Comment; do
  grep -q "^$key\[ru\]=." "$entry" || fail "the menu entry has no $key[ru]"
done
[ -f "$stage/usr/share/icons/hicolor/256x256/apps/oxlet.png" ] || fail "no icon"
if [ -e "$stage/usr/lib/oxlet/frpc" ]; then
  cmp -s "$stage/usr/lib/oxlet/frpc" "$source_dir/binaries/frpc" || fail "frpc is not binaries/frpc"
elif [ -e "$source_dir/binaries/frpc" ]; then
  fail "binaries/frpc was left out"
fi
echo "install_test: layout as expected"

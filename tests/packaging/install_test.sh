#!/usr/bin/env bash
# What `cmake --install` lays out (and so what the .deb holds): the app in
# lib/oxlet, the link in bin, a menu entry that validates and names that
# link, the icons, metainfo that validates, the manual page, the copyright
# file and the changelog; frpc beside the app only when it is the packager's
# own. Then the .deb CPack builds from it passes lintian without an error or
# a warning.
set -euo pipefail
build=$1
source_dir=$2
app_id=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() { echo "install_test: $*" >&2; exit 1; }
# Run from a folder of its own, which it must leave as it was.
mkdir "$stage/cwd"
(cd "$stage/cwd" && DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null)
[ -z "$(ls -A "$stage/cwd")" ] || fail "the install left files where it ran: $(ls -A "$stage/cwd")"
[ -x "$stage/usr/lib/oxlet/oxlet" ] || fail "no executable at lib/oxlet/oxlet"
[ "$(readlink "$stage/usr/bin/oxlet")" = ../lib/oxlet/oxlet ] || fail "bin/oxlet is not the link to the app"
[ -x "$stage/usr/bin/oxlet" ] || fail "bin/oxlet does not resolve"
entry=$stage/usr/share/applications/$app_id.desktop
[ -f "$entry" ] || fail "no menu entry named $app_id.desktop"
grep -qx 'Exec=/usr/bin/oxlet' "$entry" || fail "the menu entry does not start /usr/bin/oxlet"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry"
for key in Name Comment Keywords; do
  grep -q "^$key=." "$entry" || fail "the menu entry has no $key"
  grep -q "^$key\[ru\]=." "$entry" || fail "the menu entry has no $key[ru]"
done
# The names of the icons and of the window are the identity test's
# (identity_test.py).
metainfo=$stage/usr/share/metainfo/$app_id.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused the metainfo"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch the menu entry"
[ -f "$stage/usr/share/man/man1/oxlet.1.gz" ] || fail "no manual page"
man_text=$(MANWIDTH=80 man -l "$stage/usr/share/man/man1/oxlet.1.gz" 2>/dev/null)
grep -q "share/$app_id" <<<"$man_text" || fail "the manual page does not say where the data lives"
grep -q "/usr/lib/oxlet/frpc" <<<"$man_text" || fail "the manual page does not say where frpc goes"
for doc in copyright changelog.gz; do
  [ -f "$stage/usr/share/doc/oxlet/$doc" ] || fail "no $doc"
done
if [ -e "$stage/usr/lib/oxlet/frpc" ]; then
  cmp -s "$stage/usr/lib/oxlet/frpc" "$source_dir/binaries/frpc" || fail "frpc is not binaries/frpc"
elif [ -e "$source_dir/binaries/frpc" ]; then
  fail "binaries/frpc was left out"
fi
echo "install_test: layout as expected"

# The package, built into the stage, and lintian's word on it: errors and
# warnings fail, notes are shown.
(cd "$build" && cpack -G DEB -B "$stage/package" >/dev/null 2>&1) || fail "cpack failed"
deb=$(find "$stage/package" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "cpack made no .deb"
report=$(lintian --display-info "$deb" 2>&1 || true)
echo "$report"
if grep -qE '^[EW]: ' <<<"$report"; then fail "lintian found errors or warnings"; fi
echo "install_test: lintian found no error and no warning"

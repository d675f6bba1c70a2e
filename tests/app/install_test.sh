#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop expects of it: the program
# runs from there and finds its shipped data, and the desktop and metainfo files validate.
# Usage: install_test.sh <build folder> <version>
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/tavelorin" --version) ||
    fail "tavelorin --version exited with $?: $out"
echo "$out"
grep -qx "Tavelorin $version" <<<"$out" || fail "no version line"
assets=$(sed -n 's/^assets: //p' <<<"$out")
[ "$(realpath "$assets")" = "$(realpath "$prefix/share/tavelorin/assets")" ] ||
    fail "assets found at '$assets', not in the installed prefix"
for f in sounds/bell.wav music help.html; do
    [ -e "$prefix/share/tavelorin/assets/$f" ] || fail "assets/$f not installed"
done
[ -x "$prefix/bin/tavelorin-cli" ] || fail "tavelorin-cli not installed"

desktop=$prefix/share/applications/org.tavelorin.Tavelorin.desktop
metainfo=$prefix/share/metainfo/org.tavelorin.Tavelorin.metainfo.xml
icon=$prefix/share/icons/hicolor/scalable/apps/org.tavelorin.Tavelorin.svg
for f in "$desktop" "$metainfo" "$icon"; do
    [ -f "$f" ] || fail "$f not installed"
done
grep -qx 'Exec=tavelorin %F' "$desktop" || fail "desktop file does not start tavelorin %F"
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$metainfo"
grep -q "<release version=\"$version\"" "$metainfo" ||
    fail "the metainfo file lists no release $version"
mime=$prefix/share/mime/packages/org.tavelorin.Tavelorin.xml
[ -f "$mime" ] || fail "$mime not installed"
grep -q 'pattern="\*_tavelorin.json"' "$mime" || fail "the project file type names no pattern"
grep -qx 'MimeType=application/x-tavelorin-project;' "$desktop" ||
    fail "the desktop file does not open projects"
if command -v update-mime-database >/dev/null; then
    update-mime-database "$prefix/share/mime" || fail "the project file type does not build"
fi
# The desktop data is installed where desktops look, not among the program's own data.
[ ! -e "$prefix/share/tavelorin/assets/desktop" ] || fail "desktop files installed among assets"
echo "install OK"

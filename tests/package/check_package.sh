#!/usr/bin/env bash
# The Debian package as a user gets it: builds it with scripts/package (or
# takes the .deb given), has lintian check it (no error, no warning), unpacks
# it with dpkg-deb and checks its control fields, files, desktop entry, icons,
# metainfo, manual page and changelog, that the unpacked program finds all its
# libraries and answers --version, then installs it with dpkg into a
# throw-away root, verifies its checksums and starts the installed program on
# a desktop of its own.
# The last line is "N passed, N failed".
#
#     tests/package/check_package.sh [velnara_<version>_<arch>.deb]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# shellcheck source=../support/checks.sh
. "$here/../support/checks.sh"

version=$(sed -nE 's/^project\(velnara VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
deb=${1:-}
if [ -z "$deb" ]; then
  check "scripts/package builds the package" "$root/scripts/package"
  deb="$root/velnara_${version}_$(dpkg --print-architecture).deb"
fi
check "the package is named for version $version" test -f "$deb"
[ "$failed" -eq 0 ] || { echo "$passed passed, $failed failed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lintian as a Debian packager runs it: every tag, pedantic ones included.
# No error or warning may remain, nor the informational tags for the
# hardening flags, stripping, checksums and the entry's keywords.
lintian_clean() {
  lintian -EvIL +pedantic --fail-on none "$deb" >"$work/lintian.log" 2>&1 || {
    sed 's/^/  lintian: /' "$work/lintian.log"; return 1
  }
  if grep -E '^[EW]: |^I: velnara[^:]*: (hardening-|no-md5sums|binary-has-unneeded-section|desktop-entry-lacks-keywords)' \
    "$work/lintian.log"; then
    return 1
  fi
  grep -E '^[IPX]: ' "$work/lintian.log" | sed 's/^/  lintian (left): /'
  return 0
}
check "lintian finds no error or warning" lintian_clean
tree="$work/tree"
check "dpkg-deb unpacks it" dpkg-deb -x "$deb" "$tree"

field() { dpkg-deb -f "$deb" "$1"; }
field_is() { [ "$(field "$1")" = "$2" ]; }
field_has() { grep -qE "$2" <<<"$(field "$1")"; }
check "Package: velnara" field_is Package velnara
check "Version: $version" field_is Version "$version"
check "Maintainer: Velnara developers <team@velnara.dev>" \
  field_is Maintainer "Velnara developers <team@velnara.dev>"
check "Description names the program" field_has Description '^Desktop-wide AI selection assistant'
check "Depends has the linked libraries" field_has Depends 'libwebkit2gtk-4\.1-0 .*libc6|libc6 .*libwebkit2gtk-4\.1-0'
check "Depends has libcurl4, which the program opens on its first request" \
  field_has Depends '(^|, )libcurl4 \(>= 7\.85\.0\)($|,)'
check "Depends has at-spi2-core" field_has Depends '(^|, )at-spi2-core($|,)'
check "Recommends gnome-keyring" field_is Recommends gnome-keyring

# The files: the program, the entry, the icons, the metainfo, the manual page,
# the copyright and changelog, and nothing else.
expected="./usr/bin/velnara
./usr/share/applications/com.velnara.desktop.desktop
./usr/share/doc/velnara/changelog.gz
./usr/share/doc/velnara/copyright
./usr/share/icons/hicolor/128x128/apps/velnara.png
./usr/share/icons/hicolor/16x16/apps/velnara.png
./usr/share/icons/hicolor/24x24/apps/velnara.png
./usr/share/icons/hicolor/256x256/apps/velnara.png
./usr/share/icons/hicolor/32x32/apps/velnara.png
./usr/share/icons/hicolor/48x48/apps/velnara.png
./usr/share/icons/hicolor/64x64/apps/velnara.png
./usr/share/icons/hicolor/scalable/apps/velnara.svg
./usr/share/man/man1/velnara.1.gz
./usr/share/metainfo/com.velnara.desktop.metainfo.xml"
files=$(cd "$tree" && find . -type f | LC_ALL=C sort)
check "the package holds exactly its files (no velnara-commands)" test "$files" = "$expected"
check "the program is executable" test -x "$tree/usr/bin/velnara"

# The pages are built in: every file of the page build is a key of the table in the program.
pages_in_program() {
  local f
  [ -f "$root/web/dist/index.html" ] || return 1
  while IFS= read -r f; do
    grep -qaF "/${f}" "$tree/usr/bin/velnara" || { echo "  not in the program: /$f"; return 1; }
  done < <(cd "$root/web/dist" && find . -type f | sed 's|^\./||')
}
check "the pages are embedded" pages_in_program
check "the unpacked program answers --version" \
  test "$(env -u DISPLAY "$tree/usr/bin/velnara" --version)" = "velnara $version"
unresolved() { ! LC_ALL=C ldd "$tree/usr/bin/velnara" | grep -q 'not found'; }
check "every library of the unpacked program resolves" unresolved

changelog_is() {
  [ "$(gzip -dc "$tree/usr/share/doc/velnara/changelog.gz" | dpkg-parsechangelog -l - -S Version)" = "$version" ]
}
check "the changelog's latest entry is $version" changelog_is
manual_page() {
  local text
  text=$(MANWIDTH=80 man -l "$tree/usr/share/man/man1/velnara.1.gz" 2>/dev/null) || return 1
  grep -q -- '--version' <<<"$text" && grep -q 'XDG_CACHE_HOME' <<<"$text"
}
check "the manual page reads and names the options and the environment" manual_page

entry="$tree/usr/share/applications/com.velnara.desktop.desktop"
check "desktop-file-validate passes the entry" desktop-file-validate "$entry"
entry_has() { grep -qxF "$1" "$entry"; }
for line in "Name=Velnara" "Name[zh_CN]=Velnara 划词问答" "Exec=velnara" "Icon=velnara" \
  "Categories=Utility;" "StartupNotify=false" "StartupWMClass=Velnara"; do
  check "the entry has $line" entry_has "$line"
done

# Width and height from the PNG header.
png_size() { python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"; }
for size in 16 24 32 48 64 128 256; do
  check "the ${size}x${size} icon is a PNG of that size" \
    test "$(png_size "$tree/usr/share/icons/hicolor/${size}x${size}/apps/velnara.png" 2>/dev/null)" = "${size}x${size}"
done

check "the scalable icon is the mark's drawing" \
  cmp -s "$tree/usr/share/icons/hicolor/scalable/apps/velnara.svg" "$root/packaging/velnara.svg"

metainfo="$tree/usr/share/metainfo/com.velnara.desktop.metainfo.xml"
check "appstreamcli validates the metainfo" appstreamcli validate --no-net --pedantic "$metainfo"
metainfo_has() { grep -qF "$1" "$metainfo"; }
check "the metainfo launches the entry" metainfo_has '<launchable type="desktop-id">com.velnara.desktop.desktop</launchable>'
check "the metainfo has the description" metainfo_has '<summary>Desktop-wide AI selection assistant</summary>'
check "the metainfo has the release $version" metainfo_has "<release version=\"$version\""

# Installed by dpkg into a root of its own (the system's libraries serve the
# program), then started on a desktop of its own.
install_root="$work/root"
mkdir -p "$install_root/var/lib/dpkg/info" "$install_root/var/lib/dpkg/updates"
touch "$install_root/var/lib/dpkg/status"
dpkg_install() {
  dpkg --root="$install_root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 \
    || { sed 's/^/  dpkg: /' "$work/dpkg.log"; return 1; }
}
check "dpkg installs it into a throw-away root" dpkg_install
check "dpkg knows it as installed" \
  test "$(dpkg-query --admindir="$install_root/var/lib/dpkg" -W -f='${Status} ${Version}' velnara)" = "install ok installed $version"
verify() { dpkg --root="$install_root" --verify velnara; }
check "dpkg verifies the installed files against the package's checksums" verify
check "the installed program starts on a desktop and ends on SIGTERM" \
  "$root/tests/with_x_display.sh" --bus --fresh-home "$here/start_installed.sh" "$install_root/usr/bin/velnara"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/bin/sh
# Builds the Debian package from a build tree with CPack into a scratch folder
# and checks its control fields and its contents.
#
#   package_test.sh CPACK BUILD_DIR VERSION
set -eu

cpack=$1
build=$2
version=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing (Debian package dpkg)"
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (Debian package dpkg-dev)"
command -v file >/dev/null || fail "file is missing (Debian package file): the dependency scan runs it"

if ! (cd "$build" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
fi

# A warning here means a value did not survive the trip into CPackConfig.cmake.
if grep -q 'Warning' "$tmp/cpack.log"; then
  cat "$tmp/cpack.log" >&2
  fail "cpack warned"
fi

arch=$(dpkg --print-architecture)
deb=$tmp/out/zepmorl_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  ls -l "$tmp/out" >&2
  fail "no zepmorl_${version}_${arch}.deb was made"
fi

field() {
  dpkg-deb -f "$deb" "$1"
}
expect_field() {
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "control field $1 is '$got', not '$2'"
}
expect_field Package zepmorl
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section games
expect_field Priority optional

field Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' \
  || fail "control field Maintainer '$(field Maintainer)' is not 'name <address>'"

# dpkg-shlibdeps ran: the program's shared libraries give the dependencies.
depends=$(field Depends)
echo "$depends" | grep -Eq '(^|, )libc6( |,|$)' || fail "Depends '$depends' does not name libc6 (was dpkg-shlibdeps run?)"
echo "$depends" | grep -Eq '(^|, )libsdl2-2\.0-0( |,|$)' || fail "Depends '$depends' does not name libsdl2-2.0-0 (the window's)"

# A one-line summary, then a long description of at least one indented line.
field Description >"$tmp/description"
[ -n "$(head -n 1 "$tmp/description")" ] || fail "the package has no summary line"
[ "$(wc -l <"$tmp/description")" -ge 2 ] || fail "the package has no long description"
if tail -n +2 "$tmp/description" | grep -qv '^ '; then
  fail "a line of the long description is not indented"
fi

# The contents: the program, its page and the copyright file, under /usr, and nothing else but folders.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort >"$tmp/got"
if [ -n "$(grep -x './usr/share/man/man6/zepmorl.6.gz' "$tmp/got" || true)" ]; then
  page=zepmorl.6.gz
else
  page=zepmorl.6
fi
printf '%s\n' ./usr/bin/zepmorl "./usr/share/man/man6/$page" ./usr/share/doc/zepmorl/copyright \
  ./usr/bin/zepmorl-window "./usr/share/man/man6/zepmorl-window${page#zepmorl}" \
  ./usr/share/applications/zepmorl-window.desktop ./usr/share/icons/hicolor/128x128/apps/zepmorl-window.png |
  LC_ALL=C sort >"$tmp/want"
if ! cmp -s "$tmp/want" "$tmp/got"; then
  echo "package contents (- wanted, + in the package):" >&2
  diff -u "$tmp/want" "$tmp/got" >&2 || true
  fail "the package does not hold the expected files"
fi
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/zepmorl" { print $1 }' | grep -qx -- '-rwxr-xr-x' \
  || fail "/usr/bin/zepmorl in the package is not mode 755"

# Debian's machine-readable copyright file, naming the project's licence and the embedded font's.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/zepmorl/copyright >"$tmp/copyright"
head -n 1 "$tmp/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file does not open with the machine-readable Format line"
for licence in Expat LGPL-2.1; do
  grep -qx "License: $licence" "$tmp/copyright" || fail "the copyright file has no 'License: $licence' paragraph"
done
grep -q 'vgabios' "$tmp/copyright" || fail "the copyright file does not name the font's origin, vgabios"

echo "package: $(basename "$deb"), Depends: $depends"

#!/bin/sh
# Installs a build tree with `cmake --install` into a scratch DESTDIR and checks
# what lands there: the program and its manual page, under the prefix asked
# for, and nothing else; the page is the one in the source tree and renders
# without a warning.
#
#   install_test.sh CMAKE BUILD_DIR PAGE_SOURCE [GROFF [MANDOC]]
set -eu

cmake=$1
build=$2
page_source=$3
groff=${4:-}
mandoc=${5:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The files a user gets. A file meant to be installed goes into this list too.
expected_files() {
  prefix=$1
  page=$2
  printf '%s\n' "$prefix/games/zepmorl" "$prefix/share/man/man6/$page" \
    "$prefix/games/zepmorl-window" "$prefix/share/man/man6/zepmorl-window${page#zepmorl}" \
    "$prefix/share/applications/zepmorl-window.desktop" "$prefix/share/icons/hicolor/128x128/apps/zepmorl-window.png"
}

[ -n "$groff" ] || fail "groff was not found at configure time (Debian package groff-base)"

installed_page=""
for prefix in /usr /opt/zepmorl; do
  root=$tmp/root$(echo "$prefix" | tr / _)
  if ! DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "cmake --install $build --prefix $prefix failed"
  fi

  (cd "$root" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort) >"$tmp/got"
  if [ -f "$root$prefix/share/man/man6/zepmorl.6.gz" ]; then
    page=zepmorl.6.gz
  else
    page=zepmorl.6
  fi
  expected_files "$prefix" "$page" | LC_ALL=C sort >"$tmp/want"
  if ! cmp -s "$tmp/want" "$tmp/got"; then
    echo "installed with --prefix $prefix (- wanted, + installed):" >&2
    diff -u "$tmp/want" "$tmp/got" >&2 || true
    fail "the installed files are not the expected ones"
  fi

  program=$root$prefix/games/zepmorl
  [ "$(stat -c %a "$program")" = 755 ] || fail "$prefix/games/zepmorl has mode $(stat -c %a "$program"), not 755"
  [ "$(head -c 4 "$program" | tail -c 3)" = ELF ] || fail "$prefix/games/zepmorl is not an ELF executable"

  [ "$(head -c 4 "$root$prefix/games/zepmorl-window" | tail -c 3)" = ELF ] || fail "$prefix/games/zepmorl-window is not an ELF executable"
  grep -qx 'Exec=zepmorl-window' "$root$prefix/share/applications/zepmorl-window.desktop" || fail "the desktop entry does not start zepmorl-window"
  grep -qx 'Categories=Game;' "$root$prefix/share/applications/zepmorl-window.desktop" || fail "the desktop entry is not in the Game category"
  [ "$(head -c 4 "$root$prefix/share/icons/hicolor/128x128/apps/zepmorl-window.png" | tail -c 3)" = PNG ] || fail "the icon is not a PNG file"

  page_file=$root$prefix/share/man/man6/$page
  [ "$(stat -c %a "$page_file")" = 644 ] || fail "the manual page has mode $(stat -c %a "$page_file"), not 644"
  installed_page=$page_file
done

# The page under /opt/zepmorl is checked the same as the one under /usr; read the last.
case $installed_page in
  *.gz)
    gzip -t "$installed_page" || fail "the installed manual page is not a sound gzip file"
    gzip -dc "$installed_page" >"$tmp/zepmorl.6"
    ;;
  *)
    cp "$installed_page" "$tmp/zepmorl.6"
    ;;
esac
cmp -s "$page_source" "$tmp/zepmorl.6" || fail "the installed manual page differs from $page_source (stale build?)"

"$groff" -ww -z -man "$tmp/zepmorl.6" 2>"$tmp/warnings" || fail "groff failed on the manual page"
if [ -s "$tmp/warnings" ]; then
  cat "$tmp/warnings" >&2
  fail "groff warns about the manual page"
fi

# Rendered, it is a page of section 6 with a NAME line for the program.
"$groff" -man -Tascii -P-cbou "$tmp/zepmorl.6" >"$tmp/rendered" 2>/dev/null
head -n 1 "$tmp/rendered" | grep -q '^ZEPMORL(6) ' || fail "the rendered page does not start with ZEPMORL(6)"
grep -q '^ *zepmorl, zepmorl-window - ' "$tmp/rendered" || fail "the rendered page has no NAME line for zepmorl and zepmorl-window"

if [ -n "$mandoc" ]; then
  if ! "$mandoc" -T lint -W warning "$tmp/zepmorl.6" >"$tmp/lint" 2>&1; then
    cat "$tmp/lint" >&2
    fail "mandoc -T lint warns about the manual page"
  fi
fi

echo "install: games/zepmorl and share/man/man6/$(basename "$installed_page") land under /usr and /opt/zepmorl; the page renders cleanly"

#!/bin/sh
# Builds the Debian packages from a build tree with CPack into a scratch folder
# and checks each one's control fields and contents, and lintian's verdict.
#
#   package_test.sh CPACK BUILD_DIR VERSION [LINTIAN]
set -eu

cpack=$1
build=$2
version=$3
lintian=${4:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing (Debian package dpkg)"
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (Debian package dpkg-dev)"
command -v file >/dev/null || fail "file is missing (Debian package file): the dependency scan runs it"
[ -n "$lintian" ] || fail "lintian was not found at configure time (Debian package lintian)"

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
deb_of() {
  deb=$tmp/out/$1_${version}_$2.deb
  [ -f "$deb" ] || { ls -l "$tmp/out" >&2; fail "no $1_${version}_$2.deb was made"; }
}
field() {
  dpkg-deb -f "$deb" "$1"
}
expect_field() {
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$(basename "$deb"): control field $1 is '$got', not '$2'"
}
# The files of a package, sorted, folders left out.
contents() {
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort
}
expect_contents() {
  contents >"$tmp/got"
  printf '%s\n' "$@" | LC_ALL=C sort >"$tmp/want"
  if ! cmp -s "$tmp/want" "$tmp/got"; then
    echo "$(basename "$deb") contents (- wanted, + in the package):" >&2
    diff -u "$tmp/want" "$tmp/got" >&2 || true
    fail "$(basename "$deb") does not hold the expected files"
  fi
}
mode_of() {
  dpkg-deb -c "$deb" | awk -v f="$1" '$6 == f { print $1 }'
}
# What every package of the project carries: its control fields, a summary and a
# long description, Debian's copyright and changelog files.
common_checks() {
  expect_field Package "$1"
  expect_field Version "$version"
  expect_field Section games
  expect_field Priority optional
  field Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' \
    || fail "$1: control field Maintainer '$(field Maintainer)' is not 'name <address>'"
  field Description >"$tmp/description"
  [ -n "$(head -n 1 "$tmp/description")" ] || fail "$1 has no summary line"
  [ "$(wc -l <"$tmp/description")" -ge 2 ] || fail "$1 has no long description"
  if tail -n +2 "$tmp/description" | grep -qv '^ '; then
    fail "$1: a line of the long description is not indented"
  fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$1/copyright" >"$tmp/copyright"
  head -n 1 "$tmp/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$1: the copyright file does not open with the machine-readable Format line"
  for licence in Expat LGPL-2.1; do
    grep -qx "License: $licence" "$tmp/copyright" || fail "$1: the copyright file has no 'License: $licence' paragraph"
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$1/changelog.gz" | gzip -dc >"$tmp/changelog"
  head -n 1 "$tmp/changelog" | grep -q "^zepmorl ($version) " \
    || fail "$1: the changelog's latest entry is not version $version"
}

# The terminal show: the program and its page, and only the C and C++ runtimes below it.
deb_of zepmorl "$arch"
common_checks zepmorl
expect_field Architecture "$arch"
expect_contents ./usr/games/zepmorl ./usr/share/man/man6/zepmorl.6.gz \
  ./usr/share/doc/zepmorl/copyright ./usr/share/doc/zepmorl/changelog.gz
[ "$(mode_of ./usr/games/zepmorl)" = -rwxr-xr-x ] || fail "/usr/games/zepmorl in the package is not mode 755"
depends=$(field Depends)
echo "$depends" | grep -Eq '(^|, )libc6( |,|$)' || fail "zepmorl: Depends '$depends' does not name libc6 (was dpkg-shlibdeps run?)"
echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | while read -r dep; do
  case $dep in
    libc6 | libstdc++6 | libgcc-s1 | libtinfo6) ;;
    *) fail "zepmorl depends on $dep, beyond the C and C++ runtimes and terminfo" ;;
  esac
done
terminal_depends=$depends

# The window: its program, page, desktop entry and icon, with SDL and the terminal show's page.
deb_of zepmorl-window "$arch"
common_checks zepmorl-window
expect_contents ./usr/games/zepmorl-window ./usr/share/man/man6/zepmorl-window.6.gz \
  ./usr/share/applications/zepmorl-window.desktop ./usr/share/icons/hicolor/128x128/apps/zepmorl-window.png \
  ./usr/share/doc/zepmorl-window/copyright ./usr/share/doc/zepmorl-window/changelog.gz
[ "$(mode_of ./usr/games/zepmorl-window)" = -rwxr-xr-x ] || fail "/usr/games/zepmorl-window in the package is not mode 755"
depends=$(field Depends)
echo "$depends" | grep -Eq '(^|, )libsdl2-2\.0-0( |,|$)' || fail "zepmorl-window: Depends '$depends' does not name libsdl2-2.0-0"
echo "$depends" | grep -Eq "(^|, )zepmorl \(= $version\)" || fail "zepmorl-window: Depends '$depends' does not name zepmorl (= $version), whose page it points to"

# The server: the show's own sshd (its unit, configuration, PAM service and
# limits, its start and sshd under the service's name), the telnet units, the
# gate and the session programs; nothing in the administrator's /etc/ssh.
# It holds a program of its own, the daemon, where that is built: then it is
# made for this architecture, and for all otherwise.
server_arch=all
[ -f "$tmp/out/zepmorl-server_${version}_${arch}.deb" ] && server_arch=$arch
if [ -f "$tmp/out/zepmorl-server_${version}_${server_arch}.deb" ]; then
  deb_of zepmorl-server "$server_arch"
  common_checks zepmorl-server
  daemon_files=
  if [ "$server_arch" != all ]; then
    daemon_units=$(contents | sed -n 's|^\(\./.*lib/systemd/system\)/zepmorl-daemon\.service$|\1|p')
    [ -n "$daemon_units" ] || fail "zepmorl-server is built for $arch but has no zepmorl-daemon.service"
    daemon_files="./usr/libexec/zepmorl-server/zepmorl-daemon $daemon_units/zepmorl-daemon.service
      $daemon_units/zepmorl-daemon-telnet.socket $daemon_units/zepmorl-daemon-ssh.socket"
  fi
  units=$(contents | sed -n 's|^\(\./.*lib/systemd/system\)/zepmorl-ssh\.service$|\1|p')
  [ -n "$units" ] || fail "zepmorl-server has no zepmorl-ssh.service"
  libexec=./usr/libexec/zepmorl-server
  expect_contents ./etc/zepmorl-server/sshd_config ./etc/zepmorl-server/limits.conf ./etc/pam.d/zepmorl-sshd \
    "$units/zepmorl-ssh.service" "$units/zepmorl-telnet.socket" "$units/zepmorl-telnet@.service" \
    $libexec/zepmorl-gate $libexec/zepmorl-play $libexec/zepmorl-session $libexec/zepmorl-sshd-start $libexec/zepmorl-sshd \
    ./usr/lib/sysusers.d/zepmorl-server.conf ./usr/lib/tmpfiles.d/zepmorl-server.conf \
    ./usr/share/doc/zepmorl-server/README.md ./usr/share/doc/zepmorl-server/copyright ./usr/share/doc/zepmorl-server/changelog.gz \
    $daemon_files
  for program in zepmorl-gate zepmorl-play zepmorl-session zepmorl-sshd-start; do
    [ "$(mode_of $libexec/$program)" = -rwxr-xr-x ] || fail "$program in zepmorl-server is not mode 755"
  done
  dpkg-deb -c "$deb" | grep -q " $libexec/zepmorl-sshd -> \.\./\.\./sbin/sshd\$" \
    || fail "zepmorl-server: zepmorl-sshd is not a link to sshd"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | LC_ALL=C sort >"$tmp/conffiles"
  printf '%s\n' /etc/pam.d/zepmorl-sshd /etc/zepmorl-server/limits.conf /etc/zepmorl-server/sshd_config >"$tmp/want"
  cmp -s "$tmp/want" "$tmp/conffiles" || fail "zepmorl-server's conffiles are $(tr '\n' ' ' <"$tmp/conffiles")"
  # The configuration sshd will be given is one it takes (its start names the PAM service).
  if [ -x /usr/sbin/sshd ] && [ -d /run/sshd ]; then
    mkdir "$tmp/server"
    dpkg-deb -x "$deb" "$tmp/server"
    ssh-keygen -q -t ed25519 -N '' -f "$tmp/key"
    /usr/sbin/sshd -t -f "$tmp/server/etc/zepmorl-server/sshd_config" -o "HostKey=$tmp/key" -o PidFile=none 2>"$tmp/sshd-t" \
      || { cat "$tmp/sshd-t" >&2; fail "sshd does not take zepmorl-server's sshd_config"; }
  fi
fi

# Debian's package checker finds nothing to warn about in any package made.
for deb in "$tmp"/out/*.deb; do
  if ! "$lintian" --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1; then
    cat "$tmp/lintian" >&2
    fail "lintian reports errors or warnings on $(basename "$deb")"
  fi
  if grep -E '^[EW]: ' "$tmp/lintian" >&2; then
    fail "lintian reports errors or warnings on $(basename "$deb")"
  fi
done

# The programs are built as Debian builds its packages: hardened.
command -v hardening-check >/dev/null || fail "hardening-check is missing (Debian package devscripts)"
mkdir "$tmp/root"
for deb in "$tmp"/out/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
for program in "$tmp"/root/usr/games/* "$tmp"/root/usr/libexec/zepmorl-server/zepmorl-daemon; do
  [ -f "$program" ] || continue
  hardening-check "$program" >"$tmp/hardening" 2>&1 || true
  for property in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    grep -q "^ $property: yes" "$tmp/hardening" || {
      cat "$tmp/hardening" >&2
      fail "hardening-check does not say yes to '$property' for $(basename "$program")"
    }
  done
done

echo "packages: $(cd "$tmp/out" && ls -1 ./*.deb | tr '\n' ' '); zepmorl Depends: $terminal_depends; lintian: clean"

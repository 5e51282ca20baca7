#!/bin/sh
# On a system that has none of the build's packages: installs the packages in
# DIR with apt-get, which pulls only what they declare, and plays the show from
# /usr/games with the answers piped in. Run on a brand-new system:
#
#   FRESH_FILES="$(echo build/package/*.deb)" \
#     ../shared/tools/fresh-machine 'sh tests/install/installed_show.sh /root/files'
set -eu
dir=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "$dir"/zepmorl_*.deb >/dev/null
for tool in cmake g++ ninja; do
  ! command -v $tool >/dev/null || fail "$tool is on this system: it is not one without the build's packages"
done
[ -x /usr/games/zepmorl ] || fail "/usr/games/zepmorl is not there"
out=$(mktemp)
printf 'pa3xyz\rJan\r ' | /usr/games/zepmorl >"$out" || fail "the show did not end with status 0"
for text in 'PA3XYZ to QD3VTW ctl SABM+' 'Hoi Jan,' 'Welkom op mijn Pms te Hoxdam'; do
  grep -q "$text" "$out" || fail "the show's output lacks '$text'"
done
echo "installed_show: zepmorl from /usr/games played the show ($(wc -c <"$out") bytes)"

if ls "$dir"/zepmorl-window_*.deb >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends "$dir"/zepmorl-window_*.deb >/dev/null
  missing=$(ldd /usr/games/zepmorl-window | grep 'not found' || true)
  [ -z "$missing" ] || fail "zepmorl-window lacks libraries: $missing"
  echo "installed_show: zepmorl-window installed with every library it needs"
fi

if ls "$dir"/zepmorl-server_*.deb >/dev/null 2>&1; then
  # The administrator's sshd as it was before, to hold against it after.
  apt-get install -y -qq --no-install-recommends openssh-server >/dev/null
  sums=$(mktemp)
  find /etc/ssh -type f -exec md5sum {} + >"$sums"
  said=$(mktemp)
  apt-get install -y -qq --no-install-recommends "$dir"/zepmorl-server_*.deb >/dev/null 2>"$said"
  # No systemd runs in this chroot: the package says that nothing serves yet.
  grep -q '^zepmorl-server: systemd is not running here, so nothing serves the show' "$said" ||
    fail "zepmorl-server installed without systemd and said nothing of it: $(cat "$said")"
  account=$(getent passwd zepmorl) || fail "zepmorl-server made no account zepmorl"
  [ "$(echo "$account" | cut -d: -f3)" -lt 1000 ] || fail "the account zepmorl is not a system account: $account"
  [ "$(echo "$account" | cut -d: -f6)" = / ] || fail "the account zepmorl's home is not the root folder: $account"
  mkdir -p /run/sshd  # made by the ssh service where it runs
  /usr/sbin/sshd -t || fail "the host's sshd does not take its own configuration any more"
  [ -L /etc/systemd/system/multi-user.target.wants/zepmorl-ssh.service ] || fail "zepmorl-ssh.service is not enabled"
  [ ! -e /etc/systemd/system/sockets.target.wants/zepmorl-telnet.socket ] || fail "the telnet socket was enabled unasked"
  echo "installed_show: zepmorl-server made the locked system account and enabled the show's sshd; the host's sshd takes its own configuration"
  bash "$(dirname "$0")/served_live.sh" "$sums" || fail "the served show, live, failed"

  # Removed, installed again, purged: the show's sshd off and on again, the
  # administrator's never touched, the account and the host key gone at the end.
  apt-get remove -y -qq zepmorl-server >/dev/null
  [ ! -e /etc/systemd/system/multi-user.target.wants/zepmorl-ssh.service ] || fail "removed, zepmorl-ssh.service stays enabled"
  apt-get install -y -qq --no-install-recommends "$dir"/zepmorl-server_*.deb >/dev/null
  [ -L /etc/systemd/system/multi-user.target.wants/zepmorl-ssh.service ] || fail "installed again, zepmorl-ssh.service is not enabled"
  apt-get purge -y -qq zepmorl-server >/dev/null
  ! getent passwd zepmorl >/dev/null || fail "purged, the account zepmorl stays"
  [ ! -e /var/lib/zepmorl-server ] || fail "purged, the show's host key stays"
  [ ! -e /etc/pam.d/zepmorl-sshd ] || fail "purged, its PAM service stays"
  md5sum -c --quiet "$sums" || fail "removing zepmorl-server changed /etc/ssh"
  echo "installed_show: zepmorl-server removed, installed again and purged; /etc/ssh as it was"
fi

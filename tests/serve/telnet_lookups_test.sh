#!/usr/bin/env bash
# A telnet visitor's first byte does not wait on the host's resolver. telnetd
# looks up the host's own name and the visitor's address before it sends
# anything; a resolver that drops queries held such a visitor 5 s a try. Here,
# in a network and a host name of the test's own, the host's name is in no
# hosts file and the name server takes every query and answers none.
#   telnet_lookups_test.sh SERVE_SCRIPT PROGRAM
set -uo pipefail
serve=$1
program=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: serving needs root"; exit 77; }
[ -n "$(find / -maxdepth 0 -perm -o+x)" ] ||
  { echo "skipped: the root folder is closed to other users, so the account cannot run the show"; exit 77; }
if [ -z "${ZEPMORL_LOOKUPS_INSIDE:-}" ]; then
  unshare --net --uts true 2>/dev/null || { echo "skipped: no network namespace of the test's own here"; exit 77; }
  exec env ZEPMORL_LOOKUPS_INSIDE=1 unshare --net --uts -- bash "$0" "$@"
fi
# The host's first name server: the test's loopback takes its address.
name_server=$(awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf 2>/dev/null)
[ -n "$name_server" ] || { echo "skipped: /etc/resolv.conf names no name server"; exit 77; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  # serve-loopback ends its daemons and takes its account away on SIGTERM.
  ((${#pids[@]})) && kill -TERM "${pids[@]}" 2>/dev/null
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

ip link set lo up || fail "cannot bring up the test's loopback"
python3 -c 'import socket; socket.sethostname("zepmorl-lookups-test")' || fail "cannot name the test's host"
case $name_server in
  127.*) ;;
  *:*) ip addr add "$name_server/128" dev lo || fail "cannot take the name server's address $name_server" ;;
  *) ip addr add "$name_server/32" dev lo || fail "cannot take the name server's address $name_server" ;;
esac
python3 -c '
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
open(sys.argv[2], "w").close()
while True:
    s.recv(512)
' "$name_server" "$tmp/name-server-ready" &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/name-server-ready" ] && break; sleep 0.05; done
[ -e "$tmp/name-server-ready" ] || fail "the silent name server did not start"
# Where the host's name is found without a name server (nss-myhostname, say),
# no visitor can wait on one.
timeout 1 getent ahosts zepmorl-lookups-test >/dev/null
[ $? -eq 124 ] || { echo "skipped: here the host's name is found without asking a name server"; exit 77; }

"$serve" --program "$program" --telnet 2323 --ssh 2222 --keys "$tmp/keys" --account zepmorl-lookups \
  >"$tmp/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  grep -q '^serving' "$tmp/serve.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
grep -q '^serving' "$tmp/serve.log" || fail "the daemons did not start: $(tail -n 3 "$tmp/serve.log")"

# telnetd's first byte comes within some 60 ms on a loaded host; a lookup of
# the host's name waits here for a second at least (above).
start=$EPOCHREALTIME
exec 3<>/dev/tcp/127.0.0.1/2323 || fail "cannot connect to telnetd"
read -r -t 3 -N 1 -u 3 _
got=$?
elapsed_ms=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
exec 3>&-
((got == 0)) || fail "no byte from telnetd within 3 s"
((elapsed_ms < 1000)) || fail "telnetd's first byte came after $elapsed_ms ms"
echo "telnetd's first byte after $elapsed_ms ms with a name server that answers nothing"

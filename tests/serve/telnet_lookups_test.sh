#!/usr/bin/env bash
# A telnet visitor's first byte does not wait on the host's resolver. telnetd
# looks up the host's own name and the visitor's address before it sends
# anything; a resolver that drops queries held such a visitor 5 s a try. Here,
# in namespaces of the test's own, the host's name is in no hosts file and the
# only name server takes every query and answers none.
#   telnet_lookups_test.sh SERVE_SCRIPT PROGRAM
set -uo pipefail
serve=$1
program=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: serving needs root"; exit 77; }
[ -n "$(find / -maxdepth 0 -perm -o+x)" ] ||
  { echo "skipped: the root folder is closed to other users, so the account cannot run the show"; exit 77; }
if [ -z "${ZEPMORL_LOOKUPS_INSIDE:-}" ]; then
  unshare --mount --net --uts true 2>/dev/null || { echo "skipped: no namespaces of the test's own here"; exit 77; }
  exec env ZEPMORL_LOOKUPS_INSIDE=1 unshare --mount --net --uts -- bash "$0" "$@"
fi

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
printf 'nameserver 127.0.0.77\noptions timeout:4 attempts:1\n' >"$tmp/resolv.conf"
sed -e 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf >"$tmp/nsswitch.conf"
grep -q '^hosts:' "$tmp/nsswitch.conf" || echo 'hosts: files dns' >>"$tmp/nsswitch.conf"
mount --bind "$tmp/resolv.conf" /etc/resolv.conf && mount --bind "$tmp/nsswitch.conf" /etc/nsswitch.conf ||
  fail "cannot put the test's resolver in place"
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.77", 53))
open(sys.argv[1], "w").close()
while True:
    s.recv(512)
' "$tmp/name-server-ready" &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/name-server-ready" ] && break; sleep 0.05; done
# The trap holds: a lookup of the host's name waits on the silent name server.
timeout 1 getent ahosts zepmorl-lookups-test >/dev/null
[ $? -eq 124 ] || fail "a lookup of the host's name did not wait on the test's name server"

"$serve" --program "$program" --telnet 2323 --ssh 2222 --keys "$tmp/keys" --account zepmorl-lookups \
  >"$tmp/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  grep -q '^serving' "$tmp/serve.log" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
grep -q '^serving' "$tmp/serve.log" || fail "the daemons did not start: $(tail -n 3 "$tmp/serve.log")"

# telnetd starts within some 30 ms on a loaded host; one try at the silent
# name server takes 4 s.
start=$EPOCHREALTIME
exec 3<>/dev/tcp/127.0.0.1/2323 || fail "cannot connect to telnetd"
read -r -t 3 -N 1 -u 3 _
got=$?
elapsed_ms=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
exec 3>&-
((got == 0)) || fail "no byte from telnetd within 3 s"
((elapsed_ms < 2000)) || fail "telnetd's first byte came after $elapsed_ms ms"
echo "telnetd's first byte after $elapsed_ms ms with a name server that answers nothing"

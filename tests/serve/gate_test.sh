#!/usr/bin/env bash
# deploy/zepmorl-gate on its own, no daemon: which visitor gets a place while
# others hold theirs. Sources are SSH_CONNECTION's addresses; a source is an
# IPv4 address or an IPv6 /64 (an IPv4-mapped address is its IPv4 one).
#   gate_test.sh GATE
set -uo pipefail
gate=$1
tmp=$(mktemp -d)
holders=()
# A holder is the gate and, below it, what it runs: both go.
kill_holders() {
  local pid
  for pid in "${holders[@]}"; do kill -KILL $(ps -o pid= --ppid "$pid") "$pid" 2>/dev/null; done
  wait 2>/dev/null
  holders=()
}
cleanup() {
  exec 2>/dev/null
  ((${#holders[@]})) && kill_holders
  rm -rf "$tmp"
}
trap cleanup EXIT
# The shell's notes on the holders it kills; what a visitor reads comes on stdout.
exec 2>/dev/null
full="the show is full, try again in a minute"
cannot="the show cannot start just now, try again later"
failures=0

# Takes a place for ADDRESS and holds it (a sleep in its place) until the row ends.
hold() {
  SSH_CONNECTION="$1 50000 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max "$max" --per-source "$share" \
    --from ssh --log stderr -- sleep 30 >"$tmp/held.out" 2>>"$tmp/log" &
  holders+=($!)
  sleep 0.3
}
# What the visitor reads; the gate's log lines go to $tmp/log.
visit() {
  SSH_CONNECTION="$1 50000 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max "$max" --per-source "$share" \
    --from ssh --log stderr -- echo PLAYS 2>>"$tmp/log" | tr -d '\r'
}
fail() {
  echo "gate: FAIL  $*"
  failures=$((failures + 1))
}

# name | cap | share | addresses that hold places | the visitor | what the visitor reads
while IFS='|' read -r name max share held visitor want; do
  [ -n "$name" ] || continue
  rm -rf "$tmp/slots"
  mkdir -m 0700 "$tmp/slots"
  for address in $held; do hold "$address"; done
  got=$(visit "$visitor")
  [ "$want" = full ] && want=$full
  [ "$want" = cannot ] && want=$cannot
  if [ "$got" = "$want" ]; then
    echo "gate: ok    $name"
  else
    echo "gate: FAIL  $name: read '$got', not '$want'"
    failures=$((failures + 1))
  fi
  kill_holders
done <<'ROWS'
an empty show lets a visitor in|2|1||198.51.100.7|PLAYS
another IPv4 address is another source|5|1|198.51.100.7|198.51.100.8|PLAYS
one IPv4 address past its share|5|2|198.51.100.7 198.51.100.7|198.51.100.7|full
past the overall cap, a new source too|2|2|198.51.100.7 198.51.100.8|203.0.113.1|full
one IPv6 /64 is one source|5|1|2001:db8:1:2::1|2001:db8:1:2:ffff::9|full
another /64 is another source|5|1|2001:db8:1:2::1|2001:db8:1:3::1|PLAYS
an IPv4-mapped address is its IPv4 one|5|1|198.51.100.7|::ffff:198.51.100.7|full
a zone is no part of the source|5|1|fe80::1%eth0|fe80::2%eth1|full
a lone zoned IPv6 visitor plays|5|1||fe80::2%eth1|PLAYS
no address from sshd: the gate's own fault, not full|5|5||not-an-address|cannot
ROWS

# The log: a line per visit at its end, a refusal at its level, a fault apart from "full".
rm -rf "$tmp/slots" "$tmp/log"
mkdir -m 0700 "$tmp/slots"
max=5 share=1
hold 198.51.100.7
visit 198.51.100.7 >/dev/null
visit 2001:db8::9 >/dev/null
visit not-an-address >/dev/null
SSH_CONNECTION="198.51.100.8 50001 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max 5 --per-source 1 \
  --from ssh --log stderr -- sh -c 'exit 3' 2>>"$tmp/log" >/dev/null
kill_holders
stamp='at=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'
for want in "^<5>refused $stamp from=198\.51\.100\.7:50000 protocol=ssh ended=refused-source\$" \
  "^<6>visit $stamp from=\[2001:db8::9\]:50000 protocol=ssh term=[^ ]+ seconds=[0-9]+ ended=played\$" \
  "^<6>visit $stamp from=198\.51\.100\.8:50001 protocol=ssh term=[^ ]+ seconds=[0-9]+ ended=status-3\$" \
  "^<3>refused $stamp from=not-an-address:50000 protocol=ssh ended=fault why=\"no address in SSH_CONNECTION\"\$"; do
  grep -q -E "$want" "$tmp/log" && echo "gate: ok    logged: $want" || fail "not logged: $want; the log: $(cat "$tmp/log")"
done
grep -q 'ended=refused-full' "$tmp/log" && fail "a fault or a source's cap logged as full: $(cat "$tmp/log")"

# Under sshd a session's standard error is the visitor's: the lines go to a syslog socket instead.
rm -rf "$tmp/slots"
mkdir -m 0700 "$tmp/slots"
socat -u "UNIX-RECV:$tmp/dev-log" "OPEN:$tmp/received,creat,append" &
receiver=$!
for ((i = 0; i < 50; i++)); do [ -S "$tmp/dev-log" ] && break; sleep 0.02; done
got=$(SSH_CONNECTION="198.51.100.9 50009 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max 5 --per-source 5 \
  --from ssh --log "$tmp/dev-log" -- echo PLAYS 2>&1 | tr -d '\r')
for ((i = 0; i < 50; i++)); do [ -s "$tmp/received" ] && break; sleep 0.02; done
kill "$receiver" 2>/dev/null
wait "$receiver" 2>/dev/null
want='^<30>zepmorl-gate\[[0-9]+\]: visit at=[^ ]+ from=198\.51\.100\.9:50009 protocol=ssh term=[^ ]+ seconds=[0-9]+ ended=played$'
if [ "$got" = PLAYS ] && grep -q -E "$want" "$tmp/received"; then
  echo "gate: ok    to a syslog socket, nothing on the visitor's standard error"
else
  fail "to a syslog socket: the visitor read '$got'; the socket got '$(cat "$tmp/received" 2>/dev/null)'"
fi

# A flood of refusals: at most five lines a second from all the gates, the rest counted.
rm -rf "$tmp/slots" "$tmp/log"
mkdir -m 0700 "$tmp/slots"
max=5 share=1
hold 198.51.100.7
for i in $(seq 30); do visit 198.51.100.7 >/dev/null; done
sleep 1.1
visit 198.51.100.7 >/dev/null
kill_holders
written=$(grep -c -E '^<5>refused at=.* ended=refused-source$' "$tmp/log")
left_out=$(awk '/^<5>refused [0-9]+ more not written$/ { n += $2 } END { print n + 0 }' "$tmp/log")
if ((written + left_out == 31 && left_out > 0)); then
  echo "gate: ok    a flood of 31 refusals: $written lines, $left_out counted"
else
  fail "a flood of 31 refusals: $written lines, $left_out counted; the log: $(cat "$tmp/log")"
fi

# A place comes back once its holder has gone, however it ended.
rm -rf "$tmp/slots"
mkdir -m 0700 "$tmp/slots"
max=1 share=1
hold 198.51.100.7
kill_holders
got=$(visit 198.51.100.7)
if [ "$got" = PLAYS ]; then echo "gate: ok    a killed holder's place is free again"; else
  echo "gate: FAIL  a killed holder's place stayed taken: '$got'"
  failures=$((failures + 1))
fi

# Held to a start: what has not told descriptor 9 in time is ended; what has plays on.
rm -rf "$tmp/slots"
mkdir -m 0700 "$tmp/slots"
start_within() {
  SSH_CONNECTION="198.51.100.7 50000 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max 5 --per-source 5 \
    --from ssh --start-within 1 -- sh -c "$1"
}
begun=$EPOCHREALTIME
got=$(start_within 'exec sleep 4')
waited=$(awk -v a="$begun" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
if [ -z "$got" ] && awk -v t="$waited" 'BEGIN { exit !(t >= 0.9 && t < 3) }'; then
  echo "gate: ok    a session that does not start within its bound is ended (after $waited s)"
else
  echo "gate: FAIL  a session that did not start read '$got' and was ended after $waited s"
  failures=$((failures + 1))
fi
got=$(start_within 'echo >&9; exec 9>&-; sleep 2; echo PLAYED-ON')
if [ "$got" = PLAYED-ON ]; then echo "gate: ok    a session that starts in time plays on past the bound"; else
  echo "gate: FAIL  a session that started in time read '$got'"
  failures=$((failures + 1))
fi

((failures == 0)) || { echo "gate: $failures rows failed" >&2; exit 1; }

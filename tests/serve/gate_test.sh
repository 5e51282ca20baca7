#!/usr/bin/env bash
# deploy/zepmorl-gate on its own, no daemon: which visitor gets a place while
# others hold theirs. Sources are SSH_CONNECTION's addresses; a source is an
# IPv4 address or an IPv6 /64 (an IPv4-mapped address is its IPv4 one).
#   gate_test.sh GATE
set -uo pipefail
gate=$1
tmp=$(mktemp -d)
holders=()
cleanup() {
  exec 2>/dev/null
  ((${#holders[@]})) && kill -KILL "${holders[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
# The shell's notes on the holders it kills; what a visitor reads comes on stdout.
exec 2>/dev/null
full="the show is full, try again in a minute"
failures=0

# Takes a place for ADDRESS and holds it (a sleep in its place) until the row ends.
hold() {
  SSH_CONNECTION="$1 50000 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max "$max" --per-source "$share" \
    --from ssh -- sleep 30 >"$tmp/held.out" &
  holders+=($!)
  sleep 0.3
}
visit() {
  SSH_CONNECTION="$1 50000 192.0.2.1 22" perl "$gate" --slots "$tmp/slots" --max "$max" --per-source "$share" \
    --from ssh -- echo PLAYS 2>&1 | tr -d '\r'
}

# name | cap | share | addresses that hold places | the visitor | what the visitor reads
while IFS='|' read -r name max share held visitor want; do
  [ -n "$name" ] || continue
  rm -rf "$tmp/slots"
  mkdir -m 0700 "$tmp/slots"
  for address in $held; do hold "$address"; done
  got=$(visit "$visitor")
  [ "$want" = full ] && want=$full
  if [ "$got" = "$want" ]; then
    echo "gate: ok    $name"
  else
    echo "gate: FAIL  $name: read '$got', not '$want'"
    failures=$((failures + 1))
  fi
  kill -KILL "${holders[@]}" 2>/dev/null
  wait 2>/dev/null
  holders=()
done <<'ROWS'
an empty show lets a visitor in|2|1||198.51.100.7|PLAYS
another IPv4 address is another source|5|1|198.51.100.7|198.51.100.8|PLAYS
one IPv4 address past its share|5|2|198.51.100.7 198.51.100.7|198.51.100.7|full
past the overall cap, a new source too|2|2|198.51.100.7 198.51.100.8|203.0.113.1|full
one IPv6 /64 is one source|5|1|2001:db8:1:2::1|2001:db8:1:2:ffff::9|full
another /64 is another source|5|1|2001:db8:1:2::1|2001:db8:1:3::1|PLAYS
an IPv4-mapped address is its IPv4 one|5|1|198.51.100.7|::ffff:198.51.100.7|full
a zone is no part of the source|5|1|fe80::1%eth0|fe80::2%eth1|full
no address from sshd: refused, one line|5|5||not-an-address|full
ROWS

# A place comes back once its holder has gone, however it ended.
rm -rf "$tmp/slots"
mkdir -m 0700 "$tmp/slots"
max=1 share=1
hold 198.51.100.7
kill -KILL "${holders[@]}"
wait 2>/dev/null
holders=()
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

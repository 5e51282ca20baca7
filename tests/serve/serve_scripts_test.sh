#!/usr/bin/env bash
# scripts/serve's options and failures, and the daemon way's loopback serve
# (deploy/serve-daemon-loopback) with its options, addresses, taken ports and
# stop, on ports of its own:
#   serve_scripts_test.sh PROJECT_DIR ZEPMORL_DAEMON
set -euo pipefail
project=$1
daemon=$2
serve=$project/scripts/serve
loopback=$project/deploy/serve-daemon-loopback
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
has_v6=0
grep -q -i '^0\{31\}1 .* lo$' /proc/net/if_inet6 2>/dev/null && has_v6=1

# A free port into VAR: one that nothing on 127.0.0.1 answers, from a range of our own.
next_port=$((20000 + ($$ % 20000)))
take_port() {
  while timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$next_port" 2>/dev/null; do next_port=$((next_port + 1)); done
  printf -v "$1" '%s' "$next_port"
  next_port=$((next_port + 1))
}

# What a connection reads within a second (its first line or bytes).
reads() {  # ADDRESS PORT
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1" || exit 1; timeout 1 cat <&3' "$1" "$2" 2>/dev/null | tr -d '\r\0' || true
}
accepts() {  # ADDRESS PORT
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$1" "$2" 2>/dev/null
}

# Starts the daemon way in the background with these options; its output in $work/NAME.
start() {  # NAME OPTION...
  local name=$1
  shift
  "$loopback" --daemon "$daemon" --keys "$work/keys" "$@" >"$work/$name" 2>&1 &
  pids+=($!)
  local give_up=$((SECONDS + 20))
  until grep -q '^serving' "$work/$name"; do
    kill -0 "${pids[-1]}" 2>/dev/null || { fail "$name ended: $(cat "$work/$name")"; return 1; }
    ((SECONDS < give_up)) || { fail "$name never said it serves: $(cat "$work/$name")"; return 1; }
    sleep 0.05
  done
}

# serve's own options: its help offers them, and what it refuses names serve.
help=$("$serve" --help)
for option in --daemon --ssh --telnet --address --max-sessions --per-source --session-limit; do
  grep -q -- "$option" <<<"$help" || fail "serve --help does not offer $option"
done
for args in "--bogus" "--daemon --address" "--ssh" "--daemon --account zepmorl"; do
  status=0
  said=$("$serve" $args 2>&1) || status=$?
  ((status == 2)) || fail "serve $args: status $status, not 2"
  grep -q '^usage: scripts/serve \|^serve: ' <<<"$said" || fail "serve $args said: $said"
  if grep -q 'deploy/' <<<"$said"; then fail "serve $args names a script the user never ran: $said"; fi
done

# Both loopback addresses, every option passed on: one visitor from a source.
take_port ssh_port
take_port telnet_port
start both --ssh "$ssh_port" --telnet "$telnet_port" --per-source 1 || true
if ((has_v6)); then
  grep -q "^serving the show on 127.0.0.1 and ::1 " "$work/both" || fail "the banner: $(cat "$work/both")"
  grep -q "^  telnet localhost $telnet_port\$" "$work/both" || fail "the banner: $(cat "$work/both")"
  grep -q "^  ssh -p $ssh_port visitor@localhost\$" "$work/both" || fail "the banner: $(cat "$work/both")"
  addresses=(127.0.0.1 ::1)
else
  grep -q "^  telnet 127.0.0.1 $telnet_port\$" "$work/both" || fail "the banner: $(cat "$work/both")"
  addresses=(127.0.0.1)
fi
for a in "${addresses[@]}"; do
  for port in "$ssh_port" "$telnet_port"; do accepts "$a" "$port" || fail "nothing answers on $a port $port"; done
done
# A place held from 127.0.0.1; the next from there is refused, one from ::1 is not.
exec 7<>"/dev/tcp/127.0.0.1/$telnet_port"
sleep 0.3
grep -q 'full' <<<"$(reads 127.0.0.1 "$telnet_port")" || fail "--per-source 1 let a second visitor from one source in"
if ((has_v6)); then
  if grep -q 'full' <<<"$(reads ::1 "$telnet_port")"; then fail "a visitor from another source was refused"; fi
fi
exec 7<&-

# --max-sessions reaches the daemon; --address serves that address alone.
take_port ssh_port2
take_port telnet_port2
start one --ssh "$ssh_port2" --telnet "$telnet_port2" --address 127.0.0.1 --max-sessions 1 || true
grep -q "^  telnet 127.0.0.1 $telnet_port2\$" "$work/one" || fail "the banner with --address: $(cat "$work/one")"
if ((has_v6)) && accepts ::1 "$telnet_port2"; then fail "--address 127.0.0.1 serves on ::1 too"; fi
exec 7<>"/dev/tcp/127.0.0.1/$telnet_port2"
sleep 0.3
# The place is taken overall: the source's own share would let the next one in.
grep -q 'full' <<<"$(reads 127.0.0.1 "$telnet_port2")" || fail "--max-sessions 1 let a second visitor in"
exec 7<&-

# A taken port: the option that moves it, said at once, nothing served.
for option in --ssh --telnet; do
  take_port other
  if [ "$option" = --ssh ]; then ports=(--ssh "$ssh_port" --telnet "$other"); taken=$ssh_port
  else ports=(--ssh "$other" --telnet "$telnet_port"); taken=$telnet_port; fi
  status=0
  started=$SECONDS
  said=$("$loopback" --daemon "$daemon" --keys "$work/keys" "${ports[@]}" 2>&1) || status=$?
  ((status == 1)) || fail "$option taken: status $status"
  grep -q -- "$option PORT" <<<"$said" || fail "$option taken, not named: $said"
  grep -q -- ":$taken" <<<"$said" || fail "$option taken, the port not named: $said"
  if grep -q 'serving' <<<"$said"; then fail "$option taken, and it said it serves: $said"; fi
  ((SECONDS - started <= 5)) || fail "$option taken: it took $((SECONDS - started)) s to say so"
  if accepts 127.0.0.1 "$other"; then fail "$option taken: the other port was left served"; fi
done

# SIGTERM ends it, and its ports with it.
kill -TERM "${pids[0]}"
status=0
wait "${pids[0]}" || status=$?
((status == 0)) || fail "stopped, it ended with status $status"
if accepts 127.0.0.1 "$telnet_port"; then fail "its telnet port is still served after the stop"; fi

((failures == 0)) && echo "serve scripts: all passed"
exit $((failures > 0))

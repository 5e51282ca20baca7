#!/usr/bin/env bash
# The installed zepmorl-server, live, as a hostile visitor meets it: run by
# installed_show.sh on a brand-new system once the packages are in, as root.
# With no systemd running there, the daemons are started as the units start
# them: the show's sshd by the package's own start with its configuration
# (moved to a free port on 127.0.0.1), telnet by the unit's command line behind
# systemd-socket-activate as the account, and the administrator's sshd as
# Debian configures it. One row of the table per case; every row runs.
#
#   served_live.sh ETC_SSH_SUMS    (md5sum of /etc/ssh's files before the install)
set -uo pipefail
sums_before=$1
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends python3 inetutils-telnet procps >/dev/null || exit 1

tmp=$(mktemp -d)
# An input for visitors that stays open and sends nothing.
mkfifo "$tmp/quiet"
exec 4<>"$tmp/quiet"
pids=()
# Only what this test started is ended: the processes below its own.
tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do tree "$child"; done
  echo "$1"
}
end_all() {
  local pid
  for pid in "$@"; do kill -KILL $(tree "$pid") 2>/dev/null; done
}
cleanup() {
  exec 2>/dev/null  # the shell's notes on the jobs it loses
  end_all "${pids[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
show_port=$(free_port)
telnet_port=$(free_port)
admin_port=$(free_port)
full_line="the show is full, try again in a minute"
unit_dir=$(dirname "$(ls /lib/systemd/system/zepmorl-ssh.service /usr/lib/systemd/system/zepmorl-ssh.service 2>/dev/null | head -n 1)")

# What boot and the units would do: the visitors' places, the daemons.
systemd-tmpfiles --create zepmorl-server.conf
install -d -m 0755 /run/sshd
sed -e "s/^Port .*/Port $show_port/" -e "s/^#ListenAddress .*/ListenAddress 127.0.0.1/" \
  /etc/zepmorl-server/sshd_config >"$tmp/show_sshd_config"
/usr/libexec/zepmorl-server/zepmorl-sshd-start "$tmp/show_sshd_config" 2>"$tmp/show-sshd.log" &
pids+=($!)
telnet_command=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit_dir/zepmorl-telnet@.service" | sed -e 's/^ExecStart=-\{0,1\}//' -e 's/\\$//' | tr '\n' ' ')
# shellcheck disable=SC2086
systemd-socket-activate -l "127.0.0.1:$telnet_port" -a --inetd \
  setpriv --reuid=zepmorl --regid=zepmorl --clear-groups --no-new-privs $telnet_command 2>"$tmp/telnet.log" &
pids+=($!)
/usr/sbin/sshd -D -p "$admin_port" -o ListenAddress=127.0.0.1 2>"$tmp/admin-sshd.log" &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$show_port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$telnet_port") 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$admin_port") 2>/dev/null && break
  sleep 0.1
done

# The visitor's ssh: no keys, no known hosts; then -p PORT and the rest.
ssh_to=(ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
  -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile=/dev/null -p)
# Seconds, with a fraction, that a command took.
took() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# Sessions that hold a place: ssh -T with an input that stays open and quiet.
holders=()
hold() {  # COUNT [SSH OPTIONS...]
  local count=$1 i
  shift
  for ((i = 0; i < count; i++)); do
    "${ssh_to[@]}" "$show_port" -T "$@" zepmorl@127.0.0.1 <"$tmp/quiet" >/dev/null 2>&1 &
    holders+=($!)
    # One at a time: a source may have only 4 logins in progress (PerSourceMaxStartups).
    sleep 0.5
  done
  sleep 2
}
release() {
  end_all "${holders[@]}"
  holders=()
  sleep 2
}

failures=0
row() {  # NAME FUNCTION
  local out
  if out=$("$2" 2>&1); then
    echo "served_live: ok    $1${out:+: $out}"
  else
    echo "served_live: FAIL  $1${out:+: $out}"
    failures=$((failures + 1))
  fi
}

visitor_plays() {
  local out
  out=$(timeout 14 "${ssh_to[@]}" "$show_port" -tt zepmorl@127.0.0.1 <"$tmp/quiet" 2>&1)
  grep -q "ZEP MORL" <<<"$out" || { echo "no title card over SSH: $(head -c 300 <<<"$out")"; return 1; }
  for text in "Last login" "Could not chdir" "$(uname -r)" "Debian GNU/Linux comes with"; do
    ! grep -qF "$text" <<<"$out" || { echo "a visitor reads '$text'"; return 1; }
  done
  out=$(timeout 14 telnet 127.0.0.1 "$telnet_port" <"$tmp/quiet" 2>&1 | tr -d '\0')
  grep -q "ZEP MORL" <<<"$out" || { echo "no title card over telnet: $(head -c 300 <<<"$out")"; return 1; }
}

refused_reads_one_line() {
  local out kind
  hold 8
  for kind in -T -tt; do
    out=$(timeout 8 "${ssh_to[@]}" "$show_port" "$kind" zepmorl@127.0.0.1 </dev/null 2>&1 | tr -d '\r')
    [ "$out" = "$full_line" ] || { echo "ssh $kind, past the cap, read: $(head -c 400 <<<"$out")"; release; return 1; }
  done
  out=$(timeout 8 telnet 127.0.0.1 "$telnet_port" <"$tmp/quiet" 2>&1 | tr -d "\r")
  grep -qx "$full_line" <<<"$out" || { echo "telnet, past the cap, read: $out"; release; return 1; }
  for text in "Last login" "$(uname -r)" "Debian GNU/Linux comes with" "too many logins" "Could not chdir"; do
    ! grep -qiF "$text" <<<"$out" || { echo "a refused visitor reads '$text'"; release; return 1; }
  done
  release
}

unterminal_sessions_counted() {
  local out
  hold 8
  out=$(timeout 8 "${ssh_to[@]}" "$show_port" -T zepmorl@127.0.0.1 </dev/null 2>&1 | tr -d '\r')
  release
  [ "$out" = "$full_line" ] || { echo "a ninth -T session from one address got: $(head -c 200 <<<"$out")"; return 1; }
}

one_address_cannot_take_the_cap() {
  local out
  hold 8
  out=$(timeout 14 "${ssh_to[@]}" "$show_port" -tt -b 127.0.0.2 zepmorl@127.0.0.1 <"$tmp/quiet" 2>&1)
  release
  grep -q "ZEP MORL" <<<"$out" || { echo "another address was shut out: $(head -c 200 <<<"$out")"; return 1; }
}

no_session_connections_closed() {
  local opts t
  for opts in "-N" "-N -L $(free_port):127.0.0.1:9" "-N -M -S $tmp/master"; do
    # shellcheck disable=SC2086
    t=$(took timeout 60 "${ssh_to[@]}" "$show_port" $opts -o ServerAliveInterval=1 zepmorl@127.0.0.1)
    # Closed by UnusedConnectionTimeout (5 s), not refused at once.
    within 3 "$t" && within "$t" 8 || { echo "ssh $opts ended after $t s"; return 1; }
    echo -n "ssh $opts closed after $t s; "
  done
}

silent_connections_dropped() {
  local ssh_t telnet_t
  ssh_t=$(took bash -c "exec 3<>/dev/tcp/127.0.0.1/$show_port; cat <&3")
  telnet_t=$(took bash -c "exec 3<>/dev/tcp/127.0.0.1/$telnet_port; cat <&3")
  echo "silent SSH closed after $ssh_t s, silent telnet after $telnet_t s"
  # LoginGraceTime 60, and the gate's 30 s for telnet's options.
  within 55 "$ssh_t" && within "$ssh_t" 75 && within 25 "$telnet_t" && within "$telnet_t" 40
}

admin_sshd_untouched_and_reachable() {
  local i flood=() banner
  md5sum -c --quiet "$sums_before" || { echo "/etc/ssh changed"; return 1; }
  [ -z "$(ls /etc/ssh/sshd_config.d/ 2>/dev/null)" ] || { echo "a drop-in in /etc/ssh/sshd_config.d"; return 1; }
  /usr/sbin/sshd -T -C user=zepmorl,host=x,addr=192.0.2.1 | grep -qi '^forcecommand ' && { echo "the host's sshd forces a command"; return 1; }
  # The show's sshd flooded with silent connections past its MaxStartups.
  for ((i = 0; i < 250; i++)); do
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$show_port; sleep 20" 2>/dev/null &
    flood+=($!)
  done
  sleep 2
  banner=$(timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$admin_port; head -n 1 <&3")
  end_all "${flood[@]}"
  [[ $banner == SSH-2.0-* ]] || { echo "the administrator's sshd did not answer while the show's was flooded"; return 1; }
  echo "the administrator's sshd answered at once under a flood of 250"
}

resize_storm_bounded() {
  python3 - "$show_port" "$telnet_port" "${pids[0]}" "${pids[1]}" <<'PY'
import os, pty, select, signal, struct, sys, time, fcntl, termios
tick = os.sysconf("SC_CLK_TCK")
daemons = {int(sys.argv[3]), int(sys.argv[4])}
# The processes below the show's daemons only: this system shares its processes' table with others.
def cpu():
    found, parent = {}, {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            text = open("/proc/%s/stat" % p).read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        f = text[text.rindex(")") + 2:].split()
        parent[int(p)] = int(f[1])
        found[int(p)] = (name, 0, (int(f[11]) + int(f[12])) / tick)
    def below(p):
        for _ in range(16):
            p = parent.get(p, 0)
            if p in daemons: return True
            if p <= 1: return False
        return False
    return {p: v for p, v in found.items() if below(p)}
def storm(command, resizes=16000, seconds=10.0):
    before = cpu()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execvp(command[0], command)
    def read_for(t):
        end = time.time() + t
        while time.time() < end:
            if select.select([fd], [], [], max(0, end - time.time()))[0]:
                try: os.read(fd, 65536)
                except OSError: return
    read_for(3)
    mine = {p: v for p, v in cpu().items() if p not in before and v[0] not in ("ssh", "telnet", "python3")}
    start = time.time()
    for i in range(resizes):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25 + i % 20, 80 + i % 40, 0, 0))
        read_for(start + seconds * (i + 1) / resizes - time.time())
    read_for(1)
    after = cpu()
    wall = time.time() - start
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    used = {}
    for p, (name, owner, t0) in mine.items():
        if p in after:
            used[name] = used.get(name, 0) + after[p][2] - t0
    return wall, used
ok = True
for name, command in (("ssh", ["ssh", "-tt", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                               "-o", "LogLevel=ERROR", "-p", sys.argv[1], "zepmorl@127.0.0.1"]),
                      ("telnet", ["telnet", "127.0.0.1", sys.argv[2]])):
    wall, used = storm(command)
    total, show = sum(used.values()), used.get("zepmorl", 0)
    print("%s: 16000 resizes in %.1f s cost %.2f CPU-s (%s);" % (name, wall, total, ", ".join("%s %.2f" % kv for kv in sorted(used.items()))), end=" ")
    # The show repaints at its own pace, whatever the storm; the daemon's share is its own.
    ok = ok and show <= 0.2 * wall and total <= 0.4 * wall
sys.exit(0 if ok else 1)
PY
}

limits_per_session() {
  local out
  "${ssh_to[@]}" "$show_port" -tt zepmorl@127.0.0.1 <"$tmp/quiet" >/dev/null 2>&1 &
  holders+=($!)
  sleep 3
  out=""
  # The session's processes, below the show's sshd.
  for pid in $(tree "${pids[0]}"); do
    [ "$pid" = "${pids[0]}" ] || out+="$(cat "/proc/$pid/comm") $(awk '/Max cpu time/ { print $4 }' "/proc/$pid/limits"); "
  done
  release
  echo "$out"
  grep -q "zepmorl 20;" <<<"$out" && grep -qE "(zepmorl-sshd|sshd-session) 60;" <<<"$out"
}

su_refused() {
  local shadow
  shadow=$(getent shadow zepmorl | cut -d: -f2)
  [[ $shadow == '!'* || $shadow == '*'* ]] || { echo "the account's password field is '$shadow', not locked"; return 1; }
  if runuser -u nobody -- su zepmorl -c 'echo GOT-IN' </dev/null 2>&1 | grep -q GOT-IN; then
    echo "su zepmorl let a user in"
    return 1
  fi
  [ "$(getent passwd zepmorl | cut -d: -f6)" = / ] || { echo "the account's home is not /"; return 1; }
}

row "a visitor plays over SSH and telnet, reads no last login, uname, motd or chdir line" visitor_plays
row "past the cap a visitor reads one line, over SSH (-T, -tt) and telnet" refused_reads_one_line
row "ssh -T sessions take places" unterminal_sessions_counted
row "one address cannot take the whole cap" one_address_cannot_take_the_cap
row "-N, -L-only and control-master connections are closed within seconds" no_session_connections_closed
row "silent connections are dropped at the grace time" silent_connections_dropped
row "the administrator's sshd is untouched and reachable while the show's is flooded" admin_sshd_untouched_and_reachable
row "a resize storm is bounded in CPU" resize_storm_bounded
row "each session's processes have a CPU limit" limits_per_session
row "su zepmorl is refused: the account is locked" su_refused

if ((failures)); then
  echo "--- the show's sshd:" >&2; tail -n 20 "$tmp/show-sshd.log" >&2
  echo "--- telnet:" >&2; tail -n 20 "$tmp/telnet.log" >&2
  echo "served_live: $failures rows failed" >&2
  exit 1
fi
echo "served_live: every row passed"

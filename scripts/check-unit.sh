#!/usr/bin/env bash
# Checks the service units of the Debian packages:
#   1. systemd-analyze security rates the exposure of each (the agent's and
#      the server's) at most 2.0;
#   2. every system call the agent makes in a session (start-up, a name
#      lookup and dial, ping, system.os_info, a full process.scan, a heartbeat,
#      SIGTERM) is allowed by its unit's SystemCallFilter lines;
#   3. likewise every system call of the server in a session (start-up with
#      its control socket handed to its own group and its database, as the
#      unit runs it; an agent connecting; agents, ping, osinfo and a full scan through the
#      control socket; the agent leaving; SIGTERM).
#   scripts/check-unit.sh AGENT_BINARY CONSOLE_BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
agent=$(realpath "$1")
console=$(realpath "$2")
unit=debian/opsagent.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for each in "$unit" debian/opsconsole.service; do
  systemd-analyze security --offline=true "$each" | tail -n 1
  # The threshold is on systemd's 0-100 scale: 20 is an exposure of 2.0.
  if ! systemd-analyze security --offline=true --threshold=20 "$each" >/dev/null; then
    echo "$each: exposure above 2.0" >&2
    exit 1
  fi
done
# The server holds no capability at all.
if ! grep -qx 'CapabilityBoundingSet=' debian/opsconsole.service ||
  grep -q '^AmbientCapabilities=' debian/opsconsole.service; then
  echo "debian/opsconsole.service: the server must hold no capability" >&2
  exit 1
fi

# The system calls of a group (@name) or a single call, one per line.
expand() {
  local entry
  for entry in "$@"; do
    case $entry in
      @*) systemd-analyze syscall-filter "$entry" | sed 1d | grep -v '^ *#' |
        awk 'NF {print $1}' | while read -r sub; do expand "$sub"; done ;;
      *) echo "$entry" ;;
    esac
  done
}
# Fails, naming them, unless every call in strace's output $1 is allowed by
# the SystemCallFilter lines of unit $2 (an allow list, then deny lists).
# Calls named in $3 (blank-separated) are left out: those the program makes
# only when it runs as root, as this check does and the unit never does.
check_trace() {
  local trace=$1 unit=$2 rootOnly=${3:-} line value missing denied
  local allow=() deny=()
  while IFS= read -r line; do
    value=${line#SystemCallFilter=}
    if [[ $value == "~"* ]]; then deny+=(${value#\~}); else allow+=($value); fi
  done < <(grep '^SystemCallFilter=' "$unit")
  expand "${allow[@]}" | sort -u >"$work/allowed"
  expand "${deny[@]}" | sort -u >"$work/denied"
  grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$trace" | awk '{print $2}' | tr -d '(' | sort -u |
    grep -vxF -e "" $(for c in $rootOnly; do printf -- '-e %s ' "$c"; done) >"$work/used" || true
  missing=$(comm -23 "$work/used" "$work/allowed")
  denied=$(comm -12 "$work/used" "$work/denied")
  if [ -n "$missing$denied" ]; then
    echo "$unit: system calls its filter refuses: $missing $denied" >&2
    exit 1
  fi
  echo "$unit: its system call filter allows all $(wc -l <"$work/used") calls made"
}

# One session with a loopback server played by Python; the agent runs under
# strace, which writes every call of every thread to $work/trace.
python3 - "$agent" "$work/trace" <<'PY'
import json, os, signal, socket, subprocess, sys, time

agent, trace = sys.argv[1], sys.argv[2]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
server.settimeout(30)
port = server.getsockname()[1]
tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, agent,
                           "-server", "localhost:%d" % port], stderr=subprocess.DEVNULL)
conn, _ = server.accept()
conn.settimeout(30)
pending = b""

def body():
    global pending
    while True:
        head, sep, rest = pending.partition(b"\r\n\r\n")
        if sep and len(rest) >= int(head.split(b":")[1]):
            n = int(head.split(b":")[1])
            pending = rest[n:]
            return json.loads(rest[:n])
        data = conn.recv(1 << 20)
        if not data:
            sys.exit("the agent closed the connection")
        pending += data

def call(id, method, params=None):
    msg = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        msg["params"] = params
    raw = json.dumps(msg).encode()
    conn.sendall(b"Content-Length: %d\r\n\r\n" % len(raw) + raw)
    while True:
        reply = body()
        if reply.get("id") == id:
            if "error" in reply:
                sys.exit("%s failed: %s" % (method, reply["error"]))
            return reply

call(1, "ping")
call(2, "system.os_info")
call(3, "process.scan", {"rule": {"cmd_line_rules": [{}]}})
if body().get("method") != "system.heartbeat":
    sys.exit("no heartbeat")
# strace's child is the agent: end it as systemd would.
with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
    for pid in f.read().split():
        os.kill(int(pid), signal.SIGTERM)
if tracer.wait(timeout=30) != 0:
    sys.exit("the agent did not exit with status 0")
PY

check_trace "$work/trace" "$unit"

# The server's session: it runs under strace, the agent and the console's
# commands beside it. Its control socket goes to its own group, as the
# unit's Group= and -control-group have it.
python3 - "$console" "$agent" "$work" <<'PY'
import os, re, signal, stat, subprocess, sys, threading, time

console, agent, work = sys.argv[1:4]
ctl = work + "/ctl.sock"
tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", work + "/server-trace", console, "serve",
                           "-listen", "127.0.0.1:0", "-control", ctl,
                           "-control-group", str(os.getegid()), "-db", work + "/fleet.db"],
                          stderr=subprocess.PIPE, text=True)
lines = []
listening = threading.Event()

def read_log():
    for line in tracer.stderr:
        lines.append(line)
        if "control socket " in line:
            listening.set()

threading.Thread(target=read_log, daemon=True).start()
if not listening.wait(30):
    sys.exit("the server did not start: " + "".join(lines))
port = re.search(r"opsconsole listening on 127\.0\.0\.1:(\d+)", "".join(lines)).group(1)
mode = os.stat(ctl).st_mode
if stat.S_IMODE(mode) != 0o660:
    sys.exit("control socket mode %o, not 660" % stat.S_IMODE(mode))

def command(*args):
    run = subprocess.run([console, "-control", ctl, "-timeout", "30s"] + list(args),
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit("opsconsole %s: %s" % (" ".join(args), run.stderr.strip()))
    return run.stdout

client = subprocess.Popen([agent, "-server", "127.0.0.1:" + port], stderr=subprocess.DEVNULL)
deadline = time.monotonic() + 30
while '"hostname"' not in command("agents", "--json"):
    if time.monotonic() > deadline:
        sys.exit("the agent did not connect to the server")
    time.sleep(0.2)
command("ping")
command("osinfo")
if '"processes"' not in command("scan", "--all", "--json"):
    sys.exit("the scan through the server has no processes")
client.terminate()
client.wait(timeout=30)
deadline = time.monotonic() + 30
while '"hostname"' in command("agents", "--json"):
    if time.monotonic() > deadline:
        sys.exit("the server still lists the agent that left")
    time.sleep(0.2)
with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
    for pid in f.read().split():
        os.kill(int(pid), signal.SIGTERM)
if tracer.wait(timeout=30) != 0:
    sys.exit("the server did not exit with status 0")
PY
# SQLite gives the journal files it creates the database's owner with
# fchown, as root only (and goes on when that fails).
check_trace "$work/server-trace" debian/opsconsole.service fchown

#!/usr/bin/env bash
# Installs the Debian packages of build/deb/ (scripts/build-debs.sh) into
# booted Debian 12 systems, one per architecture, and checks them there as an
# operator meets them. A root file system made with mmdebstrap is booted with
# systemd-nspawn (with a network of its own: loopback only), and in it, in
# order: both packages installed; the agent's service as a dynamic user with
# exactly its two capabilities, under its system call filter; the server
# lists the agent under the container's host name, and a full scan shows the
# sockets of root's processes; the journal; kill -9 and systemd's restart;
# the README's operator path (a new server address); an upgrade to a newer
# version; purge; TLS with the agent's key handed over by systemd. Last, every
# command of the README's Installing section must have been run.
#   scripts/check-install.sh [--idle SECONDS] [--next DIR] [ARCH...]
#   scripts/check-install.sh --rootfs [ARCH...]
#     ARCH            amd64, arm64 (default: both)
#     --rootfs        only make the root file systems that the cache lacks
#                     (the test command does it while the code compiles)
#     --idle SECONDS  also measure the agent's resident size and CPU time
#                     while it idles, connected, as the service
#     --next DIR      the packages of the upgrade, built before with
#                     scripts/build-debs.sh --version VERSION.1 (by default
#                     the packages under test, repacked at VERSION.1)
# arm64 runs under qemu-user-static through binfmt_misc, which is mounted and
# given the emulator here when it lacks them (and put back as it was at the
# end). Root file systems are cached, by what goes into them, in
# $OPSAGENT_ROOTFS_CACHE (default ~/.cache/opsagent-rootfs). The server end
# is the packaged opsconsole.service, asked through its control socket.
# Needs root.
# Prints one line per check and a count; exits 1 when a check failed.
set -eEu
cd "$(dirname "$0")/.."
repo=$(pwd)

idle=0 next="" next_given="" rootfs_only=0 archs=()
while [ $# -gt 0 ]; do
  case $1 in
    --idle) idle=$2; shift 2 ;;
    --rootfs) rootfs_only=1; shift ;;
    --next) next_given=$(realpath "$2"); shift 2 ;;
    -*) echo "usage: $0 [--idle SECONDS] [--next DIR] [ARCH...] | --rootfs [ARCH...]" >&2; exit 2 ;;
    *) archs+=("$1"); shift ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
if [ "$(id -u)" -ne 0 ]; then
  echo "check-install: needs root (mmdebstrap, systemd-nspawn, binfmt_misc)" >&2
  exit 2
fi

# What the root file systems hold: Debian 12 with systemd as init, D-Bus (an
# ordinary user's systemctl talks to systemd through it), sudo for the
# operator, and libedit2 and libsqlite3-0 (the console's libraries beyond
# libc and the C++ runtime), so that installing the packages fetches nothing.
suite=bookworm
mirrors=("deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main")
rootfs_packages=systemd,systemd-sysv,dbus,sudo,libedit2,libsqlite3-0
cache=${OPSAGENT_ROOTFS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/opsagent-rootfs}

version=$(dpkg-parsechangelog -S Version)
next_version=$version.1 # the upgrade's
host_arch=$(dpkg --print-architecture)
operator="admin" # the operator's account in the containers
ops_host=ops.example.net
ops_addr=127.0.0.2 # where $ops_host points in the containers' /etc/hosts

work=$(mktemp -d "${TMPDIR:-/tmp}/check-install.XXXXXX")
commands_run=$work/commands-run # the operator's commands, as the README writes them
typed=$work/typed               # what the operator typed into editors
passed=0 failed=0 notrun=0
arch="" hostname="" root=""
nspawn_pid="" leader=""
binfmt_mounted=0 binfmt_registered=0

say() { printf '%-5s %-6s %s\n' "$1" "$arch" "$2"; }
pass() { passed=$((passed + 1)); say ok "$1"; }
fail() { failed=$((failed + 1)); say FAIL "$1${2:+: $2}"; }
# A check that cannot run here, and why.
notrun() { notrun=$((notrun + 1)); say skip "$1: $2"; }
figure() { say "--" "$1"; }
# Passes or fails on the status of the command after the description.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
now() { date +%s.%N; }
# Seconds since the time $1, to a tenth.
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
# Whether string $2 has a line that matches the extended regex $1.
has_line() { grep -qE -- "$1" <<<"$2"; }
quiet() { "$@" >/dev/null; }
fails() { ! "$@" >/dev/null 2>&1; }
last_lines() { tail -n "${2:-5}" "$1" | tr '\n' ' '; }

stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  # SIGTERM makes systemd-nspawn shut the system down; under qemu-user the
  # signal it sends init for that arrives as another one (init goes to its
  # rescue mode): there systemctl poweroff. Past a minute init and nspawn
  # are killed.
  if emulated && [ -n "$leader" ] && ct_timeout=10 ct systemctl poweroff --no-block >/dev/null 2>&1; then
    :
  else
    kill -TERM "$nspawn_pid" 2>/dev/null || true
  fi
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  local status=0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    status=1
  fi
  wait "$nspawn_pid" 2>/dev/null || status=1
  nspawn_pid="" leader=""
  return $status
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM ERR
  if [ $status != 0 ] && [ -n "$err_line" ] && [ "$finished" = 0 ]; then
    echo "check-install: stopped at line $err_line: $err_command" >&2
  fi
  # Background console commands end with their container.
  stop_container || true
  wait
  rm -rf "$work"
  if [ $binfmt_registered = 1 ]; then echo -1 >/proc/sys/fs/binfmt_misc/qemu-aarch64; fi
  if [ $binfmt_mounted = 1 ]; then umount /proc/sys/fs/binfmt_misc; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The last command that failed, named when it ends the script.
err_line="" err_command="" finished=0
trap 'err_line="$LINENO (in ${FUNCNAME[*]:-the main script})" err_command=$BASH_COMMAND' ERR

# ---------------------------------------------------------------------------
# Running things in the container.

# Runs a command as root in the container, for at most $ct_timeout seconds
# (60 by default).
ct() {
  timeout "${ct_timeout:-60}" nsenter -t "$leader" -a -r -w \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Runs the command line $1 as the operator in a login shell (so in the home
# folder) and records it as the README writes it (amd64 packages). $2 and
# $3 stand for what the person brings to it: before it the editor in the
# environment, or "timeout N" for Ctrl-C; after it, "| sed /LINE/q" for a
# person who reads the output until LINE. With operator_tty=1 it runs on a
# terminal of its own (systemctl edit needs one).
as_operator() {
  printf '%s\n' "$1" | sed "s/_${arch}\.deb/_amd64.deb/g" >>"$commands_run"
  local line
  line="bash -c $(printf '%q' "$1")"
  [ "${operator_tty:-0}" = 0 ] || line="script -qec $(printf '%q' "$line") /dev/null"
  ct runuser -l "$operator" -c "${2:-} $line ${3:-}" </dev/null
}
# Types the lines $2... into the editor: they go to the file $1 in the
# operator's home folder, which the editors set-lines and add-lines read
# (EDIT_LINES=$HOME/$1).
type_lines() {
  local file=$1
  shift
  printf '%s\n' "$@" | tee -a "$typed" >"$root/home/$operator/$file"
}
unit_prop() { ct systemctl show -P "$2" "$1"; }
main_pid() { unit_prop "$1" MainPID; }
# Field $2 of /proc/PID/status (PID $1) in the container.
proc_status() { ct grep -m1 "^$2:" "/proc/$1/status" | awk '{print $2}'; }
# The journal of unit $1 since the time $2 (seconds since the epoch), each
# line stamped with its time in seconds.
journal_since() { ct journalctl -u "$1" -o short-unix --no-pager --since "@${2%.*}"; }
# Waits up to $2 seconds for unit $1 to be active.
wait_active() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(ct systemctl is-active "$1")" = active ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $3 seconds for unit $1 to log a line matching $2 since the time $4.
wait_logged() {
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    has_line "$2" "$(journal_since "$1" "$4")" && return 0
    sleep 0.2
  done
  return 1
}
emulated() { [ "$arch" != "$host_arch" ]; }

# ---------------------------------------------------------------------------
# The server end: the packaged opsconsole.service (opsconsole serve), asked
# through its control socket, as root and as a member of the opsconsole
# group, the operator's commands of the README included.

# How long the server may wait for an agent: emulated programs start slowly.
server_patience() { if emulated; then echo 90; else echo 20; fi; }

# The checks of the server's own service, after the packages are installed.
server_check_service() {
  check "opsconsole.service active and enabled" \
    test "$(ct systemctl is-active opsconsole) $(ct systemctl is-enabled opsconsole)" = "active enabled"
  local pid uid gid caps sock
  pid=$(main_pid opsconsole)
  uid=$(proc_status "$pid" Uid)
  gid=$(proc_status "$pid" Gid)
  caps="$(proc_status "$pid" CapEff) $(proc_status "$pid" CapPrm) $(proc_status "$pid" CapBnd)"
  check "opsconsole runs as a dynamic user (uid $uid), not root, in the opsconsole group (gid $gid)" \
    test "$uid" -ge 61184 -a "$uid" -le 65519 -a "$gid" = "$(ct getent group opsconsole | cut -d: -f3)"
  check "opsconsole holds no capabilities (effective, permitted, bounding: $caps)" \
    test "$caps" = "0000000000000000 0000000000000000 0000000000000000"
  # Under emulation the filter is the emulator's (see check_agent_service).
  if ! emulated; then
    check "opsconsole runs under its system call filter (Seccomp: 2, NoNewPrivs: 1)" \
      test "$(proc_status "$pid" Seccomp) $(proc_status "$pid" NoNewPrivs)" = "2 1"
  fi
  sock=$(ct stat -c '%A %G' /run/opsconsole/opsconsole.sock || true)
  check "control socket /run/opsconsole/opsconsole.sock: $sock" test "$sock" = "srw-rw---- opsconsole"
  check "opsconsole agents: answers root" quiet ct opsconsole agents
  check "opsconsole agents: refused to a user outside the opsconsole group" \
    fails ct setpriv --reuid=nobody --regid=nogroup --clear-groups opsconsole agents
  as_operator 'sudo adduser $USER opsconsole' >/dev/null
  check "opsconsole agents: answers a member of the opsconsole group" quiet as_operator "opsconsole agents"
}

# Moves the server to address $1 (host:port), with TLS when the files
# -tls-cert FILE -tls-key FILE -tls-client-ca FILE (on this machine) follow,
# as an operator would.
server_configure() {
  local listen=$1 t0
  shift
  type_lines edit-server "OPSCONSOLE_LISTEN=$listen"
  if [ $# -gt 0 ]; then
    cp "$2" "$root/home/$operator/server.pem"
    cp "$4" "$root/home/$operator/server-key.pem"
    cp "$6" "$root/home/$operator/ca.pem"
    ct chown "$operator:" "/home/$operator/server.pem" "/home/$operator/server-key.pem" "/home/$operator/ca.pem"
    as_operator "sudo install -d /etc/opsconsole"
    as_operator "sudo install -m 0644 ca.pem server.pem /etc/opsconsole/"
    as_operator "sudo install -m 0600 server-key.pem /etc/opsconsole/"
    type_lines edit-server "OPSCONSOLE_LISTEN=$listen" \
      "OPSCONSOLE_TLS=-tls-cert /etc/opsconsole/server.pem -tls-key /run/credentials/opsconsole.service/tls-key -tls-client-ca /etc/opsconsole/ca.pem"
    type_lines dropin-server "[Service]" "LoadCredential=tls-key:/etc/opsconsole/server-key.pem"
    operator_tty=1 as_operator "sudo systemctl edit opsconsole" \
      "EDIT_LINES=\$HOME/dropin-server SYSTEMD_EDITOR=add-lines" >/dev/null
  fi
  as_operator "sudoedit /etc/default/opsconsole" "EDIT_LINES=\$HOME/edit-server SUDO_EDITOR=set-lines"
  t0=$(now)
  as_operator "sudo systemctl restart opsconsole"
  wait_logged opsconsole "opsconsole listening on" 30 "$t0" ||
    { echo "opsconsole did not log 'opsconsole listening on' after its restart" >&2; return 1; }
}

# Prints the record (opsconsole agents --json) of the agent whose host name
# is $1 once the server lists it, under another id than $2 when given (the
# server never gives an id twice), or fails after the server's patience.
await_listed() {
  local host=$1 old_id=${2:-} i rec
  for ((i = 0; i < $(server_patience) * 5; i++)); do
    rec=$(ct opsconsole agents --json 2>/dev/null | grep -F "\"hostname\":\"$host\"" || true)
    if [ -n "$rec" ] && [ "$(agent_id "$rec")" != "$old_id" ]; then
      echo "$rec"
      return 0
    fi
    sleep 0.2
  done
  return 1
}
# The server's id of the agent in the record $1.
agent_id() { grep -oE '"id":[0-9]+' <<<"$1" | head -n 1 | cut -d: -f2; }

# Prints the JSON answer of a full scan of the agent whose host name is $1:
# its line ({"id","host","result"}), then the summary.
server_scan() {
  ct_timeout=70 ct opsconsole -timeout 60s scan "$1" --all --json
}

# ---------------------------------------------------------------------------
# The systems.

# binfmt_misc with qemu-aarch64, for arm64 programs (and containers).
binfmt_setup() {
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    binfmt_mounted=1
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    # Debian's entry for qemu-user-static with the flags F (fix binary: the
    # kernel opens the emulator now, so it serves programs in other root
    # folders too) and C (credentials of the program, not the emulator's:
    # sudo is setuid), with P and O.
    sed 's/:[A-Z]*$/:POCF/' /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
    binfmt_registered=1
  fi
  grep -q '^flags: .*C.*F' /proc/sys/fs/binfmt_misc/qemu-aarch64
}

rootfs_tar() {
  local key
  key=$(printf '%s\n' "$suite" "$1" "$rootfs_packages" "${mirrors[@]}" | sha256sum | cut -c1-16)
  echo "$cache/$suite-$1-$key.tar"
}

# Makes sure the root file system of architecture $1 is in the cache.
rootfs_ensure() {
  local tar
  tar=$(rootfs_tar "$1")
  [ -f "$tar" ] && return 0
  mkdir -p "$cache"
  # Those of other package lists are out of date. mmdebstrap makes a tar
  # file of a name that ends in .tar.
  rm -rf "$cache/$suite-$1-"*.tar "$cache/partial-$1.tar"
  if ! mmdebstrap --variant=apt --architectures="$1" --include="$rootfs_packages" \
    "$suite" "$cache/partial-$1.tar" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 20 "$work/mmdebstrap.log" >&2
    rm -rf "$cache/partial-$1.tar"
    return 1
  fi
  mv "$cache/partial-$1.tar" "$tar"
}

# Unpacks the root file system into $root, with its host name and
# /etc/hosts: a minimal root file system has none, so not even localhost
# would resolve. $ops_host is the server's name in the README.
rootfs_prepare() {
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" -xf "$(rootfs_tar "$arch")"
  echo "$hostname" >"$root/etc/hostname"
  cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
127.0.1.1	$hostname
$ops_addr	$ops_host
EOF
}

# Boots the container of $root and waits until systemd has started it.
boot() {
  systemd-nspawn --boot --register=no --keep-unit --private-network --console=passive \
    --quiet -D "$root" -M "$hostname" </dev/null >"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  local i
  for ((i = 0; i < 600; i++)); do
    leader=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
    if [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then break; fi
    leader=""
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$leader" ] || { cat "$work/nspawn.log" >&2; return 1; }
  # systemctl needs systemd's socket.
  for ((i = 0; i < 600; i++)); do
    ct test -S /run/systemd/private && break
    sleep 0.1
  done
  local state failed unit why
  state=$(ct_timeout=300 ct systemctl is-system-running --wait || true)
  [ "$state" = running ] && return 0
  failed=$(ct systemctl list-units --failed --plain --no-legend | awk '{print $1}' | xargs)
  # Under qemu-user systemd cannot set up a service's credentials: the
  # units of the boot that take some (sysctl.extra, tmpfiles.extra,
  # sysusers.extra) fail with status 243/CREDENTIALS, and only that is
  # forgiven. Their work is still needed (tmpfiles gives the adm group its
  # right to read the journal): their command runs here, without the unit,
  # and must succeed.
  if emulated && [ "$state" = degraded ]; then
    local command
    for unit in $failed; do
      why=$(unit_prop "$unit" ExecMainStatus)
      [ "$why" = 243 ] || break
      command=$(unit_prop "$unit" ExecStart | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p')
      ct sh -c "$command" >/dev/null || { echo "$unit: $command failed" >&2; break; }
      notrun "$unit at boot" "status 243/CREDENTIALS: under qemu-user systemd cannot set up a service's credentials (\"Failed to set up credentials: Invalid argument\"); its command ($command) was run without the unit"
      failed=${failed/$unit/}
    done
    [ -z "${failed// /}" ] && return 0
  fi
  echo "state '$state', failed units: $failed" >&2
  return 1
}

# The operator's account: sudo without a password (keeping the editor that
# systemctl edit runs), the journal (adm), the packages in build/deb/ as
# scripts/build-debs.sh leaves them, and the two editors the script types
# with.
operator_setup() {
  ct useradd -m -s /bin/bash -G sudo,adm "$operator"
  printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\nDefaults:%s env_keep += "SYSTEMD_EDITOR EDIT_LINES"\n' \
    "$operator" "$operator" >"$root/etc/sudoers.d/operator"
  chmod 0440 "$root/etc/sudoers.d/operator"
  mkdir -p "$root/home/$operator/build/deb"
  cp "$repo/build/deb/"*"_${version}_$arch.deb" "$next/"*"_${next_version}_$arch.deb" \
    "$root/home/$operator/build/deb/"
  # set-lines FILE: each KEY=VALUE line of the file $EDIT_LINES replaces the
  # line that sets KEY in FILE, or is added.
  cat >"$root/usr/local/bin/set-lines" <<'EOF'
#!/bin/sh
while IFS= read -r line; do
  sed -i "/^${line%%=*}=/d" "$1"
  printf '%s\n' "$line" >>"$1"
done <"$EDIT_LINES"
EOF
  # add-lines FILE: puts the lines of the file $EDIT_LINES where systemctl
  # edit's template asks for them.
  cat >"$root/usr/local/bin/add-lines" <<'EOF'
#!/bin/sh
sed -i "/^### Anything between here and the comment below/r $EDIT_LINES" "$1"
EOF
  chmod 0755 "$root/usr/local/bin/set-lines" "$root/usr/local/bin/add-lines"
  ct chown -R "$operator:" "/home/$operator"
}

# ---------------------------------------------------------------------------
# The checks, in the order an operator meets them.

# Capability names of a capability mask (hexadecimal).
cap_names() {
  local mask=$((16#$1)) names="" bit
  local -A known=([2]=CAP_DAC_READ_SEARCH [19]=CAP_SYS_PTRACE)
  for ((bit = 0; bit < 64; bit++)); do
    if (((mask >> bit) & 1)); then names+=" ${known[$bit]:-capability$bit}"; fi
  done
  echo "${names# }"
}

# Under qemu-user systemd cannot hand an IPC namespace to a service (the
# hand-over through a socket fails with EIO), so a unit with PrivateIPC=yes
# fails at its start with status 226/NAMESPACE. When that is why unit $1
# does not run, the setting is lifted in this container, and said so.
lift_emulation_limits() {
  emulated || return 0
  local unit=$1 log
  sleep 1
  [ "$(ct systemctl is-active "$unit")" = active ] && return 0
  log=$(ct journalctl -u "$unit" -o cat --no-pager | grep -m1 'Failed to set up IPC namespacing' || true)
  [ -n "$log" ] || return 0
  notrun "$unit with PrivateIPC=yes" "under qemu-user systemd cannot set it up (\"${log#*: }\"); lifted by a drop-in in /run"
  # /run is the container's own file system, out of the host's reach.
  ct install -d "/run/systemd/system/$unit.service.d"
  printf '[Service]\nPrivateIPC=no\n' | ct tee "/run/systemd/system/$unit.service.d/emulation.conf" >/dev/null
  ct systemctl daemon-reload
  ct systemctl restart "$unit"
}

# Installs both packages as the README says; $1 names the check.
install_both() {
  as_operator "sudo apt install ./build/deb/opsconsole_${version}_$arch.deb" >"$work/apt.log" 2>&1 &&
    as_operator "sudo apt install ./build/deb/opsagent_${version}_$arch.deb" >>"$work/apt.log" 2>&1 ||
    { fail "$1" "$(last_lines "$work/apt.log")"; return 1; }
  lift_emulation_limits opsagent
  lift_emulation_limits opsconsole
}

check_agent_service() {
  check "opsagent.service active" wait_active opsagent 30
  check "opsagent.service enabled" test "$(ct systemctl is-enabled opsagent)" = enabled
  local pid uids uid eff
  pid=$(main_pid opsagent)
  uids=$(ct grep -m1 '^Uid:' "/proc/$pid/status" | awk '{print $2, $3, $4, $5}')
  uid=${uids%% *}
  check "opsagent runs as a dynamic user (uid $uid, real, effective, saved and file system), not root" \
    test "$uids" = "$uid $uid $uid $uid" -a "$uid" -ge 61184 -a "$uid" -le 65519
  eff=$(proc_status "$pid" CapEff)
  check "opsagent's effective capabilities: exactly $(cap_names "$eff")" test "$eff" = 0000000000080004
  # The system call filter: a probe unit shows whether the kernel applies a
  # unit's filter to this architecture's programs here.
  printf '[Service]\nType=oneshot\nExecStart=/bin/uname -m\nSystemCallFilter=~uname\n' \
    >"$root/etc/systemd/system/check-install-probe.service"
  ct systemctl daemon-reload
  local probe=refused
  if ct systemctl start check-install-probe.service 2>/dev/null; then probe=allowed; fi
  rm -f "$root/etc/systemd/system/check-install-probe.service"
  if emulated && [ $probe = allowed ]; then
    notrun "the unit's seccomp settings (SystemCallFilter, SystemCallArchitectures, RestrictAddressFamilies, RestrictNamespaces, MemoryDenyWriteExecute, LockPersonality)" \
      "under qemu-user the kernel filters the emulator's $host_arch calls, not the arm64 program's (a unit with SystemCallFilter=~uname ran uname); checked on $host_arch"
  else
    check "a unit's system call filter is enforced here (SystemCallFilter=~uname stops uname)" \
      test $probe = refused
    check "opsagent runs under its system call filter (Seccomp: 2, NoNewPrivs: 1)" \
      test "$(proc_status "$pid" Seccomp) $(proc_status "$pid" NoNewPrivs)" = "2 1"
  fi
}

check_listed_and_scan() {
  local rec t0 journald id
  # The connection the installation made, then one from a start.
  id=$(agent_id "$(await_listed "$hostname" || true)")
  ct systemctl stop opsagent
  t0=$(now)
  ct systemctl start opsagent
  if rec=$(await_listed "$hostname" "$id"); then
    figure "from systemctl start opsagent to the agent listed by the server: $(since "$t0") s"
    check "the server lists the agent under host name $hostname, os linux, arch $arch" python3 -c '
import json, sys
r = json.loads(sys.argv[1])
sys.exit(not (r["hostname"] == sys.argv[3] and r["os"] == "linux" and r["arch"] == sys.argv[2]
              and r["cpus"] > 0))' "$rec" "$arch" "$hostname"
  else
    fail "the server lists the agent under host name $hostname"
  fi
  journald=$(main_pid systemd-journald)
  if server_scan "$hostname" >"$work/scan.json" 2>"$work/scan.err"; then
    check "full scan: the sockets of PID 1 (systemd) and systemd-journald (PID $journald)" \
      python3 -c '
import json, sys
procs = {p["pid"]: p for p in json.loads(open(sys.argv[1]).readline())["result"]["processes"]}
for pid in (1, int(sys.argv[2])):
    if not procs.get(pid, {}).get("connections"):
        sys.exit("no sockets for PID %d" % pid)' "$work/scan.json" "$journald"
    check "PID 1 and systemd-journald run as root" \
      test "$(proc_status 1 Uid) $(proc_status "$journald" Uid)" = "0 0"
  else
    fail "full scan" "$(last_lines "$work/scan.err")"
  fi
  check "journalctl -u opsagent: \"Connected to server\"" \
    has_line "Connected to server$" "$(ct journalctl -u opsagent -o cat --no-pager)"
}

check_kill_restart() {
  local pid npid restarts restart_sec t0 log connected took id
  pid=$(main_pid opsagent)
  restarts=$(unit_prop opsagent NRestarts)
  restart_sec=$(unit_prop opsagent RestartUSec)
  restart_sec=${restart_sec%s}
  id=$(agent_id "$(await_listed "$hostname" || true)")
  t0=$(now)
  ct sh -c "kill -9 $pid"
  if ! await_listed "$hostname" "$id" >/dev/null; then
    fail "kill -9: the agent came back and reconnected"
    return 0
  fi
  npid=$(main_pid opsagent)
  check "kill -9: systemd started the agent again (PID $pid, now $npid; restarts $restarts, now $(unit_prop opsagent NRestarts))" \
    test "$npid" != "$pid" -a "$(unit_prop opsagent NRestarts)" = $((restarts + 1))
  log=$(ct journalctl "_PID=$npid" -o short-unix --no-pager)
  connected=$(awk '/ Connected to server$/ {print $1; exit}' <<<"$log")
  # One dial: the first after the restart connects; a failed one is retried
  # 5 s later, past the bound.
  if [ -n "$connected" ] && ! has_line "Failed to connect" "$log"; then
    took=$(awk -v a="$connected" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')
    check "kill -9: reconnected $took s after the kill, on the first dial (bound: RestartSec ${restart_sec} s + one dial, < $((restart_sec + 5)) s)" \
      awk -v t="$took" -v b="$((restart_sec + 5))" 'BEGIN { exit !(t < b) }'
  else
    fail "kill -9: reconnected on the first dial after the restart" "$(tail -n 5 <<<"$log" | tr '\n' ' ')"
  fi
}

# The README's operator path: a new server address in /etc/default/opsagent.
check_operator_path() {
  local t0
  server_configure "$ops_host:7071" || { fail "the server moved to $ops_host:7071"; return 0; }
  t0=$(now)
  type_lines edit-agent "OPSAGENT_SERVER=$ops_host:7071"
  as_operator "sudoedit /etc/default/opsagent" "EDIT_LINES=\$HOME/edit-agent SUDO_EDITOR=set-lines"
  as_operator "sudo systemctl restart opsagent"
  # The operator looks at the service and its log right away: the log's last
  # lines are those of the restart (emulated, the checks below take long
  # enough for heartbeats to push them out of journalctl's last ten).
  as_operator "systemctl status opsagent" >"$work/status" 2>&1 || true
  as_operator "journalctl -u opsagent -f" "timeout $(server_patience)" \
    "| sed '/Connected to server\$/q'" >"$work/follow" 2>&1 || true
  check "sudoedit /etc/default/opsagent: OPSAGENT_SERVER=$ops_host:7071" \
    ct grep -qx "OPSAGENT_SERVER=$ops_host:7071" /etc/default/opsagent
  check "systemctl restart opsagent: the server at $ops_host:7071 ($ops_addr) lists the agent" \
    quiet await_listed "$hostname"
  check "the agent dialled $ops_host:7071" \
    has_line "Connecting to server at $ops_host:7071\.\.\.$" "$(journal_since opsagent "$t0")"
  check "systemctl status opsagent: active (running)" has_line "Active: active \(running\)" "$(cat "$work/status")"
  check "journalctl -u opsagent -f: \"Connected to server\"" has_line "Connected to server$" "$(cat "$work/follow")"
}

# The agent's resident size and CPU time over $idle seconds, connected and idle.
measure_idle() {
  local pid rss0 rss1 cpu0 cpu1 hz
  if ! await_listed "$hostname" >/dev/null; then
    fail "idle figures: the agent connected"
    return 0
  fi
  sleep 5 # the first heartbeat and the server's questions
  pid=$(main_pid opsagent)
  hz=$(getconf CLK_TCK)
  rss0=$(proc_status "$pid" VmRSS)
  cpu0=$(ct cat "/proc/$pid/stat" | awk '{print $14 + $15}')
  sleep "$idle"
  rss1=$(proc_status "$pid" VmRSS)
  cpu1=$(ct cat "/proc/$pid/stat" | awk '{print $14 + $15}')
  figure "idle ${idle} s, connected, as the service$(emulated && echo ' (the emulator'"'"'s process)'): resident $((rss0 / 1024)).$((rss0 % 1024 * 10 / 1024)) MiB, then $((rss1 / 1024)).$((rss1 % 1024 * 10 / 1024)) MiB; CPU $(awk -v t=$((cpu1 - cpu0)) -v h="$hz" -v s="$idle" 'BEGIN { printf "%.2f s (%.3f %% of a core)", t / h, 100 * t / h / s }')"
}

check_upgrade() {
  local before_agent before_console agent_id console_id
  before_agent=$(ct cat /etc/default/opsagent)
  before_console=$(ct cat /etc/default/opsconsole)
  agent_id=$(unit_prop opsagent InvocationID)
  console_id=$(unit_prop opsconsole InvocationID)
  if ! as_operator "sudo apt install ./build/deb/opsconsole_${next_version}_$arch.deb ./build/deb/opsagent_${next_version}_$arch.deb" >"$work/apt.log" 2>&1; then
    fail "upgrade to $next_version" "$(last_lines "$work/apt.log")"
    return 0
  fi
  check "upgrade: both packages at $next_version" \
    test "$(ct dpkg-query -W -f '${Version} ' opsagent opsconsole)" = "$next_version $next_version "
  check "upgrade: /etc/default/opsagent kept as edited" \
    test "$(ct cat /etc/default/opsagent)" = "$before_agent"
  check "upgrade: /etc/default/opsconsole kept as edited" \
    test "$(ct cat /etc/default/opsconsole)" = "$before_console"
  check "upgrade: opsagent.service restarted" \
    test "$(unit_prop opsagent InvocationID)" != "$agent_id" -a "$(ct systemctl is-active opsagent)" = active
  check "upgrade: opsconsole.service restarted" \
    test "$(unit_prop opsconsole InvocationID)" != "$console_id" -a "$(ct systemctl is-active opsconsole)" = active
  check "upgrade: the agent reconnects to $ops_host:7071" quiet await_listed "$hostname"
}

check_purge() {
  local left="" path n
  ct dpkg -L opsagent opsconsole | grep -v '^$' | sort -u >"$work/files"
  # apt asks before it removes anything; the operator answers y.
  as_operator "sudo apt purge opsagent opsconsole" "echo y |" >"$work/apt.log" 2>&1 ||
    { fail "apt purge opsagent opsconsole" "$(last_lines "$work/apt.log")"; return 0; }
  check "apt purge: both services stopped" \
    test "$(ct systemctl is-active opsagent opsconsole | xargs)" = "inactive inactive"
  check "apt purge: no opsagent or opsconsole process left" \
    fails has_line "^(opsagent|opsconsole)$" "$(ct sh -c 'cat /proc/[0-9]*/comm')"
  # Every file gone, and every folder unless another package has it (or it
  # is one of merged /usr's links, such as /lib).
  n=$(wc -l <"$work/files")
  while read -r path; do
    [ "$path" = /. ] && continue
    if [ -d "$root$path" ]; then
      [ -L "$root$path" ] || ct dpkg -S "$path" >/dev/null 2>&1 || left+=" $path"
    elif [ -e "$root$path" ] || [ -L "$root$path" ]; then
      left+=" $path"
    fi
  done <"$work/files"
  check "apt purge: the $n paths of the packages' file lists are gone (folders of other packages aside)${left:+; left:$left}" \
    test -z "$left"
  left=$(cd "$root" && find etc/systemd var/lib/systemd etc/default run -name 'ops*' \
    ! -path 'run/systemd/system/*' -printf '%p ' 2>/dev/null)
  check "apt purge: no unit links, settings, state or runtime folder left${left:+; left: $left}" \
    test -z "$left"
}

# TLS as the README sets it up, on a fresh install.
check_tls() {
  local certs=$work/certs rec follow t0 why server_down=0
  install_both "TLS: install after purge" || return 0
  if [ ! -f "$certs/web1.pem" ]; then
    mkdir -p "$certs"
    make_certs "$certs" >"$work/certs.log" 2>&1 || { fail "TLS: certificates" "$(last_lines "$work/certs.log")"; return 0; }
  fi
  t0=$(now)
  if ! server_configure "$ops_host:7071" -tls-cert "$certs/server.pem" -tls-key "$certs/server-key.pem" \
    -tls-client-ca "$certs/ca.pem"; then
    # Under emulation the server's key cannot be handed over either; the
    # agent's commands of the README are still run.
    if emulated && why=$(credentials_failure opsconsole "$t0"); then
      notrun "TLS: the server's key handed over by LoadCredential=" \
        "under qemu-user systemd cannot set up credentials (\"${why#*: }\"); TLS is checked on $host_arch"
      server_down=1
    else
      fail "TLS: the server with a certificate and a client CA" \
        "$(journal_since opsconsole "$t0" | grep -m2 -E 'Failed|opsconsole:' | tr '\n' ' ')"
      return 0
    fi
  fi
  cp "$certs/ca.pem" "$certs/web1.pem" "$certs/web1-key.pem" "$root/home/$operator/"
  ct chown "$operator:" "/home/$operator/ca.pem" "/home/$operator/web1.pem" "/home/$operator/web1-key.pem"
  as_operator "sudo install -d /etc/opsagent"
  as_operator "sudo install -m 0644 ca.pem web1.pem /etc/opsagent/"
  as_operator "sudo install -m 0600 web1-key.pem /etc/opsagent/"
  type_lines edit-agent "OPSAGENT_SERVER=$ops_host:7071" "OPSAGENT_TLS_CA=/etc/opsagent/ca.pem" \
    "OPSAGENT_TLS_CERT=/etc/opsagent/web1.pem" "OPSAGENT_TLS_KEY=/run/credentials/opsagent.service/tls-key"
  as_operator "sudoedit /etc/default/opsagent" "EDIT_LINES=\$HOME/edit-agent SUDO_EDITOR=set-lines"
  type_lines dropin-agent "[Service]" "LoadCredential=tls-key:/etc/opsagent/web1-key.pem"
  operator_tty=1 as_operator "sudo systemctl edit opsagent" \
    "EDIT_LINES=\$HOME/dropin-agent SYSTEMD_EDITOR=add-lines" >/dev/null
  check "TLS: systemctl edit opsagent wrote the LoadCredential= drop-in" \
    grep -qx "LoadCredential=tls-key:/etc/opsagent/web1-key.pem" \
    "$root/etc/systemd/system/opsagent.service.d/override.conf"
  t0=$(now)
  as_operator "sudo systemctl restart opsagent && journalctl -u opsagent -f" \
    "timeout $(($(server_patience) + 10))" "| sed '/Connected to server$/q'" >"$work/follow" 2>&1 &
  follow=$!
  if emulated; then
    sleep 3
    if why=$(credentials_failure opsagent "$t0"); then
      notrun "TLS: the agent's key handed over by LoadCredential=" \
        "under qemu-user systemd cannot set up credentials (\"${why#*: }\"); TLS is checked on $host_arch"
    elif [ $server_down = 1 ]; then
      notrun "TLS: the agent connected and scanned" "the server could not start under emulation (above)"
    fi
    if [ -n "$why" ] || [ $server_down = 1 ]; then
      kill "$follow" 2>/dev/null || true
      wait "$follow" 2>/dev/null || true
      return 0
    fi
  fi
  if rec=$(await_listed "$hostname"); then
    check "TLS: the server lists the agent with its certificate's subject (CN=web1)" \
      has_line '"subject":"[^"]*CN ?= ?web1' "$rec"
  else
    fail "TLS: the agent connects (server certificate, client CA)" \
      "$(journal_since opsagent "$t0" | grep -m2 -E 'Failed|error' | tr '\n' ' ')"
  fi
  wait "$follow" 2>/dev/null || true
  check "TLS: journalctl -u opsagent -f: \"Connected to server\"" has_line "Connected to server$" "$(cat "$work/follow")"
  check "TLS: the key file stays root's alone (0600 root); the service reads systemd's copy" \
    test "$(stat -c '%a %U' "$root/etc/opsagent/web1-key.pem") $(ct stat -c %U /run/credentials/opsagent.service/tls-key || true)" \
    = "600 root $(ct stat -c %U "/proc/$(main_pid opsagent)" || true)"
  if server_scan "$hostname" >"$work/scan.json" 2>"$work/scan.err"; then
    check "TLS: full scan over TLS shows PID 1's sockets" python3 -c '
import json, sys
procs = {p["pid"]: p for p in json.loads(open(sys.argv[1]).readline())["result"]["processes"]}
sys.exit(not procs.get(1, {}).get("connections"))' "$work/scan.json"
  else
    fail "TLS: full scan" "$(last_lines "$work/scan.err")"
  fi
}

# Prints the journal's line saying that systemd could not set up the
# credentials of unit $1 since the time $2, or fails when there is none.
credentials_failure() {
  journal_since "$1" "$2" | grep -m1 -E 'Failed to set up credentials|step CREDENTIALS'
}

# Runs the README's commands that make the authority, the server's
# certificate and an agent's, in folder $1.
make_certs() {
  awk '/^\*\*Making the certificates\*\*/ {on = 1; next} on && /^    / {print; seen = 1; next}
       seen {exit}' README.md | sed 's/^    //' >"$work/make-certs.sh"
  grep -q '^openssl x509 ' "$work/make-certs.sh"
  (cd "$1" && bash -e "$work/make-certs.sh")
}

# Every line of the README's Installing section's code blocks (comments
# aside) was run by the operator or typed into an editor; the section's
# scripts/build-debs.sh made the packages under test.
check_readme() {
  local line missing=""
  while IFS= read -r line; do
    [ "$line" = "scripts/build-debs.sh" ] && continue
    grep -qxF -- "$line" "$commands_run" "$typed" && continue
    missing+=" [$line]"
  done < <(awk '/^## /{on = ($0 == "## Installing")} on && /^    /' README.md |
    sed -e 's/^    //' -e 's/ \{2,\}#.*$//' -e 's/ *$//' | grep -v '^$')
  check "README's Installing section: every command run as written${missing:+; not run:$missing}" \
    test -z "$missing"
}

# ---------------------------------------------------------------------------

# The packages of the upgrade for $arch, in $next (or $next_given): by
# default the packages under test repacked at version $next_version, which
# is all an upgrade needs (dpkg replaces every file, keeps the conffiles the
# operator edited, and runs the maintainer scripts that restart the
# services) without building the same sources again. Uncompressed: they
# are only copied into the containers.
build_next() {
  if [ -n "$next_given" ]; then
    next=$next_given
    [ -f "$next/opsagent_${next_version}_$arch.deb" ] && [ -f "$next/opsconsole_${next_version}_$arch.deb" ] ||
      { echo "no $next/*_${next_version}_$arch.deb" >"$work/build-next.log"; return 1; }
    return 0
  fi
  next=$work/next-$arch
  mkdir -p "$next"
  local deb tree
  for deb in opsagent opsconsole; do
    tree=$work/repack-$deb-$arch
    rm -rf "$tree"
    dpkg-deb -R "build/deb/${deb}_${version}_$arch.deb" "$tree" &&
      sed -i "s/^Version: .*/Version: $next_version/" "$tree/DEBIAN/control" &&
      dpkg-deb --root-owner-group -Znone -b "$tree" "$next/${deb}_${next_version}_$arch.deb" &&
      test "$(dpkg-deb -f "$next/${deb}_${next_version}_$arch.deb" Version)" = "$next_version" ||
      return 1
    rm -rf "$tree"
  done >"$work/build-next.log" 2>&1
}

run_arch() {
  arch=$1 hostname=check-install-$1 root=$work/root-$1
  : >"$commands_run"
  : >"$typed"
  local t_arch t state
  t_arch=$(now)
  if emulated; then
    check "binfmt_misc runs arm64 programs through qemu-aarch64-static, flags fix-binary and credentials" binfmt_setup ||
      return 0
  fi
  t=$(now)
  build_next || { fail "packages at version $next_version for the upgrade" "$(last_lines "$work/build-next.log")"; return 0; }
  pass "packages at version $next_version for the upgrade, $([ -n "$next_given" ] && echo "from $next_given" || echo repacked) ($(since "$t") s)"
  t=$(now) state=cached
  [ -f "$(rootfs_tar "$arch")" ] || state=made
  rootfs_ensure "$arch" || { fail "root file system (mmdebstrap $suite $arch)"; return 0; }
  pass "root file system: Debian $suite $arch, $state in $(since "$t") s ($(rootfs_tar "$arch"))"
  rootfs_prepare
  t=$(now)
  boot || { fail "systemd-nspawn --boot: systemd running"; stop_container || true; return 0; }
  pass "systemd-nspawn --boot: systemd running in $(since "$t") s"
  operator_setup
  t=$(now)
  if install_both "apt install both packages"; then
    pass "apt install both packages ($(since "$t") s)"
    check_agent_service
    server_check_service
    check_listed_and_scan
    check_kill_restart
    check_operator_path
    [ "$idle" = 0 ] || measure_idle
    check_upgrade
    check_purge
    check_tls
  fi
  check_readme
  t=$(now)
  check "the container shut down cleanly" stop_container
  rm -rf "$root"
  figure "time for $arch: $(since "$t_arch") s (shutdown $(since "$t") s)"
}

# The root file systems alone.
if [ $rootfs_only = 1 ]; then
  for arch in "${archs[@]}"; do
    if emulated && ! binfmt_setup; then
      fail "binfmt_misc runs arm64 programs through qemu-aarch64-static, flags fix-binary and credentials"
      continue
    fi
    t=$(now) state=cached
    [ -f "$(rootfs_tar "$arch")" ] || state=made
    if rootfs_ensure "$arch"; then
      pass "root file system: Debian $suite $arch, $state in $(since "$t") s ($(rootfs_tar "$arch"))"
    else
      fail "root file system (mmdebstrap $suite $arch)"
    fi
  done
  arch=""
  finished=1
  echo "check-install --rootfs: $passed passed, $failed failed"
  if [ $failed != 0 ]; then exit 1; fi
  exit 0
fi

for a in "${archs[@]}"; do
  for deb in opsagent opsconsole; do
    if [ ! -f "build/deb/${deb}_${version}_$a.deb" ]; then
      echo "check-install: no build/deb/${deb}_${version}_$a.deb (scripts/build-debs.sh makes it)" >&2
      exit 2
    fi
  done
done
for a in "${archs[@]}"; do run_arch "$a"; done
arch=""
finished=1
echo "check-install: $passed passed, $failed failed, $notrun skipped"
if [ $failed != 0 ]; then exit 1; fi

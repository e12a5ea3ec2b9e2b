#!/usr/bin/env bash
# kelta-client against kelta-stub-server with a few sample VMs, one of which is FreeRDP's
# shadow server on 127.0.0.2 serving a private Xvfb, so the login, the VM list, the power
# operations and a real RDP session can be tried without a management server:
#   scripts/demo.sh BUILD_DIR
# Everything runs in a private folder under $TMPDIR with its own HOME (the user's own
# configuration is never read or written). When the client ends, or the script is
# interrupted, every program it started ends and the folder is removed.
set -euo pipefail

build=${1:?usage: scripts/demo.sh BUILD_DIR}
client=$build/bin/kelta-client
# The stub is a test fixture: it is built with the test suite (KELTA_BUILD_TESTS).
stub=$build/tests/support/kelta-stub-server
for program in "$client" "$build/bin/kelta-connect" "$stub"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY or WAYLAND_DISPLAY) to open the client on" >&2
  exit 1
fi

# The demo account: the login screen's and the RDP server's.
user=demo
password=demo-pass
rdp_address=127.0.0.2

work=$(mktemp -d "${TMPDIR:-/tmp}/kelta-demo.XXXXXX")
servers=()
client_pid=

# Whether `target` (a pid, or -PGID for a process group) still has a process that has not
# ended. A zombie has ended: where nothing reaps orphans, kill -0 would still find it.
running() {
  ps -e -o pid=,pgid=,stat= | awk -v t="$1" '($1 == t || -$2 == t) && $3 !~ /^Z/ {f = 1} END {exit !f}'
}

# Asks each target to end, waits up to 10 s, then kills what is left.
end_all() {
  local target tries left
  for target in "$@"; do kill -TERM -- "$target" 2>/dev/null || true; done
  for ((tries = 0; tries < 100; tries++)); do
    left=0
    for target in "$@"; do running "$target" && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  for target in "$@"; do kill -KILL -- "$target" 2>/dev/null || true; done
}

cleanup() {
  trap - EXIT INT TERM HUP
  # The client runs in a process group of its own, which its session programs
  # (kelta-connect, the RDP client) share: they outlive the client otherwise.
  if [ -n "$client_pid" ]; then end_all "-$client_pid"; fi
  if [ "${#servers[@]}" -gt 0 ]; then end_all "${servers[@]}"; fi
  wait 2>/dev/null || true
  unmount_left
  rm -rf "$work"
}

# FreeRDP 3 mounts its clipboard's files (FUSE) under TMPDIR; a client that was killed leaves
# the mount behind, dead, and the folder could not be removed.
unmount_left() {
  local point
  while read -r _ point _; do
    case $point in
      "$work"/*) fusermount3 -u -z "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true ;;
    esac
  done < /proc/self/mounts
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Every program below keeps its files in the folder: the client its configuration and logs,
# the RDP client its certificate store and clipboard files, the shadow server its
# certificate.
# The X server's cookie is looked for in the home unless XAUTHORITY names it.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
home=$work/home
mkdir -p "$home/.dunmarch" "$work/tmp"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache XDG_DATA_HOME=$home/.local/share
export TMPDIR=$work/tmp
unset USERPROFILE

# Waits up to `limit` tenths of a second for a line in `file` while `pid` runs.
wait_line() {
  local file=$1 pid=$2 limit=$3 i
  for ((i = 0; i < limit; i++)); do
    [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] && return 0
    running "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# Nothing accepts connections on port $1 of the RDP address.
port_closed() { ! (exec 3<>"/dev/tcp/$rdp_address/$1") 2>/dev/null; }

# A port of the RDP address that nothing listens on right now.
pick_port() {
  local port
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    if port_closed "$port"; then echo "$port"; return 0; fi
  done
  return 1
}

rdp_port=$(pick_port) || { echo "demo: no free port on $rdp_address" >&2; exit 1; }
rdp_vm='"Büro-Arbeitsplatz" runs: click it for an RDP session to a private screen on this computer.'
no_rdp_vm='"Büro-Arbeitsplatz" runs, but no RDP server answers for it in this run.'

# Xvfb on a display number of its own choosing, then the shadow server on it with NLA
# against a SAM file holding the demo account. A port taken between the look and the
# server's bind makes the server end: another port is tried.
# The screen takes only clients that hold its cookie (the shadow server reads it through
# XAUTHORITY): without one any local user could read and drive the demo's desktop. The X server
# takes every cookie of its file whatever display it names; the clients look for the one of
# the display the server chose.
start_rdp_server() {
  local auth=$work/rdp-screen.xauth cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && : >"$auth")
  # On standard input: a command line is readable by every local user.
  echo "add :0 MIT-MAGIC-COOKIE-1 $cookie" | xauth -q -f "$auth" source -
  Xvfb -displayfd 1 -auth "$auth" -noreset -nolisten tcp -screen 0 1024x768x24 >"$work/rdp-display" 2>"$work/rdp-xvfb.log" &
  local xvfb=$!
  servers+=("$xvfb")
  wait_line "$work/rdp-display" "$xvfb" 100 || { echo "demo: Xvfb did not start" >&2; return 1; }
  local screen
  screen=:$(head -n 1 "$work/rdp-display")
  echo "add $screen MIT-MAGIC-COOKIE-1 $cookie" | xauth -q -f "$auth" source -
  # A coloured screen shows at once that the session draws what the server serves.
  if command -v xsetroot >/dev/null; then DISPLAY=$screen XAUTHORITY=$auth xsetroot -solid '#2e6e8e' || true; fi
  if ! winpr-hash3 -u "$user" -p "$password" -f sam >"$work/sam" || [ ! -s "$work/sam" ]; then
    echo "demo: winpr-hash3 wrote no SAM line" >&2
    return 1
  fi
  local server i
  for _ in 1 2 3 4 5; do
    DISPLAY=$screen XAUTHORITY=$auth freerdp-shadow-cli3 "/port:$rdp_port" "/sam-file:$work/sam" \
      "/bind-address:$rdp_address" >>"$work/rdp-server.log" 2>&1 &
    server=$!
    for ((i = 0; i < 200; i++)); do
      running "$server" || break
      if ! port_closed "$rdp_port"; then
        servers+=("$server")
        return 0
      fi
      sleep 0.1
    done
    end_all "$server"
    rdp_port=$(pick_port) || break
  done
  echo "demo: freerdp-shadow-cli3 did not listen; its log:" >&2
  tail -n 20 "$work/rdp-server.log" >&2 || true
  return 1
}

missing=
for tool in freerdp-shadow-cli3 winpr-hash3 Xvfb xauth; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "demo: not installed:$missing (scripts/install-deps.sh installs them);"
  echo "      the RDP VM points at $rdp_address:$rdp_port, where nothing answers"
  rdp_vm=$no_rdp_vm
elif ! start_rdp_server; then
  echo "demo: the RDP VM points at $rdp_address:$rdp_port, where nothing answers"
  rdp_vm=$no_rdp_vm
fi

# The management server; every power operation succeeds. The one getVmConfig reply serves
# every VM: only the RDP VM runs, so only it is connected to.
cat >"$work/scenario.json" <<JSON
{
  "transport": "https",
  "routes": [
    {"method": "POST", "path": "/api/custom/login",
     "json": {"success": true, "data": {"accessToken": "demo-token", "name": "Demo User"}}},
    {"method": "GET", "path": "/api/custom/getUserVmList",
     "json": {"success": true, "data": [
       {"vmid": "demo-rdp", "vmname": "Büro-Arbeitsplatz", "status": "running",
        "pool": {"poolname": "RDP-Pool", "connecttype": "freerdp3"}},
       {"vmid": "demo-ja", "vmname": "開発用デスクトップ", "status": "stopped",
        "pool": {"poolname": "開発プール", "connecttype": "freerdp3"}},
       {"vmid": "demo-ru", "vmname": "Тестовый сервер", "status": "suspended",
        "pool": {"poolname": "Тестирование", "connecttype": "freerdp3"}},
       {"vmid": "demo-de", "vmname": "Schulungsraum 2", "status": "paused",
        "pool": {"poolname": "Schulung", "connecttype": "freerdp3"}},
       {"vmid": "demo-en", "vmname": "Build machine", "status": "stopped"}
     ]}},
    {"method": "GET", "path": "/api/custom/getVmConfig",
     "json": {"success": true, "data": {"ip": "$rdp_address", "ostype": "win10", "pool": {"pool": {
       "connecttype": "freerdp3", "accountUser": "$user", "accountPassword": "$password",
       "rdpport": $rdp_port, "usegw": false,
       "resource": {"sounds": false, "mic": false, "usbs": false}}}}}},
    {"method": "POST", "path": "/api/custom/vm/status/start", "json": {"success": true}},
    {"method": "POST", "path": "/api/custom/vm/status/stop", "json": {"success": true}},
    {"method": "POST", "path": "/api/custom/vm/status/shutdown", "json": {"success": true}},
    {"method": "POST", "path": "/api/custom/vm/status/reboot", "json": {"success": true}},
    {"method": "POST", "path": "/api/custom/vm/status/reset", "json": {"success": true}},
    {"method": "POST", "path": "/api/custom/vm/status/resume", "json": {"success": true}}
  ]
}
JSON

"$stub" "$work/scenario.json" "$work/requests.jsonl" >"$work/stub-port" 2>"$work/stub.log" &
servers+=("$!")
wait_line "$work/stub-port" "$!" 100 || {
  echo "demo: kelta-stub-server did not start:" >&2
  cat "$work/stub.log" >&2 || true
  exit 1
}
server=https://127.0.0.1:$(head -n 1 "$work/stub-port")

# The stub's self-signed certificate accepted, the demo user filled in, a window rather than
# the whole screen.
cat >"$home/.dunmarch/keltaconfig.json" <<JSON
{"server": "$server", "ignore_ssl": true, "username": "$user", "autologin": false,
 "save_password": false, "fullscreen": false}
JSON

cat <<TEXT
KELTA demo: kelta-client against a stub management server at $server.
  User name: $user
  Password:  $password
Click a stopped or suspended VM to power it on or resume it (right-click a card for its
other operations). $rdp_vm
The login screen's Reboot and Shutdown links and the settings window act on this computer,
as on a terminal. Close the client's window (or press Ctrl-C here) to end the demo.
TEXT

# In a session of its own, so that at the end its group (with the session programs it
# started) can be ended as one.
setsid "$client" --info >"$work/client.log" 2>&1 &
client_pid=$!
status=0
wait "$client_pid" || status=$?
if [ "$status" != 0 ]; then
  echo "demo: kelta-client ended with status $status; its last lines:" >&2
  tail -n 20 "$work/client.log" >&2 || true
fi
exit "$status"

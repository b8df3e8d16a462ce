#!/usr/bin/env bash
# The update service's whole road on loopback: a new node is configured from
# the configuration server, its package list is installed from the package
# server and the device the list brings a package for is flashed. Runs inside
# a private network namespace, since the package server listens on port 80:
#
#   unshare --user --map-root-user --net bash fwpush_scene.sh WORK [install|blank-name|stop]
#
# with the programs named in the environment (paths from the top of the tree,
# release build in build/release):
#   FWPUSH            build/release/configs/posix/fwpush/fwpush
#   NODE_BUS          build/release/configs/posix/fwpush/test/fwpush-node-bus
#   PYTHON3           python3
#   FAKE_HTTP_SERVER  tests/support/fake_http_server.py
#   WRITE_OFW         src/platforms/posix/orvanta/fwpush_core/firmware_tools/test/write_ofw.py
# Everything it makes and every output stays in WORK: fwpush-config.json (the
# service's configuration), fwpush.out, config-requests.log and
# package-requests.log (one JSON line per request), devices.json (the
# simulated device's flash). "install" ends when the device is flashed and the
# service reports itself ready; "blank-name" serves a package name holding a
# blank and ends when a status report says error; "stop" serves a list of
# 15,000 sources and an installer script that fails, so that the service
# writes apt/sources.list again and again, and sends the service SIGTERM
# while a temporary of that file exists (holding it still with SIGSTOP
# meanwhile), its exit status then in stopped.txt. Exit status 0 when the end
# came within 40 s, 2 for a missing WORK or program.
set -euo pipefail
if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  [ $# -ge 1 ] && exit 0
  exit 2
fi
for program in FWPUSH NODE_BUS PYTHON3 FAKE_HTTP_SERVER WRITE_OFW; do
  if [ -z "${!program:-}" ]; then
    echo "fwpush_scene: $program is not set (--help names the programs)" >&2
    exit 2
  fi
done
source "$(dirname "$0")/../../../../tests/support/own_jobs.sh"
# Absolute, since the installer script runs in the APT directory.
mkdir -p "$1"
work=$(cd "$1" && pwd)
mode=${2:-install}
ip link set lo up

pids=()
cleanup() {
  # Only the programs still running: an ended one's pid may be another's now.
  signal_children $$ -TERM "${pids[@]}"
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to 40 s for a text in a file, and not at all once the process
# named by $3 (when given) has ended.
wait_for() {
  for _ in $(seq 400); do
    if grep -qF -- "$1" "$2" 2>/dev/null; then
      return 0
    fi
    if [ -n "${3:-}" ] && ! child_of $$ "$3"; then
      echo "fwpush_scene: the program ended before \"$1\" came" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "fwpush_scene: no \"$1\" in $2 within 40 s" >&2
  return 1
}

mkdir -p "$work/fw" "$work/apt" "$work/staged"
"$PYTHON3" "$WRITE_OFW" "$work/staged/app.ofw" '{"hw_id": "0xA1", "address": "0x30", "chip": "ORV-MCU",
  "version": "v1.1.0", "items": [{"flash": "0x08000000", "size": 600, "seed": 1, "word3": 0},
                                 {"flash": "0x08040000", "size": 100, "seed": 2, "word3": 1}]}' >/dev/null
echo cfg-key-word >"$work/key.txt"
# The installer script of the APT directory: "installs" the staged package
# into the firmware directory and records the list's hash.
cat >"$work/apt/apt-install.sh" <<EOF
printf '%s\n' "\$@" > args.txt
cp "$work/staged/app.ofw" "$work/fw/app.ofw"
printf '%s\n' "\$1" > pkg-cache.txt
EOF
# The configuration server takes its time, so that the node's utm_status
# (sent every 3 s) comes while the service configures and the node's online
# state is reported.
config_delay=1.5
check_period=0
if [ "$mode" = stop ]; then
  echo 'exit 1' >"$work/apt/apt-install.sh"
  echo "deb http://127.0.0.9/earlier stable main" >"$work/apt/sources.list"
  config_delay=0
  check_period=200
fi
hash=5a5a0000000000000000000000000001
cat >"$work/config-routes.json" <<EOF
{"/cfg/nodes/SN-0001/config": {"delay": $config_delay, "json": {"config": {"utm-inet-addr": "127.0.0.9:7001",
    "node-ornet-key": "00112233445566778899aabbccddeeff", "finalized": true,
    "utm-ornet-addr": 4096, "node-ornet-addr": 8193}, "hash": "$hash"}},
 "/cfg/nodes/SN-0001/config/confirm/$hash": {"status": 200, "delay": $config_delay},
 "/cfg/nodes/SN-0001/connection/online": {"status": 204}}
EOF
package=orv-fw
if [ "$mode" = blank-name ]; then
  package="orv fw"
fi
# The status route answers late: the service's loop must not wait for it.
cat >"$work/package-routes.json" <<EOF
{"/api/v1/firmware/update": {"json": {"apts": [{"url": "deb http://127.0.0.9/orv stable main"}],
    "packages_info": {"packages": [{"name": "$package", "version": "1.1.0"}], "hash": "h-0001"}}},
 "/api/v1/firmware/update/status": {"status": 200, "delay": 1.9}}
EOF
if [ "$mode" = stop ]; then
  "$PYTHON3" -c 'import json, sys
routes = json.load(open(sys.argv[1]))
routes["/api/v1/firmware/update"]["json"]["apts"] = [
    {"url": "deb http://127.0.0.9/orv%d stable main" % i} for i in range(15000)]
json.dump(routes, open(sys.argv[1], "w"))' "$work/package-routes.json"
fi

# The servers end when their standard input closes: hold it open here.
mkfifo "$work/hold"
exec 3<>"$work/hold"
"$PYTHON3" "$FAKE_HTTP_SERVER" --routes "$work/config-routes.json" --log "$work/config-requests.log" \
  <&3 >"$work/config-server.out" &
pids+=($!)
"$PYTHON3" "$FAKE_HTTP_SERVER" --host 127.0.0.9 --port 80 --routes "$work/package-routes.json" \
  --log "$work/package-requests.log" <&3 >"$work/package-server.out" &
pids+=($!)
wait_for PORT "$work/config-server.out"
wait_for PORT "$work/package-server.out"
config_port=$(sed -n 's/^PORT //p' "$work/config-server.out")

service_port=$("$PYTHON3" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$NODE_BUS" -i "udp://127.0.0.1:0:127.0.0.1:$service_port/255" --node 0x21 --serial SN-0001 \
  --ornet-file "$work/ornet.txt" --utm-addr 4096 --state "$work/devices.json" \
  --device "addr=0x30 hw=0xA1 version=v1.0.0 serial=DEV-0030 period=500" >"$work/bus.out" &
pids+=($!)
wait_for port "$work/bus.out"
bus_port=$(sed -n 's/^port //p' "$work/bus.out")

cat >"$work/fwpush-config.json" <<EOF
{"interface": "udp://127.0.0.1:$service_port:127.0.0.1:$bus_port/6",
 "firmware-directory": "$work/fw", "key-file": "$work/key.txt",
 "configuration-server": "http://127.0.0.1:$config_port/cfg", "apt-directory": "$work/apt",
 "sim-config": false, "fw-check-period-ms": $check_period, "fwpush-use-https": false}
EOF
"$FWPUSH" -c "$work/fwpush-config.json" >"$work/fwpush.out" 2>&1 &
fwpush=$!
pids+=("$fwpush")

# True when the process is held still by a signal, or has ended.
held_still() {
  local stat
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 0
  stat=${stat##*) }
  case ${stat%% *} in
    T | t | Z | X) return 0 ;;
  esac
  return 1
}

sources_temporary() {
  compgen -G "$work/apt/.sources.list.*.tmp" >/dev/null
}

if [ "$mode" = stop ]; then
  end=$((SECONDS + 40))
  while [ "$SECONDS" -lt "$end" ]; do
    if ! child_of $$ "$fwpush"; then
      echo "fwpush_scene: the program ended before it was stopped" >&2
      exit 1
    fi
    if sources_temporary; then
      signal_children $$ -STOP "$fwpush"
      while ! held_still "$fwpush"; do :; done
      if sources_temporary; then
        # Held still it stays ours; ended (held_still says so too) it gets
        # no signal, and its status tells.
        signal_children $$ -TERM "$fwpush"
        signal_children $$ -CONT "$fwpush"
        status=0
        wait "$fwpush" || status=$?
        echo "$status" >"$work/stopped.txt"
        exit 0
      fi
      signal_children $$ -CONT "$fwpush"
    fi
  done
  echo "fwpush_scene: no temporary of sources.list within 40 s" >&2
  exit 1
elif [ "$mode" = blank-name ]; then
  wait_for "Installation finished with error" "$work/fwpush.out" "$fwpush"
  wait_for '\"error\":true' "$work/package-requests.log" "$fwpush"
else
  wait_for "Devices flashed successfully!" "$work/fwpush.out" "$fwpush"
  # Back in IDLE, the node's unchanged configuration makes the service ready.
  wait_for '\"ready\":true' "$work/package-requests.log" "$fwpush"
fi

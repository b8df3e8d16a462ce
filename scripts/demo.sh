#!/usr/bin/env bash
# Builds every program and runs the ones that exist on generated inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source tests/support/own_jobs.sh

# Absolute, so that steps which run inside a scratch directory find the programs.
build="$PWD/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_TEST_PEERS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
# A step that showed nothing, or not what it is for, fails: it says why here,
# the demonstration goes on to show the rest and ends with status 1.
failures=()
fail() {
  echo "-- FAILED: $*"
  failures+=("$*")
}
# Background peers started below are ended with the demonstration.
peers=()
cleanup() {
  # Only the peers still running: an ended one's pid may be another's now.
  signal_children $$ -TERM "${peers[@]}"
  for pid in "${peers[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback UDP port that is free now, for a program told its peer's port.
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits for the first line of a background program's output file.
first_line() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then
      head -n 1 "$1"
      return
    fi
    sleep 0.1
  done
}
echo "== programs built in $build"
for p in "$build"/configs/posix/*/*; do
  if [ -f "$p" ] && [ -x "$p" ]; then
    echo "-- $(basename "$p") --version: $("$p" --version 2>&1)"
  fi
done

list_msgs=$(find "$build" -name list_msgs -type f -perm -u+x | head -n 1)
echo "== message catalogue: messages per group"
"$list_msgs" | awk 'NR > 1 { n[$1]++; total++ } END { for (g in n) printf "   %-22s %3d\n", g, n[g]; printf "   %-22s %3d\n", "(all groups)", total }' | sort
echo "== messages holding secrets: offset+length in the payload, or 'walk' when a variable field comes first"
"$list_msgs" | awk 'NR == 1 || $5 != "-" { printf "   %-22s %4s  %-28s %s\n", $1, $2, $3, $5 }'

echo "== oraw-convert: a generated 1280x960 Bayer photo to a 640x480 JPEG"
python3 src/platforms/posix/orvanta/image/test/write_orw.py "$work/photo.orw" --width 1280 --height 960 \
  --pixels gradient --metadata '{"dev_model":"demo camera","exp_time":2.5}'
"$build/configs/posix/oraw-convert/oraw-convert" -i "$work/photo.orw" -o "$build/oraw-demo.jpg" --preview-scale 640:480
djpeg -outfile "$work/photo.ppm" "$build/oraw-demo.jpg"
echo "-- wrote $build/oraw-demo.jpg: $(sed -n 2p "$work/photo.ppm") pixels, $(stat -c %s "$build/oraw-demo.jpg") bytes"

echo "== flashtool: a package flashed to a simulated bootloader device on loopback UDP"
fw=src/platforms/posix/orvanta/fwpush_core/firmware_tools
python3 "$fw/test/write_ofw.py" "$work/app.ofw" '{"hw_id": "0xAB01", "address": "0x30", "chip": "ORV-MCU",
  "version": "v1.1.0", "items": [{"flash": "0x08000000", "size": 600, "seed": 1, "word3": 0},
                                 {"flash": "0x08040000", "size": 100, "seed": 2, "word3": 1}]}' >/dev/null
host_port=$(free_udp_port)
"$build/$fw/sim-bootloader" -i "udp://127.0.0.1:0:127.0.0.1:$host_port/255" \
  --device "addr=0x30 hw=0xAB01 version=v1.0.0 serial=DEMO-0030 period=200" >"$work/sim-bootloader.out" &
peers+=($!)
device_port=$(first_line "$work/sim-bootloader.out" | sed 's/^port //')
flashtool=("$build/configs/posix/flashtool/flashtool" -i "udp://127.0.0.1:$host_port:127.0.0.1:$device_port/0x06")
echo "-- flashtool --file-info -f app.ofw"
"${flashtool[@]}" --file-info -f "$work/app.ofw"
echo "-- flashtool -f app.ofw -d 0x30 (the device runs v1.0.0)"
"${flashtool[@]}" -f "$work/app.ofw" -d 0x30
echo "-- the same again"
"${flashtool[@]}" -f "$work/app.ofw" -d 0x30 | grep -E "already updated|Application started|checked from running"

echo "== fwpush: a new node configured, its package list installed and its device flashed, on loopback"
# The package server listens on port 80, so the scene runs in a private
# network namespace of its own.
if unshare --user --map-root-user --net true 2>/dev/null; then
  scene="$work/fwpush-scene"
  mkdir -p "$scene"
  FWPUSH="$build/configs/posix/fwpush/fwpush" NODE_BUS="$build/configs/posix/fwpush/test/fwpush-node-bus" \
    PYTHON3=python3 FAKE_HTTP_SERVER=tests/support/fake_http_server.py \
    WRITE_OFW="$fw/test/write_ofw.py" \
    unshare --user --map-root-user --net bash configs/posix/fwpush/test/fwpush_scene.sh "$scene" install
  grep -E "Found new device|No device to flash|Starting device configuration|Configuration finished\.|Ornet config changed|Installing packages list|Successfully installed|OFW file loaded|Start firmware update|Devices flashed" \
    "$scene/fwpush.out"
  echo "-- what the servers saw"
  python3 -c 'import json, sys
for log in sys.argv[1:]:
    for line in open(log):
        r = json.loads(line)
        print("   %-4s %s %s" % (r["method"], r["path"], r["body"]))' "$scene/config-requests.log" "$scene/package-requests.log" | sort -u
else
  echo "-- skipped: no private network namespace can be made here (not root, user namespaces disabled)"
fi

echo "== sensorbay: the payload manager with a fake vehicle, a landing camera, a streamed test camera and a fake Ouster lidar, on loopback"
sb="$work/sensorbay"
lidar=src/platforms/posix/orvanta/lidar
mkdir -p "$sb/configs" "$sb/registry/cameras" "$sb/registry/lidars" "$sb/data"
printf '{"name": "OS1", "product-id": "0301", "h-res": 1024, "v-res": 16, "h-fov": 360, "scan-rate": 20}\n' \
  >"$sb/registry/lidars/os1.json"
cat >"$sb/registry/cameras/gimbal.json" <<'CAMERA'
{"name": "test gimbal", "product-id": "0201", "image-width": 320, "image-height": 240, "driver-type": "gst",
 "gpu-memory": false, "rate": 30, "format": "I420", "driver": {"force-fps": false},
 "defaults": {"stream-image-downscale": 1, "stream-fps-downscale": 2, "stream-max-bitrate": 2000000,
              "stream-min-bitrate": 300000, "writer-bitrate": 1000000, "stream-format": "I420"}}
CAMERA
# The landing camera plays a picture of the landing surface 1.5 m ahead.
"$build/src/platforms/posix/orvanta/visual_marker/marker_detector/marker-fixture" "$sb/markers" "$sb/calibration" \
  "$sb/surface.png" 1.5 >"$sb/rendered.out"
cat >"$sb/registry/cameras/land.json" <<'CAMERA'
{"name": "test landing camera", "product-id": "0202", "image-width": 1920, "image-height": 1080, "driver-type": "gst",
 "gpu-memory": false, "rate": 5, "format": "I420", "driver": {"force-fps": false},
 "defaults": {"stream-image-downscale": 4, "stream-fps-downscale": 1, "stream-max-bitrate": 2000000,
              "stream-min-bitrate": 300000, "writer-bitrate": 1000000, "stream-format": "I420"}}
CAMERA
cat >"$sb/configs/sensorbay-instances.json" <<INSTANCES
[{"product-id": "0201", "type": "gimbal", "instance": "videotestsrc is-live=true"},
 {"product-id": "0202", "type": "land", "instance": "filesrc location=$sb/surface.png ! pngdec ! imagefreeze is-live=true ! videoconvert ! videorate ! video/x-raw,framerate=5/1 ! videoconvert"}]
INSTANCES
# The fake sensor runs until its standard input closes.
mkfifo "$sb/sensor.in"
python3 "$lidar/ouster_kit/test/fake_ouster_sensor.py" --pixels 16 <"$sb/sensor.in" >"$sb/sensor.out" &
peers+=($!)
exec 7>"$sb/sensor.in"
sensor_port=$(first_line "$sb/sensor.out" | sed 's/^PORT //')
stream_key=000102030405060708090a0b0c0d0e0f
"$build/src/platforms/posix/orvanta/camera_manager/video_fragment/video-gate" --key "$stream_key" --seconds 20 \
  >"$sb/gate.out" &
gate=$!
peers+=($gate)
gate_port=$(first_line "$sb/gate.out" | sed 's/.*://')
cat >"$sb/vehicle.script" <<SCRIPT
wait 30000 vorlan.heartbeat
node 1 request camera_manager_message camera_product_id=0x202 camera_type=2 message=[] expect=0
node 1 request camera_manager_message camera_product_id=0x201 camera_type=0 message=[{"name":"camera_state","fields":{"flight_id":42,"ornet_addr":42,"gate_port":$gate_port,"stream_enabled":1,"write_enabled":0,"video_gate_ip":[127,0,0,1],"key":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"stabilization_enabled":0}}] expect=0
node 1 send lidar_target_state hardware_id=0x00030100 flight_id=17 ornet_addr=0xABCD write_enabled=1 every=1000
wait 20000 lidar_state state==3 time_synced==1
wait 120000 camera_manager_message camera_type==2 message[0].name==marker
node 4 plain lidar_status timestamp=1000 hardware_id=0x00030100 att_q=[1,0,0,0] copies=2 every=100
sleep 3000
node 4 stop
node 1 stop
node 1 send lidar_target_state hardware_id=0x00030100 flight_id=17 ornet_addr=0xABCD write_enabled=0
wait 5000 lidar_state state==2
SCRIPT
"$build/orvantaframework/src/orvanta/ornet/test/ground_peer/ornet-peer" --script "$sb/vehicle.script" \
  --out "$sb/vehicle.jsonl" >"$sb/vehicle.out" &
vehicle=$!
peers+=($vehicle)
vehicle_port=$(first_line "$sb/vehicle.out" | sed 's/^ornet-peer: port //')
cat >"$sb/configs/sensorbay-config.json" <<CONFIG
{"data-directory": "$sb/data", "debug-mode": false, "log-level": 2,
 "interface": "udp://127.0.0.1:0:127.0.0.1:$vehicle_port", "encoder": "vp8enc", "photo-time-offset": 0,
 "bitrate-controller": {"roundtrip-min-i": 0.1, "roundtrip-max-i": 0.5, "k-inc": 1.05, "k-dec": 0.7, "k-missing": 0.9},
 "cameras": [{"type": "gimbal", "product-id": "0201"}],
 "marker-directory": "$sb/markers", "marker-calibration-directory": "$sb/calibration",
 "ouster-address": "127.0.0.1:$sensor_port", "ouster-lidar-port": 0, "ouster-imu-port": 0}
CONFIG
"$build/configs/posix/sensorbay/sensorbay" -c "$sb/configs" --payload-registry-directory "$sb/registry" \
  >"$sb/sensorbay.out" 2>&1 &
sensorbay=$!
peers+=($sensorbay)
vehicle_status=0
wait "$vehicle" || vehicle_status=$?
[ "$vehicle_status" -eq 0 ] || fail "the fake vehicle's script did not pass (status $vehicle_status)"
sed -n 's/^ornet-peer: line [0-9]*: /-- vehicle: /p' "$sb/vehicle.out" | sed -E 's/^(.{100}).*(: (ok|FAILED.*))$/\1 ...\2/'
python3 -c 'import json, sys
beats = sum(1 for line in open(sys.argv[1]) for r in json.loads(line).get("records", []) if r.get("name") == "heartbeat")
print("-- heartbeats the vehicle received: %d" % beats)
sys.exit(0 if beats > 0 else 1)' "$sb/vehicle.jsonl" || fail "no heartbeat from sensorbay"
grep -E "Creating Ouster|Detected OUSTER|Column window|Start recording|Stop recording|Auto-detected" "$sb/sensorbay.out" |
  sed 's/^\[[^]]*\] /   /'
python3 -c 'import json, sys
for line in open(sys.argv[1]):
    for r in json.loads(line).get("records", []):
        f = r.get("fields", {})
        if r.get("name") == "camera_manager_message" and f.get("camera_type") == 2:
            for m in f.get("message", []):
                if m.get("name") == "marker":
                    p = m["fields"]["pos"]
                    print("-- first marker pose from the landing camera: pos (%.3f, %.3f, %.3f)" % tuple(p))
                    sys.exit(0)
print("-- no marker pose from the landing camera")
sys.exit(1)' "$sb/vehicle.jsonl" || fail "no marker pose from the landing camera"
echo "-- $(cat "$sb/rendered.out")"
wait "$gate" || true
gate_summary=$(python3 -c 'import json, sys
s = json.loads(open(sys.argv[1]).read().splitlines()[-1])
print("%d frames (%d decoded, %s %dx%d), %d fragments, mean bitrate %.0f bit/s" % (s["frames"], s["frames_decoded"],
      s["codec"], s["width"], s["height"], s["fragments"], s["mean_bitrate"]))
sys.exit(0 if s["frames_decoded"] > 0 and s["width"] > 0 else 1)' "$sb/gate.out") || fail "the video gate decoded no frame: $gate_summary"
echo "-- the video gate: $gate_summary"
signal_children $$ -TERM "$sensorbay"
status=0
wait "$sensorbay" || status=$?
echo "-- sensorbay ended with status $status"
[ "$status" -eq 0 ] || fail "sensorbay ended with status $status"
exec 7>&-
recordings=0
for f in "$sb"/data/0000ABCD/17/lidar/*.olidar; do
  [ -f "$f" ] || continue
  summary=$(python3 "$lidar/olidar/test/read_olidar.py" "$f" --summary) || fail "$(basename "$f") does not read back"
  echo "-- recording $(basename "$f"): $summary"
  case "$summary" in 0\ points*) fail "the lidar recording $(basename "$f") holds no point" ;; *) recordings=$((recordings + 1)) ;; esac
done
[ "$recordings" -gt 0 ] || fail "no lidar recording with points"

echo "== georaster-cli: a synthetic lidar flight georeferenced to LAS in wgs84, then gridded on the same frame"
geo=src/platforms/posix/orvanta/cloud_tools
python3 "$geo/georaster/test/make_flight.py" "$work" --seconds 2 --speed 5
georaster=("$build/configs/posix/georaster-cli/georaster-cli" -c "$work/georaster-cli-config.json" -l "$work/flight.olidar")
las_summary() {
  python3 "$geo/processing/test/las12_check.py" "$1" | python3 -c '
import json, sys
s = json.load(sys.stdin)
print("   LAS %s, %s: %d points, %d VLRs, offset to points %d, scale %s, offset %s" % (
    s["version"], "passes the checker" if s["ok"] else "REFUSED: " + "; ".join(s["errors"]), s["count"],
    s["vlr_count"], s["offset_to_points"], s["scale"], s["offset"]))
print("   bounds min %s max %s" % (s["bounds"]["min"], s["bounds"]["max"]))'
}
echo "-- georaster-cli -l flight.olidar -p flight.ulg -o georaster-direct.las --las-crs wgs84"
"${georaster[@]}" -p "$work/flight.ulg" -o "$build/georaster-direct.las" --las-crs wgs84 |
  grep -E "attitude position source|Set work CRS|Referenced points" | sed 's/^\[[^]]*\] /   /'
las_summary "$build/georaster-direct.las"
echo "-- georaster-cli -l flight.olidar -g 0.5 -a georaster-direct.las -o georaster-grid.las (the file's own samples)"
"${georaster[@]}" -g 0.5 -a "$build/georaster-direct.las" -o "$build/georaster-grid.las" |
  grep -E "Using CRS|Referenced points|Rasterizing" | sed 's/^\[[^]]*\] /   /'
las_summary "$build/georaster-grid.las"
echo "== chargectl: the charger shell on a pseudo-terminal, against a charger on loopback UDP"
host_port=$(free_udp_port)
"$build/configs/posix/chargectl/test/charger-peer" --to-port "$host_port" >"$work/charger-peer.out" &
peers+=($!)
charger_port=$(first_line "$work/charger-peer.out" | sed 's/^port //')
python3 tests/support/tty_driver.py '[
  {"expect": "Battery Status:"}, {"expect": "Counters:"}, {"type": "\n"},
  {"line": "sc f 2.5"}, {"line": "gbi"}, {"line": "q"}, {"expect": "Max charge current: 2.50A"},
  {"type": "\u0003"}, {"exit": 5}]' -- \
  "$build/configs/posix/chargectl/chargectl" -i "udp://127.0.0.1:$host_port:127.0.0.1:$charger_port/0x05" -d 0x10 \
  >"$work/chargectl.out"
# One status block with its battery, the commands, the first block after "q".
python3 - "$work/chargectl.out" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\r", "")
battery = text.index("Battery Status:")
block = text.rindex("Charger Status:", 0, battery)
print(text[block:text.index("\n", text.index("Counters:", battery))])
commands = text.index("> sc f 2.5")
after = text.index("Charger Status:", text.index("> q", commands))
print(text[commands:text.index("\n\n", after)])
print(text[text.index("Caught signal"):].split("\n")[0])
PY

echo "== vorlan-sim: a mission flown by the vehicle simulator, the ground peer as ground server and on-board nodes, on loopback"
echo "-- the gate link (-g) carries the on-board nodes' traffic, the node key in the clear among it: here the ground"
echo "   peer plays the gateway on the vehicle, on loopback; on a vehicle that link never leaves the vehicle"
vs="$work/vorlan-sim"
VORLAN_SIM="$build/configs/posix/vorlan-sim/vorlan-sim" \
  ORNET_PEER="$build/orvantaframework/src/orvanta/ornet/test/ground_peer/ornet-peer" \
  ULG_DUMP=orvantaframework/src/orvanta/log/logger/test/ulg_dump.py \
  bash configs/posix/vorlan-sim/test/mission_flight.sh "$vs" --summary || fail "the mission flight did not pass"
echo "== nestbay-sim: the station simulator with the ground peer as the ground server, on loopback"
nb="$work/nestbay-sim"
NESTBAY_SIM="$build/configs/posix/nestbay-sim/nestbay-sim" \
  ORNET_PEER="$build/orvantaframework/src/orvanta/ornet/test/ground_peer/ornet-peer" \
  bash configs/posix/nestbay-sim/test/station_run.sh "$nb" >"$nb.out" 2>&1 || fail "the station run did not pass: $(tail -n 1 "$nb.out")"
python3 -c 'import json, sys
outcome = {1: "running", 2: "finished", 3: "failed"}
mode = {0: "idle", 1: "storage", 2: "full"}
last, statuses, chargers, before_swaps, ack = None, [], {}, None, None
for line in open(sys.argv[1]):
    entry = json.loads(line)
    if entry.get("text", "").startswith("request"):
        print("-- ground: %s: ack %s%s" % (entry["text"], ack, "" if entry["passed"] else " (NOT AS EXPECTED)"))
    for r in entry.get("records", []):
        if r.get("name") == "ack":
            ack = r["fields"]["error"]
        name, f = r.get("name"), r.get("fields", {})
        if name == "station_seq_status" and f["cmd_id"] and (f["cmd_id"], f["status"]) != last:
            last = (f["cmd_id"], f["status"])
            statuses.append("   %2d %-10s %s" % (f["cmd_id"], f["seq_name"], outcome.get(f["status"], f["status"])))
            if f["cmd_id"] == 3 and before_swaps is None:
                before_swaps = dict(chargers)
        if name == "station_charger_state":
            chargers[f["charger_id"]] = (mode.get(f["charger_state"], f["charger_state"]), chargers.get(f["charger_id"], ("", ""))[1])
        if name == "station_battery_info" and f["charger_id"] in chargers:
            battery = "%s at %d%%" % (f["serial"], f["level"]) if f["battery_present"] else "no battery"
            chargers[f["charger_id"]] = (chargers[f["charger_id"]][0], battery)
print("-- sequence statuses as the ground saw them change (a start refused while another runs carries its own id and name)")
print("\n".join(statuses))
print("-- chargers with two batteries kept charged, before the swaps")
for c, (state, battery) in sorted((before_swaps or chargers).items()):
    print("   charger %d: %-8s %s" % (c, state, battery))' "$nb/peer.jsonl"
echo "-- the simulator's swap and failure lines"
grep -E "was called|ERROR: (failed|Failed) to|executor: (un)?load[0-3]: |fail.txt: |Executing stop.txt, line 2:" \
  "$nb/peer.jsonl.program.log" | sed 's/^/   /'
tail -n 1 "$nb.out" | sed 's/^ornet-peer: /-- ground peer summary: /'
echo "== battctl: the battery-monitor shell on a pseudo-terminal, against a monitor on a serial pseudo-terminal"
"$build/configs/posix/battctl/test/batmon-peer" --pty >"$work/batmon-peer.out" &
peers+=($!)
batmon_pty=$(first_line "$work/batmon-peer.out" | sed 's/^pty //')
python3 tests/support/tty_driver.py '[
  {"expect": "Battery connected"}, {"expect": "Battery Status:"}, {"expect": "Counters:"}, {"type": "\n"},
  {"line": "scf 21000"}, {"sleep": 0.6}, {"line": "q"}, {"expect": "full=21000mAh"}, {"expect": "Counters:"},
  {"type": "\u0003"}, {"exit": 5}]' -- \
  "$build/configs/posix/battctl/battctl" -i "serial://$batmon_pty:9600/0x00" >"$work/battctl.out"
# The connection lines, the scf exchange and the next status.
python3 - "$work/battctl.out" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\r", "")
connected = text.index("Battery connected")
print(text[connected:text.index("Battery Status:", connected)].rstrip())
exchange = text.index("> scf 21000")
status = text.index("full=21000mAh", exchange)
print(text[exchange:text.index("\n", text.index("Counters:", status))])
print(text[text.index("Application: Got signal"):].split("\n")[0])
PY

echo "== the whole system on loopback (tests/system/system_run.py; a table at the end)"
python3 tests/system/system_run.py --build "$build" || fail "the whole system on loopback (its table above)"

if [ "${#failures[@]}" -gt 0 ]; then
  echo "== ${#failures[@]} demonstration steps FAILED:"
  printf '   %s\n' "${failures[@]}"
  exit 1
fi
echo "== every demonstration step passed"

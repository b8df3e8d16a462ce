#!/usr/bin/env bash
# Back-to-back missions on a busy machine: vorlan-sim and its ground peer
# run on the processors CPUS, beside LOOPS busy loops pinned to the same
# processors, and fly MISSIONS missions one after the other (up to 12 m, 30 m
# north and back at 3 m/s, a landing at 1 m/s; flights 101 on). Then
# mission_flights_check.py checks every flight: no fall of 3 m or more, the
# end the ground heard is the end the flight log holds, and the log holds
# every status text the ground heard. About a minute per mission; not run by
# CTest.
#
#   VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... [PYTHON3=...]
#     bash busy_missions.sh WORK [--missions 10] [--cpus 0,1] [--loops 6]
#
# From a build tree: VORLAN_SIM=build/test/bin/vorlan-sim (wherever the
# build put it), ORNET_PEER likewise, ULG_DUMP=the flight log reader
# orvantaframework/src/orvanta/log/logger/test/ulg_dump.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "$1")
shift
missions=10
cpus=0,1
loops=6
while [ $# -gt 0 ]; do
  case "$1" in
    --missions) missions=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --loops) loops=$2; shift 2 ;;
    *) echo "busy_missions: unknown option $1" >&2; exit 2 ;;
  esac
done
python=${PYTHON3:-python3}
source "$here/run_directory.sh"
source "$here/../../../../../../../tests/support/own_jobs.sh"
make_run_directory "$work"

script="$work/busy_missions.txt"
{
  echo "node 50 answer=ack"
  echo "node 53 answer=ack"
  echo "wait 20000 vehicle_position lat!=2147483647 lon!=2147483647 alt_el!=2147483647"
  echo "mission-make mission.dat pass:0,0,12,speed=3,radius=2 pass:30,0,12,speed=3,radius=2 pass:0,0,12,speed=3,radius=2 land:0,0,0,speed=1"
  echo "mission-upload {mission_file} chunk=482"
  for n in $(seq 1 "$missions"); do
    echo "wait 10000 vehicle_status error_flags==0"
    echo "request system_command cmd=3 param0=1 param1=$((100 + n)) reply=system_command_result expect=0"
    echo "wait 5000 status_text text==ARMED"
    echo "request mission_start hash=0x{mission_hash} start_progress=0 start_item=0 reply=ornet.ack expect=0"
    echo "wait 300000 status_text text==DISARMED"
    echo "sleep 3000"
  done
} >"$script"

busy=()
stop_busy() {
  signal_children $$ -TERM "${busy[@]}"
}
trap stop_busy EXIT
IFS=, read -r -a cpu_list <<<"$cpus"
for n in $(seq 0 $((loops - 1))); do
  taskset -c "${cpu_list[$((n % ${#cpu_list[@]}))]}" sh -c 'while :; do :; done' &
  busy+=($!)
done

cd "$work/run"
start=$(date +%s)
status=0
taskset -c "$cpus" "$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$script" \
  -- "$vorlan_sim" -g "udp://127.0.0.1:0:127.0.0.1:{port}" --log logs >"$work/peer.out" 2>&1 || status=$?
stop_busy
echo "busy_missions: $missions missions on processors $cpus beside $loops busy loops in $(( $(date +%s) - start )) s"
if [ "$status" -ne 0 ]; then
  echo "busy_missions: the ground peer's script failed (status $status):"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
fi
"$python" "$here/mission_flights_check.py" "$work" --ulg-dump "$ulg_dump" --flights "101,$missions" || status=1
exit "$status"

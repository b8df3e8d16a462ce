# Sourced by the flight scripts (paused_hover.sh, paused_mission.sh,
# busy_missions.sh, vorlan-sim's mission_flight.sh): the programs by absolute
# path, since the runs work inside their run directory, and that directory.
vorlan_sim=$(realpath "$VORLAN_SIM")
ornet_peer=$(realpath "$ORNET_PEER")
ulg_dump=$(realpath "$ULG_DUMP")

# make_run_directory WORK: a fresh WORK with WORK/run as vorlan-sim's run
# directory (serial.txt, an ornet.txt of a fresh random key, an empty logs/).
make_run_directory() {
  rm -rf "$1"
  mkdir -p "$1/run/logs"
  echo "SERIAL SIM-0001" >"$1/run/serial.txt"
  "$ornet_peer" node-file "$1/run/ornet.txt" --node 0x00030007 --self 0x00010001 >/dev/null
}

#!/usr/bin/env python3
"""Checks a mission flight run by mission_flight.sh.

    mission_flight_check.py WORK --ulg-dump ULG_DUMP [--closed-output] [--summary]

Reads the ground peer's JSON lines (WORK/peer.jsonl), the program's output
(WORK/peer.jsonl.program.log) and the run directory (WORK/run: the mission
file, its stored copy, ornet.txt and the flight log), and checks the flight
as the ground and the files saw it. Prints one line per failed check and
exits with status 1 when one failed; --summary also prints what the
demonstration shows. With --closed-output the program's standard output
went into `head -n 5` (WORK/head.out): the checks of its lines are left
out, and the five lines are checked instead.
"""

import argparse
import datetime
import json
import math
import os
import re
import subprocess
import sys

EARTH_RADIUS = 6371000.0
NO_VALUE = 2147483647
START_LAT, START_LON, START_ALT = 25.13254, 55.385139, -10.0
FLIGHT_ID = 42


def north_east_m(lat0, lon0, lat, lon):
    north = math.radians(lat - lat0) * EARTH_RADIUS
    east = math.radians(lon - lon0) * EARTH_RADIUS * math.cos(math.radians(lat0))
    return north, east


class Check:
    def __init__(self):
        self.failures = []

    def that(self, ok, text):
        if not ok:
            self.failures.append(text)
        return ok


def read_peer(path):
    records = []
    for line in open(path, encoding="utf-8"):
        entry = json.loads(line)
        for record in entry.get("records", []):
            records.append((entry.get("t", 0.0), entry.get("node"), record))
    return records


def peer_lines(path):
    return [json.loads(line) for line in open(path, encoding="utf-8")]


def node_key(path):
    for line in open(path, encoding="utf-8"):
        words = line.split()
        if len(words) == 2 and words[0] == "KEY":
            return bytes.fromhex(words[1])
    raise SystemExit("no KEY line in " + path)


def main(argv):
    parser = argparse.ArgumentParser(description="Check a mission flight run.")
    parser.add_argument("work")
    parser.add_argument("--ulg-dump", required=True)
    parser.add_argument("--closed-output", action="store_true")
    parser.add_argument("--summary", action="store_true")
    args = parser.parse_args(argv)
    work, run = args.work, os.path.join(args.work, "run")
    check = Check()

    records = read_peer(os.path.join(work, "peer.jsonl"))
    output = open(os.path.join(work, "peer.jsonl.program.log"), encoding="utf-8", errors="replace").read()
    data = [(t, node, r) for t, node, r in records if r.get("type") == "data"]

    # The program ended by the peer's SIGTERM, not by a signal of its own.
    lines = peer_lines(os.path.join(work, "peer.jsonl"))
    summaries = [line["summary"] for line in lines if "summary" in line]
    status = summaries[-1].get("program_status") if summaries else None
    check.that(status == 128 + 15, "vorlan-sim ended with status %s, not by SIGTERM" % status)

    # The mission as uploaded and as stored.
    mission = open(os.path.join(run, "mission.dat"), "rb").read()
    if args.closed_output:
        head = open(os.path.join(work, "head.out"), encoding="utf-8", errors="replace").read().splitlines()
        check.that(len(head) == 5 and head[0].startswith("===== ORVANTA vorlan-sim "),
                   "the reader of the program's output took %r, not its first five lines" % head)
        written = [line["hash"] for line in lines if "mission_uploaded" in line]
        check.that(len(written) == 1, "one mission uploaded, not %d" % len(written))
    else:
        written = re.findall(r"mission_storage: Mission written: ([0-9A-F]{16})", output)
        check.that(len(written) == 1, "one mission written, not %d" % len(written))
    mission_hash = written[0] if written else ""
    stored = os.path.join(run, "misn_%s.dat" % mission_hash)
    check.that(os.path.exists(stored) and open(stored, "rb").read() == mission,
               "misn_%s.dat is not the uploaded file" % mission_hash)

    # Status texts in their order; none armed after the landing.
    texts = [(r["fields"]["time"], r["fields"]["text"]) for _, _, r in data if r["name"] == "status_text"]
    wanted = ["ARMED", "Mission %s: started" % mission_hash, "Transition waypoint reached: -1",
              "Waypoint reached: 0", "Mission %s finished (landed)" % mission_hash, "DISARMED"]
    at = 0
    found = {}
    for time, text in texts:
        if at < len(wanted) and text == wanted[at]:
            found[text] = time
            at += 1
    check.that(at == len(wanted), "status texts: %r missing or out of order" % (wanted[at:],))
    if "ARMED" in found and "DISARMED" in found:
        between = [t for time, t in texts if found["ARMED"] < time < found["DISARMED"] and t == "DISARMED"]
        check.that(not between, "disarmed before the landing")
    armed_after = [t for time, t in texts if "DISARMED" in found and time > found["DISARMED"] and t == "ARMED"]
    check.that(not armed_after, "armed again after the landing")

    # Mission status: running, then finished, with the hash.
    states = []
    for _, _, r in data:
        if r["name"] == "mission_status" and "%016X" % r["fields"]["hash"] == mission_hash:
            if not states or states[-1] != r["fields"]["state"]:
                states.append(r["fields"]["state"])
    check.that(states[:2] == [1, 2], "mission_status states %r, not 1 then 2" % states)

    # Telemetry: the start, the peak, the northward pass, the end.
    positions = [r["fields"] for _, _, r in data
                 if r["name"] == "vehicle_position" and r["fields"]["lat"] != NO_VALUE
                 and r["fields"]["alt_el"] != NO_VALUE]
    peak_up = north_max = 0.0
    if check.that(len(positions) > 100, "only %d valid vehicle_position records" % len(positions)):
        first, last = positions[0], positions[-1]
        lat0, lon0, alt0 = first["lat"] / 1e7, first["lon"] / 1e7, first["alt_el"] / 1000.0
        n, e = north_east_m(START_LAT, START_LON, lat0, lon0)
        check.that(math.hypot(n, e) < 1.0 and abs(alt0 - START_ALT) <= 0.5,
                   "start %.7f %.7f %.2f m, not at the simulator's start" % (lat0, lon0, alt0))
        ups = [p["alt_el"] / 1000.0 - alt0 for p in positions]
        norths = [north_east_m(lat0, lon0, p["lat"] / 1e7, p["lon"] / 1e7)[0] for p in positions]
        peak_up, north_max = max(ups), max(norths)
        check.that(18.0 <= peak_up <= 22.0, "peak %.2f m above the start, not 18 to 22" % peak_up)
        check.that(27.0 <= north_max <= 33.0, "greatest northward offset %.2f m, not 30 +- 3" % north_max)
        check.that(max(p["lat"] for p in positions) > first["lat"] + 2000, "latitude did not increase northward")
        check.that(abs(ups[-1]) <= 0.5, "ended %.2f m from the start altitude" % ups[-1])

    # Waypoint 0's codes: a photo to node 50, a shutdown request {0} to 53.
    requests = [(t, node, r) for t, node, r in records if r.get("type") == "request"]
    photos = [r["fields"]["message"][0]["fields"] for _, node, r in requests
              if node == 50 and r["name"] == "camera_manager_message"
              and r["fields"]["message"] and r["fields"]["message"][0]["name"] == "take_photo"]
    check.that(any(p["photo_id"] == 0 and p["flight_id"] == FLIGHT_ID for p in photos),
               "no take-photo request (photo 0, flight %d) at node 50: %r" % (FLIGHT_ID, photos))
    shutdowns = [r["fields"] for _, node, r in requests if node == 53 and r["name"] == "shutdown"]
    check.that(shutdowns and all(s["reboot"] == 0 for s in shutdowns),
               "no shutdown request {0} at node 53: %r" % shutdowns)

    # The flight log: one file of flight 42, named at the arming.
    log_dir = os.path.join(run, "logs", str(FLIGHT_ID))
    logs = sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []
    log_path = os.path.join(log_dir, logs[0]) if len(logs) == 1 else None
    log_points = []
    if check.that(log_path is not None and re.fullmatch(r"\d{8}_\d{6}\.ulg", logs[0]),
                  "flight logs of flight %d: %r" % (FLIGHT_ID, logs)):
        armed_utc = found.get("ARMED", 0) / 1e6
        named = datetime.datetime.strptime(logs[0], "%Y%m%d_%H%M%S.ulg").replace(tzinfo=datetime.timezone.utc)
        check.that(abs(named.timestamp() - armed_utc) <= 2.0,
                   "log named %s, %.1f s from the arming" % (logs[0], named.timestamp() - armed_utc))
        dump = subprocess.run([sys.executable, args.ulg_dump, "--json", "--topic", "ATTITUDE_POSITION",
                               "--fields", "lat,lon,alt_el", log_path], capture_output=True, text=True)
        if check.that(dump.returncode == 0 and json.loads(dump.stdout)["cut"] is None,
                      "the flight log does not read to its end: " + dump.stderr.strip()):
            log = json.loads(dump.stdout)
            ref = [i["value"] for i in log["info"] if i["name"] == "time_ref_utc"]
            log_points = [(d["timestamp"], d["fields"]) for d in log["data"]]
            if check.that(ref and log_points, "no time_ref_utc or no ATTITUDE_POSITION in the log"):
                start_utc = (ref[0] + log_points[0][0]) / 1e6
                check.that(abs(start_utc - armed_utc) <= 5.0,
                           "the log starts %.1f s from the arming" % (start_utc - armed_utc))
                if positions:
                    alt0 = positions[0]["alt_el"] / 1000.0
                    log_peak = max(f["alt_el"] for _, f in log_points) - alt0
                    check.that(abs(log_peak - peak_up) <= 0.5,
                               "log peak %.2f m, telemetry %.2f m" % (log_peak, peak_up))
                    log_north = max(north_east_m(positions[0]["lat"] / 1e7, positions[0]["lon"] / 1e7,
                                                 f["lat"], f["lon"])[0] for _, f in log_points)
                    check.that(abs(log_north - north_max) <= 0.5,
                               "log northward %.2f m, telemetry %.2f m" % (log_north, north_max))
        key = node_key(os.path.join(run, "ornet.txt"))
        check.that(key not in open(log_path, "rb").read(), "the node key is in the flight log")

    # The bad arm requests: refused with the bridge's lines, the first of each
    # kind and then one a second, which counts the similar lines held back.
    refusals = re.findall(r"ornet_bridge: ERROR handling packet from 0x[0-9a-fA-F]+: .*", output)
    check.that(refusals or args.closed_output, "no bad packet refused by the bridge")
    refused = sum(1 + int(m.group(1)) if m else 1
                  for m in (re.search(r" \((\d+) similar lines not printed\)$", line) for line in refusals))

    if args.summary:
        print("-- status texts from the arming to the disarming:")
        showing = False
        for _, text in texts:
            showing = showing or text == "ARMED"
            if showing:
                print("   " + text)
            if text == "DISARMED":
                break
        print("-- telemetry: peak %.1f m above the start, %.1f m north at the farthest" % (peak_up, north_max))
        if log_path:
            print("-- flight log logs/%d/%s: %d bytes" % (FLIGHT_ID, logs[0], os.path.getsize(log_path)))
            step = max(1, len(log_points) // 6)
            for stamp, f in log_points[::step][:6]:
                print("   ATTITUDE_POSITION t=%.2f s lat %.7f lon %.7f alt_el %.2f m" % (
                    (stamp - log_points[0][0]) / 1e6, f["lat"], f["lon"], f["alt_el"]))
        print("-- bad arm requests refused: at least %d in %d lines, e.g. %s" % (
            refused, len(refusals), refusals[0] if refusals else "none"))

    for failure in check.failures:
        print("mission_flight: FAILED: " + failure)
    if not check.failures:
        print("mission_flight: passed")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

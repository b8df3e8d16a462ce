#!/usr/bin/env python3
"""Checks a paused hover run by paused_hover.sh.

    paused_hover_check.py WORK --ulg-dump ULG_DUMP

Reads the stops' times (WORK/stops.txt: the monotonic microseconds of each
SIGSTOP and SIGCONT), the flight log of flight 42 in WORK/run/logs and the
ground peer's JSON lines (WORK/peer.jsonl). The simulated sensors are exact,
so the barometer's altitude is the vehicle's true one. Checks that no stop
cost 3 m of height or more, and that an estimate farther from the GNSS fixes
than its bound (8.1 m horizontally, 10.8 m vertically with the simulated
receiver) was told to the ground. Prints one line per stop and one per
failed check; exits with status 1 when a check failed.
"""

import argparse
import bisect
import glob
import json
import math
import os
import subprocess
import sys

EARTH_RADIUS = 6371000.0
MAX_LOSS_M = 3.0
# What the simulated world makes up of a hold-off at once.
MADE_UP_US = 20000
BOUND_H_M = math.sqrt(50.0 + 16.0)
BOUND_V_M = math.sqrt(100.0 + 16.0)


def ground_texts(path):
    texts = []
    for line in open(path, encoding="utf-8"):
        for record in json.loads(line).get("records", []):
            if record.get("type") == "data" and record.get("name") == "status_text":
                texts.append(record["fields"]["text"])
    return texts


def main(argv):
    parser = argparse.ArgumentParser(description="Check a paused hover run.")
    parser.add_argument("work")
    parser.add_argument("--ulg-dump", required=True)
    args = parser.parse_args(argv)
    failures = []

    stops = [tuple(int(v) for v in line.split()) for line in open(os.path.join(args.work, "stops.txt"))]
    logs = sorted(glob.glob(os.path.join(args.work, "run", "logs", "42", "*.ulg")))
    if len(logs) != 1:
        print("paused_hover: flight logs of flight 42: %r" % logs)
        return 1
    dump = subprocess.run([sys.executable, args.ulg_dump, "--json", "--topic", "BARO_REPORT", "--topic",
                           "GNSS_REPORT", "--topic", "ATTITUDE_POSITION", logs[0]], capture_output=True, text=True)
    if dump.returncode != 0:
        print("paused_hover: the flight log does not read: " + dump.stderr.strip())
        return 1
    data = json.loads(dump.stdout)["data"]
    baro = [(d["timestamp"], d["fields"]["alt"]) for d in data if d["topic"] == "BARO_REPORT"]
    fixes = [(d["timestamp"], d["fields"]) for d in data if d["topic"] == "GNSS_REPORT"]
    estimates = [(d["timestamp"], d["fields"]) for d in data if d["topic"] == "ATTITUDE_POSITION"]
    if not baro or not fixes or not estimates:
        print("paused_hover: the flight log lacks barometer, GNSS or estimate records")
        return 1
    ground = min(alt for _, alt in baro)

    # The log's times are the simulated world's clock, which began at the
    # program's monotonic time and stands still through a stop but for the
    # little made up after it: a stop's place in the log is its monotonic
    # time less the stops before it.
    held = 0
    for n, (stopped, continued) in enumerate(stops, 1):
        at = stopped - held
        held += max(0, continued - stopped - MADE_UP_US)
        before = [alt for t, alt in baro if t < at]
        after = [alt for t, alt in baro if at <= t <= at + 5000000]
        if not before or not after:
            failures.append("stop %d: no barometer records around it" % n)
            continue
        loss = before[-1] - min(after)
        print("stop %d: %.2f s at %.1f m, lost %.2f m" % (n, (continued - stopped) / 1e6, before[-1] - ground, loss))
        if loss >= MAX_LOSS_M:
            failures.append("stop %d cost %.2f m of height, not less than %.1f" % (n, loss, MAX_LOSS_M))

    # The worst a valid estimate in the air disagreed with a fix of its time.
    times = [t for t, _ in estimates]
    worst_h = worst_v = 0.0
    for t, fix in fixes:
        i = bisect.bisect_left(times, t)
        if i >= len(estimates) or estimates[i][0] != t:
            continue
        e = estimates[i][1]
        if e["valid_pos"] != 1 or e["landed_state"] == 1:
            continue
        north = math.radians(e["lat"] - fix["lat"]) * EARTH_RADIUS
        east = math.radians(e["lon"] - fix["lon"]) * EARTH_RADIUS * math.cos(math.radians(fix["lat"]))
        worst_h = max(worst_h, math.hypot(north, east))
        worst_v = max(worst_v, abs(e["alt_el"] - fix["alt_el"]))
    heard = ground_texts(os.path.join(args.work, "peer.jsonl"))
    told = "Position estimate lost" in heard
    print("estimate against the fixes: at worst %.2f m horizontally, %.2f m vertically; the ground heard "
          "\"Position estimate lost\": %s" % (worst_h, worst_v, "yes" if told else "no"))
    if (worst_h > BOUND_H_M or worst_v > BOUND_V_M) and not told:
        failures.append("an estimate beyond its bound was never told to the ground")

    for failure in failures:
        print("paused_hover: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

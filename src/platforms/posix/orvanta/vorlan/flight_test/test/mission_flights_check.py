#!/usr/bin/env python3
"""Checks the missions a vorlan-sim run flew, against its flight logs and
what the ground heard.

    mission_flights_check.py WORK --ulg-dump ULG_DUMP --flights FIRST,COUNT
        [--leg-height M] [--land-item N]

Reads the ground peer's JSON lines (WORK/peer.jsonl), the flight logs of
flights FIRST to FIRST + COUNT - 1 (WORK/run/logs/ID/*.ulg, one per armed
flight) and, when there, the stops' times (WORK/stops.txt: monotonic
microseconds of each SIGSTOP and SIGCONT, and what triggered it). The
missions fly their legs LEG_HEIGHT (12) m above the take-off point and land
with item LAND_ITEM (3). The simulated barometer is exact, so the flight
log's barometer records are the vehicle's true height. Checks, per flight:

  - no fall: from the first time the vehicle reaches the legs' height until
    the land item becomes current, it never comes 3 m or more below the
    highest it had been;
  - the end as the ground heard it ("Mission HASH finished (landed)", then
    "DISARMED", the last mission_status finished at the land item) is the
    end the flight log holds: its last MISSION_STATUS names the same mission
    at the same item, and its last height is on the ground (the log closes
    at the disarm, so the finished state, published just after it, is
    not in it);
  - the flight log holds every status text the ground heard between
    "ARMED" and "DISARMED", in order.

Prints one line per flight and per stop, one per failed check; exits with
status 1 when a required check failed.
"""

import argparse
import glob
import json
import os
import subprocess
import sys

MAX_FALL_M = 3.0
RUNNING = 1
FINISHED = 2
# The log's last height above the take-off point on a landed end.
LANDED_M = 0.5
# The ground's status_text holds 63 characters and a NUL.
GROUND_TEXT_LEN = 63


def ground_records(path):
    out = []
    for line in open(path, encoding="utf-8"):
        entry = json.loads(line)
        for record in entry.get("records", []):
            if record.get("type") == "data":
                out.append(record)
    return out


def flights_heard(records, count):
    """The ground's records split into flights, each from an "ARMED" to the
    "DISARMED" after it (and the mission texts that follow the disarm)."""
    flights = []
    current = None
    for record in records:
        name = record.get("name")
        fields = record.get("fields", {})
        if name == "status_text" and fields.get("text") == "ARMED":
            current = {"texts": [], "status": [], "disarmed": False}
            flights.append(current)
            continue
        if current is None:
            continue
        if name == "status_text":
            if current["disarmed"] and fields["text"].startswith("Mission ") and fields["text"].endswith(" finished"):
                current["after"] = fields["text"]
                continue
            if not current["disarmed"]:
                current["texts"].append(fields["text"])
            if fields["text"] == "DISARMED":
                current["disarmed"] = True
        elif name == "mission_status":
            # The finished state is published after the disarm.
            current["status"].append(fields)
    return flights[:count]


def dump(ulg_dump, path):
    run = subprocess.run([sys.executable, ulg_dump, "--json", "--topic", "BARO_REPORT", "--topic", "STATUS_TEXT",
                          "--topic", "MISSION_STATUS", path], capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip()
    return json.loads(run.stdout)["data"], None


def in_order(wanted, held):
    """The texts of `wanted` missing from `held` when read in order."""
    missing = []
    at = 0
    for text in wanted:
        j = at
        while j < len(held) and held[j][:GROUND_TEXT_LEN] != text:
            j += 1
        if j == len(held):
            missing.append(text)
        else:
            at = j + 1
    return missing


def main(argv):
    parser = argparse.ArgumentParser(description="Check the missions of a vorlan-sim run.")
    parser.add_argument("work")
    parser.add_argument("--ulg-dump", required=True)
    parser.add_argument("--flights", required=True)
    parser.add_argument("--leg-height", type=float, default=12.0)
    parser.add_argument("--land-item", type=int, default=3)
    args = parser.parse_args(argv)
    first, count = (int(v) for v in args.flights.split(","))
    failures = []

    heard = flights_heard(ground_records(os.path.join(args.work, "peer.jsonl")), count)
    if len(heard) != count:
        failures.append("the ground heard %d flights, not %d" % (len(heard), count))
    stops_path = os.path.join(args.work, "stops.txt")
    stops = []
    if os.path.exists(stops_path):
        for line in open(stops_path):
            words = line.split(None, 2)
            stops.append((int(words[0]), int(words[1]), words[2].strip() if len(words) > 2 else ""))

    for n, flight in enumerate(heard):
        fid = first + n
        where = "flight %d" % fid
        logs = sorted(glob.glob(os.path.join(args.work, "run", "logs", str(fid), "*.ulg")))
        if len(logs) != 1:
            failures.append("%s: flight logs %r" % (where, logs))
            continue
        data, error = dump(args.ulg_dump, logs[0])
        if data is None:
            failures.append("%s: the flight log does not read: %s" % (where, error))
            continue
        baro = [(d["timestamp"], d["fields"]["alt"]) for d in data if d["topic"] == "BARO_REPORT"]
        logged_texts = [d["fields"]["text"] for d in data if d["topic"] == "STATUS_TEXT"]
        logged_status = [d["fields"] for d in data if d["topic"] == "MISSION_STATUS"]
        if not baro:
            failures.append("%s: no barometer records" % where)
            continue

        # The fall: below the legs' height between reaching it and landing.
        ground = baro[0][1]
        # (A log opens with the status the topic held, the end of the flight
        # before: only a running mission's status counts.)
        land_from = None
        for d in data:
            if (d["topic"] == "MISSION_STATUS" and d["fields"]["state"] == RUNNING and
                    d["fields"]["curr_item"] >= args.land_item):
                land_from = d["timestamp"]
                break
        reached = None
        peak = None
        fall = 0.0
        for t, alt in baro:
            height = alt - ground
            if reached is None and height >= args.leg_height - 0.5:
                reached = t
            if reached is not None and (land_from is None or t < land_from):
                peak = height if peak is None else max(peak, height)
                fall = max(fall, peak - height)
        if peak is None:
            failures.append("%s: never reached the legs' height" % where)
        elif fall >= MAX_FALL_M:
            failures.append("%s: fell %.2f m on the legs" % (where, fall))

        # What each stop of this flight cost, for the record: the height lost
        # over the stop and the second after it (on a leg, before the land
        # item's descent).
        for stopped, continued, trigger in stops:
            end = continued + 1000000
            if land_from is not None and stopped < land_from:
                end = min(end, land_from)
            before = [alt for t, alt in baro if t < stopped]
            after = [alt for t, alt in baro if stopped <= t <= end]
            if before and after and baro[0][0] <= stopped <= baro[-1][0]:
                print("%s: stop of %.2f s after \"%s\" at %.1f m: lost %.2f m" %
                      (where, (continued - stopped) / 1e6, trigger, before[-1] - ground, before[-1] - min(after)))

        # The end, as the ground heard it and as the log holds it.
        texts = flight["texts"]
        finished = [t for t in texts if t.startswith("Mission ") and t.endswith(" finished (landed)")]
        heard_end = flight["status"][-1] if flight["status"] else None
        logged_end = logged_status[-1] if logged_status else None
        end_ok = (len(finished) == 1 and flight["disarmed"] and heard_end is not None and
                  heard_end["state"] == FINISHED and heard_end["curr_item"] == args.land_item)
        if not end_ok:
            failures.append("%s: the ground heard no landed end: texts %r, last mission_status %r" %
                            (where, texts[-4:], heard_end))
        elif logged_end is None or (logged_end["hash"], logged_end["curr_item"]) != (
                heard_end["hash"], heard_end["curr_item"]) or logged_end["state"] not in (RUNNING, FINISHED):
            failures.append("%s: the log's end %r is not the ground's %r" % (where, logged_end, heard_end))
        elif baro[-1][1] - ground > LANDED_M:
            failures.append("%s: the log ends %.2f m up, not landed" % (where, baro[-1][1] - ground))

        # Every text the ground heard.
        wanted = [t for t in texts if t != "DISARMED"]
        missing = in_order(wanted, logged_texts)
        line = "%s: fell at most %.2f m on the legs, end %s, the log holds %d of the %d texts heard" % (
            where, fall, "landed" if end_ok else "NOT LANDED", len(wanted) - len(missing), len(wanted))
        print(line)
        if missing:
            failures.append("%s: the log lacks texts the ground heard: %r" % (where, missing[:5]))

    for failure in failures:
        print("mission_flights_check: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks the missions a vorlan-sim run flew, against its flight logs and
what the ground heard.

    mission_flights_check.py WORK --ulg-dump ULG_DUMP --flights FIRST,COUNT
        [--leg-height M] [--land-item N] [--max-fall M] [--reference ID
        [--max-off M]] [--whole-log] [--json-out FILE]

Reads the ground peer's JSON lines (WORK/peer.jsonl), the flight logs of
flights FIRST to FIRST + COUNT - 1 (WORK/run/logs/ID/*.ulg, one per armed
flight) and, when there, the stops (WORK/stops.txt: monotonic
microseconds of each SIGSTOP and SIGCONT, the peer's time of the SIGSTOP,
and what triggered it). The
missions fly their legs LEG_HEIGHT (12) m above the take-off point and land
with item LAND_ITEM (3). The simulated barometer is exact, so the flight
log's barometer records are the vehicle's true height. Checks, per flight:

  - no fall: from the first time the vehicle reaches the legs' height until
    the land item becomes current, it never comes MAX_FALL (3) m or more
    below the highest it had been;
  - the ground never heard "Position estimate lost";
  - with --reference, the flight is the idle flight ID's: from the mission's
    start ("Mission HASH: started" in each log) to the idle flight's disarm,
    the vehicle's height at each time since the start is never MAX_OFF
    (0.5) m or more from the idle flight's at that time (a fall, a climb, a
    hold or a faster descent shows), and it lands within MAX_OFF x 2 m of
    where the idle flight landed;
  - with --whole-log, the log is whole from arming: its barometer and
    estimate records begin within 0.1 s of the "ARMED" text and follow each
    other within 0.1 s to the disarm;
  - the end as the ground heard it ("Mission HASH finished (landed)", then
    "DISARMED", the last mission_status finished at the land item) is the
    end the flight log holds: its last MISSION_STATUS names the same mission
    at the same item, and its last height is on the ground (the log closes
    at the disarm, so the finished state, published just after it, is
    not in it);
  - the flight log holds every status text the ground heard between
    "ARMED" and "DISARMED", in order.

Prints one line per flight and per stop, one per failed check; exits with
status 1 when a required check failed. --json-out writes each flight's
figures and failures to FILE (a JSON list).
"""

import argparse
import glob
import json
import math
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
MAX_OFF_M = 0.5
# The longest a whole log goes without a barometer or an estimate record.
MAX_LOG_GAP_US = 100000


# The ground's "no value" for a vehicle position field.
UNKNOWN = 2147483647


def ground_records(path):
    """The ground's data records, each with the peer's time of its line
    ("_t")."""
    out = []
    for line in open(path, encoding="utf-8"):
        entry = json.loads(line)
        for record in entry.get("records", []):
            if record.get("type") == "data":
                record["_t"] = entry.get("t", 0.0)
                out.append(record)
    return out


def flights_heard(records, count, land_item):
    """The ground's records split into flights, each from an "ARMED" to the
    "DISARMED" after it (and the mission texts that follow the disarm)."""
    flights = []
    current = None
    for record in records:
        name = record.get("name")
        fields = record.get("fields", {})
        if name == "status_text" and fields.get("text") == "ARMED":
            current = {"texts": [], "status": [], "disarmed": False, "from": record["_t"], "heights": [],
                       "land_from": None}
            flights.append(current)
            continue
        if current is None:
            continue
        if name == "vehicle_position" and fields.get("alt_el", UNKNOWN) != UNKNOWN and not current["disarmed"]:
            current["heights"].append((record["_t"], fields["alt_el"] / 1000.0))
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
            if current["land_from"] is None and fields.get("state") == RUNNING and fields.get("curr_item", -1) >= land_item:
                current["land_from"] = record["_t"]
    return flights[:count]


def dump(ulg_dump, path):
    run = subprocess.run([sys.executable, ulg_dump, "--json", "--topic", "BARO_REPORT", "--topic", "STATUS_TEXT",
                          "--topic", "MISSION_STATUS", "--topic", "ATTITUDE_POSITION", "--topic", "GNSS_REPORT",
                          "--fields", "alt,text,state,curr_item,hash,lat,lon,valid_pos", path],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip()
    return json.loads(run.stdout)["data"], None


class Profile:
    """A flight's height above its first barometer record at each time since
    its mission started, and where it ended (its last GNSS fix)."""

    def __init__(self, data):
        self.start = None
        for d in data:
            text = d["fields"].get("text", "") if d["topic"] == "STATUS_TEXT" else ""
            if text.startswith("Mission ") and text.endswith(": started"):
                self.start = d["timestamp"]
                break
        baro = [(d["timestamp"], d["fields"]["alt"]) for d in data if d["topic"] == "BARO_REPORT"]
        self.points = []
        if self.start is not None and baro:
            ground = baro[0][1]
            self.points = [((t - self.start) / 1e6, alt - ground) for t, alt in baro if t >= self.start]
        fixes = [d["fields"] for d in data if d["topic"] == "GNSS_REPORT"]
        self.end = (fixes[-1]["lat"], fixes[-1]["lon"]) if fixes else None

    def height_at(self, when):
        """The height at `when` seconds since the start, linear between
        records; the last height after the last record."""
        points = self.points
        lo, hi = 0, len(points) - 1
        if when >= points[hi][0]:
            return points[hi][1]
        if when <= points[0][0]:
            return points[0][1]
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if points[mid][0] <= when:
                lo = mid
            else:
                hi = mid
        (t0, h0), (t1, h1) = points[lo], points[hi]
        return h0 + (h1 - h0) * (when - t0) / (t1 - t0) if t1 > t0 else h1

    def off_from(self, reference):
        """The farthest the height is from the reference's at the same time
        since the start, over the reference's flight, and when (seconds)."""
        worst, at = 0.0, 0.0
        for when, height in reference.points:
            off = abs(self.height_at(when) - height)
            if off > worst:
                worst, at = off, when
        return worst, at


def landed_apart(a, b):
    """Metres between two ends (latitude and longitude in degrees)."""
    lat = math.radians((a[0] + b[0]) / 2)
    north = math.radians(a[0] - b[0]) * 6371000.0
    east = math.radians(a[1] - b[1]) * 6371000.0 * math.cos(lat)
    return math.hypot(north, east)


def log_gaps(data):
    """What breaks a log's wholeness from arming: the barometer's or the
    estimate's first record later than 0.1 s after "ARMED", or two of them
    more than 0.1 s apart."""
    armed = next((d["timestamp"] for d in data
                  if d["topic"] == "STATUS_TEXT" and d["fields"].get("text") == "ARMED"), None)
    if armed is None:
        return ["no ARMED text"]
    problems = []
    for topic in ("BARO_REPORT", "ATTITUDE_POSITION"):
        times = [d["timestamp"] for d in data if d["topic"] == topic and d["timestamp"] >= armed]
        if not times or times[0] - armed > MAX_LOG_GAP_US:
            problems.append("%s: the first record %s after arming" %
                            (topic, "never" if not times else "%.2f s" % ((times[0] - armed) / 1e6)))
            continue
        gaps = [(b - a, a) for a, b in zip(times, times[1:]) if b - a > MAX_LOG_GAP_US]
        if gaps:
            gap, at = max(gaps)
            problems.append("%s: %d gaps, the longest %.2f s at %.2f s after arming" %
                            (topic, len(gaps), gap / 1e6, (at - armed) / 1e6))
    return problems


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
    parser.add_argument("--max-fall", type=float, default=MAX_FALL_M)
    parser.add_argument("--reference", type=int)
    parser.add_argument("--max-off", type=float, default=MAX_OFF_M)
    parser.add_argument("--whole-log", action="store_true")
    parser.add_argument("--json-out")
    args = parser.parse_args(argv)
    first, count = (int(v) for v in args.flights.split(","))
    failures = []
    results = []

    reference = None
    if args.reference is not None:
        logs = sorted(glob.glob(os.path.join(args.work, "run", "logs", str(args.reference), "*.ulg")))
        data, error = dump(args.ulg_dump, logs[0]) if len(logs) == 1 else (None, "flight logs %r" % logs)
        if data is not None:
            reference = Profile(data)
        if reference is None or not reference.points or reference.end is None:
            failures.append("the idle flight %d gives no profile: %s" % (args.reference, error or "no mission"))
            reference = None

    records = ground_records(os.path.join(args.work, "peer.jsonl"))
    heard = flights_heard(records, count, args.land_item)
    first_height = next((r["fields"]["alt_el"] / 1000.0 for r in records if r.get("name") == "vehicle_position"
                         and r["fields"].get("alt_el", UNKNOWN) != UNKNOWN), None)
    if len(heard) != count:
        failures.append("the ground heard %d flights, not %d" % (len(heard), count))
    stops_path = os.path.join(args.work, "stops.txt")
    stops = []
    if os.path.exists(stops_path):
        for line in open(stops_path):
            words = line.split(None, 3)
            peer_time = None if words[2] == "-" else float(words[2])
            stops.append((int(words[0]), int(words[1]), peer_time, words[3].strip() if len(words) > 3 else ""))

    for n, flight in enumerate(heard):
        fid = first + n
        where = "flight %d" % fid
        result = {"flight": fid}
        results.append(result)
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
        # before, which a mission abandoned may have left running: only the
        # status after this flight's mission started counts.)
        started_at = Profile(data).start
        land_from = None
        for d in data:
            if (d["topic"] == "MISSION_STATUS" and started_at is not None and d["timestamp"] > started_at and
                    d["fields"]["state"] == RUNNING and d["fields"]["curr_item"] >= args.land_item):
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
        result["fall"] = round(fall, 3)
        if peak is None:
            failures.append("%s: never reached the legs' height" % where)
        elif fall >= args.max_fall:
            failures.append("%s: fell %.2f m on the legs" % (where, fall))

        if any(t == "Position estimate lost" for t in flight["texts"]):
            failures.append("%s: the ground heard \"Position estimate lost\"" % where)
        if reference is not None:
            profile = Profile(data)
            if not profile.points or profile.end is None:
                failures.append("%s: no mission start or no fix in the log" % where)
            else:
                off, at = profile.off_from(reference)
                apart = landed_apart(profile.end, reference.end)
                result["off"] = round(off, 3)
                result["landed_apart"] = round(apart, 3)
                print("%s: at most %.2f m off the idle flight's height (%.1f s into the mission), landed %.2f m "
                      "from where it did" % (where, off, at, apart))
                if off >= args.max_off:
                    failures.append("%s: %.2f m off the idle flight's height %.1f s into the mission" %
                                    (where, off, at))
                if apart >= 2 * args.max_off:
                    failures.append("%s: landed %.2f m from where the idle flight did" % (where, apart))
        if args.whole_log:
            for problem in log_gaps(data):
                failures.append("%s: the log is not whole: %s" % (where, problem))

        # What each stop of this flight cost, for the record, as the ground
        # heard the vehicle's height: lost over the stop and the second after
        # it (on a leg, before the land item's descent). The peer's time
        # places a stop; the log's times are the simulated world's.
        for stopped, continued, peer_time, trigger in stops:
            heights = flight["heights"]
            if peer_time is None or first_height is None or not heights or not (
                    flight["from"] <= peer_time <= heights[-1][0]):
                continue
            end = peer_time + (continued - stopped) / 1e6 + 1.0
            if flight["land_from"] is not None and peer_time < flight["land_from"]:
                end = min(end, flight["land_from"])
            before = [alt for t, alt in heights if t < peer_time]
            after = [alt for t, alt in heights if peer_time <= t <= end]
            if before and after:
                print("%s: stop of %.2f s after \"%s\" at %.1f m: lost %.2f m" %
                      (where, (continued - stopped) / 1e6, trigger, before[-1] - first_height,
                       before[-1] - min(after)))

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
        result["landed"] = end_ok

    for result in results:
        result["failures"] = [f for f in failures if f.startswith("flight %d:" % result["flight"])]
    for failure in failures:
        print("mission_flights_check: " + failure)
    if args.json_out:
        with open(args.json_out, "w", encoding="utf-8") as out:
            json.dump({"failures": failures, "flights": results}, out, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

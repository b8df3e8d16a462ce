#!/usr/bin/env python3
"""Holds a program off (SIGSTOP, then SIGCONT) at moments of its missions.

    mission_stops.py PID PEER_PID PEER_JSONL STOPS_OUT [--plan TEXT:WHEN:S1,S2,...]...

PID is the program, a child of the ground peer PEER_PID: it is signalled only
while it is that child. Follows the ground peer's JSON lines (PEER_JSONL, written as the program's
records arrive) and, each time a status text starting with TEXT is heard,
waits for WHEN and stops the program for S1 seconds, then S2 seconds 50 ms
later, and so on. WHEN is a delay in seconds, or "below=H": until the ground
hears the vehicle at most H metres above where it first heard it. A delay
counts on this machine's clock, which runs on through a stop while the
simulated vehicle's stands still; a height is where the vehicle is. Each plan
acts once, in the order given. Writes one line per stop to STOPS_OUT: the
monotonic microseconds of its SIGSTOP and SIGCONT, the peer's time of the
SIGSTOP (seconds, the "t" of its lines) and the plan's text.
Returns 0 when every plan has acted, 1 naming the first plan that had not
when the program ended.
"""

import argparse
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "..", "..", "..", "tests", "support"))
import own_process  # noqa: E402


def texts_of(line):
    try:
        entry = json.loads(line)
    except ValueError:
        return []
    return [r["fields"]["text"] for r in entry.get("records", [])
            if r.get("type") == "data" and r.get("name") == "status_text"]


# The ground's "no value" for a vehicle position field.
UNKNOWN = 2147483647


def heights_of(line):
    """The vehicle's heights in the line, in metres above sea level."""
    try:
        entry = json.loads(line)
    except ValueError:
        return []
    return [r["fields"]["alt_el"] / 1000.0 for r in entry.get("records", [])
            if r.get("type") == "data" and r.get("name") == "vehicle_position"
            and r["fields"].get("alt_el", UNKNOWN) != UNKNOWN]


def alive(program):
    """False once `program` (an own_process.OwnProcess, or None when it was
    gone before it was found) has ended."""
    return program is not None and program.alive()


class PeerClock:
    """The ground peer's time (the "t" of its lines), from the newest line
    read and how long ago it was read."""

    def __init__(self):
        self.t = None
        self.read_at = None

    def note(self, line):
        try:
            t = json.loads(line).get("t")
        except ValueError:
            return
        if t is not None:
            self.t, self.read_at = t, time.monotonic()

    def now(self):
        return None if self.t is None else self.t + time.monotonic() - self.read_at


def hold_off(program, stops, out, label, gaps=None, peer_clock=None, wanted=None):
    """Stops `program` (an own_process.OwnProcess) for each of `stops` seconds in turn (SIGSTOP, then
    SIGCONT), `gaps[n - 1]` seconds (else 50 ms) between stop n - 1 and stop
    n, while `wanted()` (when given) holds before each, and writes one line
    per stop to `out`: the monotonic microseconds of its SIGSTOP and
    SIGCONT, the peer's time of the SIGSTOP ("-" without `peer_clock`) and
    `label`. False when the program ended first."""
    for n, seconds in enumerate(stops):
        if n > 0:
            time.sleep(gaps[n - 1] if gaps else 0.05)  # the gap between the stops of a burst
        if wanted is not None and not wanted():
            return True
        stopped = time.monotonic()
        peer_time = peer_clock.now() if peer_clock else None
        try:
            program.send(signal.SIGSTOP)
        except ProcessLookupError:
            return False
        time.sleep(seconds)  # the stop itself
        continued = time.monotonic()
        try:
            program.send(signal.SIGCONT)
        except ProcessLookupError:
            return False  # killed while stopped: that stop never ended
        out.write("%d %d %s %s\n" % (stopped * 1e6, continued * 1e6,
                                      "-" if peer_time is None else "%.3f" % peer_time, label))
        out.flush()
    return True


def main(argv):
    parser = argparse.ArgumentParser(description="Stop a program at moments of its missions.")
    parser.add_argument("pid", type=int)
    parser.add_argument("peer_pid", type=int)
    parser.add_argument("peer_jsonl")
    parser.add_argument("stops_out")
    parser.add_argument("--plan", action="append", default=[])
    args = parser.parse_args(argv)
    plans = []
    for text in args.plan:
        trigger, when, stops = text.rsplit(":", 2)
        if not when.startswith("below="):
            float(when)  # a delay, refused here when malformed
        plans.append((trigger, when, [float(s) for s in stops.split(",")]))

    program = own_process.child_of(args.peer_pid, args.pid)
    out = open(args.stops_out, "w")
    while not os.path.exists(args.peer_jsonl):
        time.sleep(0.05)  # polling: the peer creates the file
    peer = open(args.peer_jsonl, encoding="utf-8")
    pending = ""
    first_height = None
    armed = None  # the plan whose text was heard, waiting for its height
    peer_clock = PeerClock()

    def stop(trigger, stops):
        return hold_off(program, stops, out, trigger, peer_clock=peer_clock)

    while (plans or armed) and alive(program):
        chunk = peer.readline()
        if not chunk:
            time.sleep(0.02)  # polling: the peer appends as records arrive
            continue
        pending += chunk
        if not pending.endswith("\n"):
            continue
        line, pending = pending, ""
        peer_clock.note(line)
        for height in heights_of(line):
            if first_height is None:
                first_height = height
            if armed and height - first_height <= armed[1]:
                if not stop(armed[0], armed[2]):
                    break
                armed = None
        for text in texts_of(line):
            if armed or not plans or not text.startswith(plans[0][0]):
                continue
            trigger, when, stops = plans.pop(0)
            if when.startswith("below="):
                armed = (trigger, float(when[len("below="):]), stops)
                continue
            time.sleep(float(when))  # the moment of the stop, after the trigger
            if not stop(trigger, stops):
                plans.insert(0, (trigger, when, stops))
                break
    left = ([armed[0]] if armed else []) + [plan[0] for plan in plans]
    if left:
        print("mission_stops: the program ended before the stop after \"%s\"" % left[0])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Holds a program off (SIGSTOP, then SIGCONT) at moments of its missions.

    mission_stops.py PID PEER_JSONL STOPS_OUT [--plan TEXT:DELAY:S1,S2,...]...

Follows the ground peer's JSON lines (PEER_JSONL, written as the program's
records arrive) and, each time a status text starting with TEXT is heard,
waits DELAY seconds and stops the program for S1 seconds, then S2 seconds
50 ms later, and so on. Each plan acts once, in the order given. Writes one
line per stop to STOPS_OUT: the monotonic microseconds of its SIGSTOP and
SIGCONT and the plan's text. Returns when every plan has acted or the
program has ended.
"""

import argparse
import json
import os
import signal
import sys
import time


def texts_of(line):
    try:
        entry = json.loads(line)
    except ValueError:
        return []
    return [r["fields"]["text"] for r in entry.get("records", [])
            if r.get("type") == "data" and r.get("name") == "status_text"]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def main(argv):
    parser = argparse.ArgumentParser(description="Stop a program at moments of its missions.")
    parser.add_argument("pid", type=int)
    parser.add_argument("peer_jsonl")
    parser.add_argument("stops_out")
    parser.add_argument("--plan", action="append", default=[])
    args = parser.parse_args(argv)
    plans = []
    for text in args.plan:
        trigger, delay, stops = text.rsplit(":", 2)
        plans.append((trigger, float(delay), [float(s) for s in stops.split(",")]))

    out = open(args.stops_out, "w")
    while not os.path.exists(args.peer_jsonl):
        time.sleep(0.05)  # polling: the peer creates the file
    peer = open(args.peer_jsonl, encoding="utf-8")
    pending = ""
    while plans and alive(args.pid):
        chunk = peer.readline()
        if not chunk:
            time.sleep(0.02)  # polling: the peer appends as records arrive
            continue
        pending += chunk
        if not pending.endswith("\n"):
            continue
        line, pending = pending, ""
        for text in texts_of(line):
            if not plans or not text.startswith(plans[0][0]):
                continue
            trigger, delay, stops = plans.pop(0)
            time.sleep(delay)  # the moment of the stop, after the trigger
            for n, seconds in enumerate(stops):
                if n > 0:
                    time.sleep(0.05)  # the gap between the stops of a burst
                stopped = time.monotonic()
                os.kill(args.pid, signal.SIGSTOP)
                time.sleep(seconds)  # the stop itself
                continued = time.monotonic()
                os.kill(args.pid, signal.SIGCONT)
                out.write("%d %d %s\n" % (stopped * 1e6, continued * 1e6, trigger))
                out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

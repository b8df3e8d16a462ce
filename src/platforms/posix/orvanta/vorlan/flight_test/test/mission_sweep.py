#!/usr/bin/env python3
"""The mission sweep: vorlan-sim flies the same mission again and again, each
time held off on a schedule drawn at random, on an idle or a busy machine,
and every flight must be the flight it flies idle.

    VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... mission_sweep.py WORK [--cpus 0,1]
        [--cases FILE]

One vorlan-sim, with ornet-peer as its ground server, flies the mission of
busy_missions.sh (up to 12 m, 30 m north and back at 3 m/s, a landing at
1 m/s): first idle (flight 100, the reference), then once per case (flights
101 on). A case's schedule holds the program off (SIGSTOP, then SIGCONT) in
bursts at moments of the flight: during the take-off, on the leg north,
after the turn, in the final descent at a height, on the ground before the
disarm; each burst is 1 to 4 stops of 0.05 to 15 s, 0.01 to 2 s apart. Half
the cases also run 2 to 6 busy loops on the program's processors from the
arming to the disarm. mission_flights_check.py then checks every case
against the idle flight: no fall of 0.5 m on the legs, never 0.5 m off the
idle flight's height at the same time since the mission's start, landed
where it landed, no "Position estimate lost", the landed end ("finished
(landed)", then disarmed) in the log as the ground heard it, the log whole
from arming.

The cases come from tests/support/sweep.py: CI flies one (ORVANTA_SWEEP_LONG=1:
30); the seed is printed, and a failing case prints the line that flies it
again alone. Everything stays in WORK: the run directory, the program's
output (peer.jsonl.program.log), the peer's lines (peer.jsonl), the stops
(stops.txt) and the checker's figures (check.json). Ends with one line per
case (its seed, its schedule, its result); exit status 0 when every case
passed. --cases flies the schedules of a JSON list instead (each as
cases.json holds them: {"bursts": [{"phase", "trigger", "kind", "when",
"stops", "gaps"}...], "busy"}), to fly a scene again by hand.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "..", "..", "tests", "support"))

import mission_stops  # noqa: E402
import own_process  # noqa: E402
from sweep import Sweep  # noqa: E402

REFERENCE_FLIGHT = 100
FIRST_CASE_FLIGHT = 101
MISSION = ("pass:0,0,12,speed=3,radius=2 pass:30,0,12,speed=3,radius=2 pass:0,0,12,speed=3,radius=2 "
           "land:0,0,0,speed=1")
# The moments a burst may come at: the text that opens the phase, and how
# long after it (seconds), or the height (metres) the vehicle comes down to.
PHASES = [
    ("take-off", "Next waypoint: -1,", ("after", 0.0, 3.0)),
    ("leg", "Next waypoint: 1,", ("after", 0.5, 8.0)),
    ("turn", "Next waypoint: 2,", ("after", 0.0, 1.0)),
    ("descent", "Next waypoint: 3,", ("below", 0.8, 11.0)),
    ("landed", "Landed state: LANDING", ("after", 0.0, 0.3)),
]
MAX_HELD_S = 30.0


def draw_case(rng):
    """A schedule: bursts at phases in flight order, and the busy loops."""
    count = rng.choice([1, 1, 2, 2, 3])
    phases = sorted(rng.sample(range(len(PHASES)), count))
    bursts = []
    for index in phases:
        name, trigger, (kind, low, high) = PHASES[index]
        stops = []
        for _ in range(rng.randint(1, 4)):
            # Short ones mostly, some of several seconds, a few long ones.
            stops.append(round(min(15.0, max(0.05, 0.05 * (300.0 ** rng.random()))), 3))
        gaps = [round(rng.uniform(0.01, 2.0), 3) for _ in stops[1:]]
        bursts.append({"phase": name, "trigger": trigger, "kind": kind,
                       "when": round(rng.uniform(low, high), 2), "stops": stops, "gaps": gaps})
    held = sum(sum(b["stops"]) for b in bursts)
    if held > MAX_HELD_S:
        scale = MAX_HELD_S / held
        for burst in bursts:
            burst["stops"] = [round(max(0.05, s * scale), 3) for s in burst["stops"]]
    busy = rng.randint(2, 6) if rng.random() < 0.5 else 0
    return {"bursts": bursts, "busy": busy}


def summary(case):
    parts = []
    for burst in case["bursts"]:
        when = ("%.1f s in" % burst["when"]) if burst["kind"] == "after" else ("at %.1f m" % burst["when"])
        parts.append("%s %s: %s s" % (burst["phase"], when, "+".join("%g" % s for s in burst["stops"])))
    parts.append("%d busy loops" % case["busy"] if case["busy"] else "idle")
    return "; ".join(parts)


def ground_script(path, cases):
    with open(path, "w", encoding="utf-8") as out:
        out.write("node 50 answer=ack\nnode 53 answer=ack\n")
        out.write("wait 30000 vehicle_position lat!=2147483647 lon!=2147483647 alt_el!=2147483647\n")
        out.write("mission-make mission.dat %s\n" % MISSION)
        out.write("mission-upload {mission_file} chunk=482\n")
        for flight in range(REFERENCE_FLIGHT, FIRST_CASE_FLIGHT + cases):
            out.write("wait 20000 vehicle_status error_flags==0\n")
            out.write("request system_command cmd=3 param0=1 param1=%d reply=system_command_result expect=0\n" % flight)
            out.write("wait 60000 status_text text==ARMED\n")
            out.write("request mission_start hash=0x{mission_hash} start_progress=0 start_item=0 "
                      "reply=ornet.ack expect=0\n")
            out.write("wait 300000 status_text text==DISARMED\n")
            out.write("sleep 3000\n")


class Driver:
    """Follows the ground's lines and, flight by flight, holds the program
    off on its case's schedule and runs its busy loops."""

    def __init__(self, program, peer_jsonl, stops_out, cases, cpus):
        self.program = program
        self.peer_jsonl = peer_jsonl
        self.out = open(stops_out, "w", encoding="utf-8")
        self.cases = cases
        self.cpus = cpus
        self.busy = []
        self.done = threading.Event()
        self.missed = []
        self.peer_clock = mission_stops.PeerClock()
        self.peer = None
        self.pending = ""
        # Whole lines read and not yet followed.
        self.lines = []
        self.disarmed = False

    def start_busy(self, count):
        for n in range(count):
            cpu = self.cpus[n % len(self.cpus)]
            self.busy.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"]))

    def stop_busy(self):
        for process in self.busy:
            process.kill()
            process.wait()
        self.busy = []

    def run(self):
        try:
            self.follow()
        finally:
            self.stop_busy()
            self.out.close()

    def read_lines(self):
        """Reads what the peer has added; whether a whole line came. A
        DISARMED among them is noted at once."""
        came = False
        while True:
            chunk = self.peer.readline()
            if not chunk:
                return came
            self.pending += chunk
            if self.pending.endswith("\n"):
                line, self.pending = self.pending, ""
                self.peer_clock.note(line)
                self.lines.append(line)
                self.disarmed = self.disarmed or "DISARMED" in mission_stops.texts_of(line)
                came = True

    def follow(self):
        while not os.path.exists(self.peer_jsonl):
            if not mission_stops.alive(self.program):
                return
            time.sleep(0.05)  # polling: the peer creates the file
        self.peer = open(self.peer_jsonl, encoding="utf-8")
        first_height = None
        flight = REFERENCE_FLIGHT - 1
        plans = []
        armed_plan = None
        # The texts of the flight so far: a burst whose phase began during
        # the burst before it starts at once.
        heard = []
        while mission_stops.alive(self.program) and not self.done.is_set():
            if not self.lines and not self.read_lines():
                time.sleep(0.02)  # polling: the peer appends as records arrive
                continue
            line = self.lines.pop(0)
            for height in mission_stops.heights_of(line):
                if first_height is None:
                    first_height = height
                if armed_plan and height - first_height <= armed_plan["when"]:
                    self.burst(flight, armed_plan)
                    armed_plan = None
            for text in mission_stops.texts_of(line):
                if text == "ARMED":
                    flight += 1
                    self.note_missed(flight - 1, plans, armed_plan)
                    case = self.cases.get(flight)
                    plans = list(case["bursts"]) if case else []
                    armed_plan = None
                    heard = []
                    self.disarmed = False
                    if case and case["busy"]:
                        self.start_busy(case["busy"])
                    continue
                if text == "DISARMED":
                    self.stop_busy()
                    continue
                heard.append(text)
                while not armed_plan and plans and any(t.startswith(plans[0]["trigger"]) for t in heard):
                    plan = plans.pop(0)
                    if plan["kind"] == "below":
                        armed_plan = plan
                        continue
                    time.sleep(plan["when"])  # the moment of the burst, after the trigger
                    self.burst(flight, plan)
        self.note_missed(flight, plans, armed_plan)

    def note_missed(self, flight, plans, armed_plan):
        for plan in ([armed_plan] if armed_plan else []) + plans:
            self.missed.append((flight, plan["phase"]))

    def burst(self, flight, plan):
        # A burst ends with its flight: no stop after the disarm, when the
        # ground arms the next flight.
        def wanted():
            self.read_lines()
            return not self.disarmed

        mission_stops.hold_off(self.program, plan["stops"], self.out, "flight %d %s" % (flight, plan["phase"]),
                               plan["gaps"], self.peer_clock, wanted)


def program_of(peer):
    for _ in range(300):
        try:
            children = subprocess.run(["pgrep", "-P", str(peer.pid)], capture_output=True, text=True).stdout.split()
        except OSError:
            children = []
        if children:
            # Held by a pidfd: the driver signals it only while it is the
            # peer's child, never a process that took its pid later.
            return own_process.child_of(peer.pid, int(children[0]))
        if peer.poll() is not None:
            return None
        time.sleep(0.1)  # polling: the peer starts the program
    return None


def main(argv):
    parser = argparse.ArgumentParser(description="Fly a mission under random hold-offs.")
    parser.add_argument("work")
    parser.add_argument("--cpus", help="the processors of the program and the busy loops (two drawn otherwise)")
    parser.add_argument("--cases", help="a JSON list of schedules to fly instead of drawn ones")
    args = parser.parse_args(argv)
    vorlan_sim = os.path.realpath(os.environ["VORLAN_SIM"])
    ornet_peer = os.path.realpath(os.environ["ORNET_PEER"])
    ulg_dump = os.path.realpath(os.environ["ULG_DUMP"])

    sweep = Sweep("vorlan_sim_missions", 1, 30)
    if args.cases:
        with open(args.cases, encoding="utf-8") as given:
            listed = json.load(given)
        sweep.cases = len(listed)
        cases = {FIRST_CASE_FLIGHT + i: case for i, case in enumerate(listed)}
    else:
        cases = {FIRST_CASE_FLIGHT + i: draw_case(sweep.rng(i)) for i in range(sweep.cases)}
    if args.cpus:
        cpus = [int(c) for c in args.cpus.split(",")]
    else:
        cpus = sorted(random.Random(sweep.seed).sample(sorted(os.sched_getaffinity(0)),
                                                         min(2, len(os.sched_getaffinity(0)))))
    for i in range(sweep.cases):
        print("case %d (flight %d): %s" % (i, FIRST_CASE_FLIGHT + i, summary(cases[FIRST_CASE_FLIGHT + i])),
              flush=True)

    work = os.path.realpath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    run = os.path.join(work, "run")
    os.makedirs(os.path.join(run, "logs"))
    with open(os.path.join(run, "serial.txt"), "w", encoding="utf-8") as serial:
        serial.write("SERIAL SIM-0001\n")
    subprocess.run([ornet_peer, "node-file", os.path.join(run, "ornet.txt"), "--node", "0x00030007",
                    "--self", "0x00010001"], check=True, stdout=subprocess.DEVNULL)
    script = os.path.join(work, "mission_sweep.txt")
    ground_script(script, sweep.cases)
    with open(os.path.join(work, "cases.json"), "w", encoding="utf-8") as out:
        json.dump({"seed": sweep.seed, "cpus": cpus, "cases": cases}, out, indent=1)

    started = time.monotonic()
    peer_out = open(os.path.join(work, "peer.out"), "w", encoding="utf-8")
    peer = subprocess.Popen(["taskset", "-c", ",".join(str(c) for c in cpus), ornet_peer, "--ornet-txt", "ornet.txt",
                             "--out", os.path.join(work, "peer.jsonl"), "--script", script, "--", vorlan_sim, "-g",
                             "udp://127.0.0.1:0:127.0.0.1:{port}", "--log", "logs"],
                            cwd=run, stdout=peer_out, stderr=subprocess.STDOUT)
    program = program_of(peer)
    driver = None
    if program is not None:
        driver = Driver(program, os.path.join(work, "peer.jsonl"), os.path.join(work, "stops.txt"), cases, cpus)
        thread = threading.Thread(target=driver.run)
        thread.start()
    status = peer.wait()
    if driver is not None:
        driver.done.set()
        thread.join()
    peer_out.close()
    print("mission_sweep: %d flights on processors %s in %.0f s" %
          (sweep.cases + 1, ",".join(str(c) for c in cpus), time.monotonic() - started), flush=True)
    failed = False
    if program is None or status != 0:
        failed = True
        print("mission_sweep: the ground peer's script failed (status %s):" % status)
        with open(os.path.join(work, "peer.out"), encoding="utf-8", errors="replace") as lines:
            print("".join([l for l in lines if not l.rstrip().endswith(": ok")][-5:]), end="")

    check_json = os.path.join(work, "check.json")
    check = subprocess.run([sys.executable, os.path.join(HERE, "mission_flights_check.py"), work, "--ulg-dump",
                            ulg_dump, "--flights", "%d,%d" % (REFERENCE_FLIGHT, sweep.cases + 1), "--max-fall", "0.5",
                            "--reference", str(REFERENCE_FLIGHT), "--whole-log", "--json-out", check_json])
    failed = failed or check.returncode != 0
    flights = {}
    if os.path.exists(check_json):
        with open(check_json, encoding="utf-8") as results:
            flights = {r["flight"]: r for r in json.load(results)["flights"]}
    reference = flights.get(REFERENCE_FLIGHT)
    if not reference or reference["failures"]:
        failed = True
        print("mission_sweep: the idle flight %d failed: %s" %
              (REFERENCE_FLIGHT, reference["failures"] if reference else "not flown"))
    missed = driver.missed if driver else []
    print("%-22s %-6s %-8s %-8s %s" % ("case seed", "flight", "fall m", "off m", "result / schedule"))
    for i in range(sweep.cases):
        flight = FIRST_CASE_FLIGHT + i
        result = flights.get(flight)
        problems = list(result["failures"]) if result else ["not flown"]
        problems += ["the %s burst never came" % phase for f, phase in missed if f == flight]
        if problems:
            failed = True
        print("%-22d %-6d %-8s %-8s %s | %s" % (
            sweep.case_seed(i), flight, result.get("fall", "-") if result else "-",
            result.get("off", "-") if result else "-", "ok" if not problems else "FAILED", summary(cases[flight])))
        for problem in problems:
            print("    " + problem)
        if problems:
            print("    " + sweep.describe(i))
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main(sys.argv[1:]))

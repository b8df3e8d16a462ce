#!/usr/bin/env python3
"""The whole system on loopback: the nine programs run together, with test
peers only where the outside world stands (the ground server, the payload's
lidar, the package and configuration servers, chargers, battery monitors and
bootloader devices).

    system_run.py --build DIR [--source DIR] [--work DIR] [--short] [--keep] [--only STEP,...]
                  [--lidar-flights N] [--busy N]

Steps, each summarised as it ends:
  flight-camera   vorlan-sim with a camera payload, its own key and --log;
                  sensorbay from its camera example as payload node 50 behind
                  the ground peer, which is the vehicle's ground server and
                  gate; the ground sets a stream key, uploads a mission that
                  asks for photos, arms, starts it and floods the vehicle with
                  bad packets while it flies; the vehicle lands and disarms;
                  the flight log reads back
  photos          the photos through oraw-convert, the JPEGs through djpeg
                  and every photo's time stamp inside the log's time
  flight-lidar    the same with a lidar payload, --lidar-flights missions in
                  a row (one each, flight ids 18 on): sensorbay from its
                  lidar example with a fake Ouster sensor records while
                  armed; vorlan-sim is held off (SIGSTOP, then SIGCONT) at
                  random moments of each mission's first legs (seeded,
                  ORVANTA_SWEEP_SEED), and --busy loops load the machine
  georaster       each flight's lidar point file and flight log through
                  georaster-cli into a LAS 1.2 file (the first also a
                  gridded one), read back by an independent LAS reader: at
                  least 99 % of the flight's points referenced, every point
                  inside its flown area
  station         nestbay-sim with its own key: the ground opens the roof,
                  keeps two batteries charged and reads the status back,
                  with a flood of bad packets in the middle
  chargectl       chargectl against a simulated charger
  battctl         battctl against a simulated battery monitor on a serial
                  pseudo-terminal
  update          fwpush's end-to-end scene in a private network namespace,
                  then flashtool flashing the scene's device there
  secrets         no key or password of any run directory in any output or
                  file a program wrote

Every port is chosen at run time. Every child is stopped with SIGTERM and
must be gone within STOP_GRACE_S (30 s). Each vehicle's step reports how far
its world's clock was behind the machine's at its stop and at most. Ends with one table (step, what
ran, what it produced, pass/fail); exit status 1 when a step failed. --short keeps
every program but flies shorter missions (the CTest variant). --work keeps
the run in DIR (default: a temporary directory, removed unless --keep).
--only runs the steps named and skips the others; a step that takes another
step's output is refused without it (photos needs flight-camera, georaster
flight-lidar, secrets one of the steps with keys).
"""

import argparse
import glob
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_process  # noqa: E402
from sweep import Sweep  # noqa: E402

# A stop that hangs, not a slow one: sensorbay bounds its own stop at 20 s
# (a lidar query in flight at the signal runs to its time-out first), and a
# niced program on a busy machine may need much of that.
STOP_GRACE_S = 30.0
NICE = ["nice", "-n", "10"]
# Bounds that catch a hung program, not a slow one. Everything but the
# vehicles runs niced, and on a busy machine (CTest running other tests
# beside this one on two processors) a niced program gets a small share of
# them: a tool that takes a second alone may take a minute.
TOOL_TIMEOUT_S = 300
# A started program's first line (its port, its pty).
START_TIMEOUT_S = 60
# Ctrl-C ends an interactive tool: its own stop (the terminal's settings and
# standard input's flags put back) within 5 s, the end of its process within
# the stop grace. In the sanitizer build the leak check at exit lies between
# the two: a tenth to a fifth of a second of processor time, which on two
# busy processors shared with the whole run can stretch past 5 s.
CTRL_C_STEPS = [{"type": "\u0003"}, {"restored": 5}, {"exit": STOP_GRACE_S}]


class StepFailed(Exception):
    pass


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_until(predicate, timeout_s, what, child=None):
    """Polls `predicate` until it returns a true value (returned), failing
    after `timeout_s` or once `child` has ended."""
    end = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if child is not None and child.poll() is not None:
            raise StepFailed("%s ended (status %s) before %s" % (child.name, child.status(), what))
        if time.monotonic() > end:
            raise StepFailed("no %s within %g s" % (what, timeout_s))
        time.sleep(0.05)


def first_line_matching(path, pattern):
    try:
        for line in read_text(path).splitlines():
            m = re.match(pattern, line)
            if m:
                return m
    except FileNotFoundError:
        pass
    return None


class Child:
    """A program the run started; its output goes to a file."""

    def __init__(self, name, argv, out, cwd=None, stdin=None, env=None):
        self.name = name
        self.out = out
        self._file = open(out, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=self._file, stderr=subprocess.STDOUT,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL, env=env,
                                     start_new_session=True)

    def poll(self):
        return self.proc.poll()

    def status(self):
        """The exit status, or 128 + the signal that ended it."""
        code = self.proc.returncode
        return None if code is None else (128 - code if code < 0 else code)

    def stop(self):
        """SIGTERM, then up to STOP_GRACE_S to end; a child still alive after
        that is killed (and the stop has failed). The exit status, or None;
        `stop_seconds` is how long the stop took."""
        self.stop_seconds = 0.0
        if self.proc.poll() is None:
            started = time.monotonic()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_GRACE_S)
                self.stop_seconds = time.monotonic() - started
            except subprocess.TimeoutExpired:
                self._dump_stacks()
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
                self._file.close()
                return None
        self._file.close()
        return self.status()

    def _dump_stacks(self):
        """A hung stop is only mended from where its threads wait: where
        gdb is installed, every thread's stack goes into the child's output
        before the kill."""
        gdb = shutil.which("gdb")
        if gdb is None:
            return
        self._file.flush()
        try:
            subprocess.run([gdb, "-p", str(self.proc.pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                           stdout=self._file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            pass

    def output(self):
        return read_text(self.out)


class Background:
    """Work of a step that runs from the start of the run, beside the other
    steps (the update scene): a program whose own time, from its start to
    its end, is the step's time."""

    def __init__(self, run, name, argv, out, **kwargs):
        self.name = name
        self._clock = run.clock
        self._ended = threading.Event()
        self.started = self._clock()
        self.ended_at = None
        with open(out, "wb") as f:
            self.proc = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                         **dict({"stdin": subprocess.DEVNULL}, **kwargs))
        # Held by a pidfd before the watch can reap it: the watch's wait may
        # have reaped it before Popen notes so, and a kill by pid then would
        # reach whatever process has taken the pid.
        self._held = own_process.OwnProcess(self.proc.pid, os.pidfd_open(self.proc.pid))
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        self.proc.wait()
        self.ended_at = self._clock()
        self._ended.set()

    def wait(self, timeout_s):
        """The exit status; subprocess.TimeoutExpired when it has not ended
        within `timeout_s`."""
        if not self._ended.wait(timeout_s):
            raise subprocess.TimeoutExpired(self.name, timeout_s)
        return self.proc.returncode

    def poll(self):
        return self.proc.poll()

    def kill(self):
        try:
            self._held.send(signal.SIGKILL)
        except ProcessLookupError:
            pass

    def seconds(self):
        """From its start to its end, or to now while it runs."""
        end = self.ended_at if self._ended.is_set() else self._clock()
        return end - self.started


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.work = args.work
        self.short = args.short
        self._local = threading.local()
        self.all_children = []  # for a run that is itself ended by a signal
        self._print_lock = threading.Lock()
        self._secrets_lock = threading.Lock()
        self.results = {}  # name: (ran, produced, ok, seconds)
        self.order = []
        self.secrets = []  # (name, text) that no output may hold
        # Files whose job is to hold a secret: what hands it to a program, a
        # node's key file, and the log of the server that is sent a password.
        self.secret_holders = set()
        # Steps are timed on this clock (tests set one of their own).
        self.clock = time.monotonic

    # Paths -----------------------------------------------------------------
    def program(self, name):
        return os.path.join(self.build, "configs/posix", name, name)

    def peer(self, relative):
        return os.path.join(self.build, relative)

    def src(self, relative):
        return os.path.join(self.source, relative)

    def at(self, *parts):
        return os.path.join(self.work, *parts)

    def ornet_peer(self):
        return self.peer("orvantaframework/src/orvanta/ornet/test/ground_peer/ornet-peer")

    # Children ---------------------------------------------------------------
    # Steps of different chains run on threads of their own: each step's
    # children and report lines belong to its thread.
    def _context(self):
        if not hasattr(self._local, "children"):
            self._local.children, self._local.lines = [], []
        return self._local

    def start(self, name, argv, out, realtime=False, **kwargs):
        """A child of the step. The simulated vehicles fly in real time, and a
        starved estimator loses its position: everything else runs at a
        lower priority (`realtime` False)."""
        child = Child(name, argv if realtime else NICE + argv, out, **kwargs)
        self._context().children.append(child)
        self.all_children.append(child)
        return child

    def say(self, text):
        self._context().lines.append(text)

    def stop(self, child, expect):
        """Stops a child with SIGTERM: `expect` is the exit status it must
        end with ("signal" for ending by SIGTERM itself)."""
        status = child.stop()
        if status is None:
            raise StepFailed("%s was still running %g s after SIGTERM and was killed" % (child.name, STOP_GRACE_S))
        self.say("%s ended %.2f s after SIGTERM" % (child.name, child.stop_seconds))
        wanted = 128 + signal.SIGTERM if expect == "signal" else expect
        if status != wanted:
            raise StepFailed("%s ended with status %d after SIGTERM, not %d" % (child.name, status, wanted))
        return status

    def stop_all(self):
        left = []
        for child in self._context().children:
            if child.poll() is None:
                if child.stop() is None:
                    left.append(child.name)
        return left

    def run_tool(self, name, argv, out, timeout=TOOL_TIMEOUT_S, cwd=None, env=None):
        """Runs a program to its end at a lower priority; its output, or a
        failure with its tail."""
        with open(out, "wb") as f:
            try:
                proc = subprocess.run(NICE + argv, stdout=f, stderr=subprocess.STDOUT, cwd=cwd, env=env, timeout=timeout,
                                      stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                raise StepFailed("%s did not end within %d s" % (name, timeout))
        text = read_text(out)
        if proc.returncode != 0:
            raise StepFailed("%s ended with status %d: %s" % (name, proc.returncode, tail(text)))
        return text

    def add_secret(self, name, text):
        if text:
            with self._secrets_lock:
                self.secrets.append((name, text))

    def background(self, name, argv, out, **kwargs):
        """Starts a step's work now, to run beside the other steps; the step
        that collects it is timed by it (`step`'s `timed_by`)."""
        return Background(self, name, argv, out, **kwargs)

    # Steps -----------------------------------------------------------------
    def step(self, name, ran, function, timed_by=None):
        """Runs one step; prints its report as one block when it ends. Its
        time is that of its own work: the function's run, or the whole life
        of the background work `timed_by` that the function collects."""
        self.order.append(name)
        if self.args.only and name not in self.args.only.split(","):
            self.skip(name, ran, "not asked for (--only)")
            return None
        context = self._context()
        context.children, context.lines = [], []
        started = self.clock()
        try:
            produced = function()
            ok, why = True, ""
        except StepFailed as e:
            produced, ok, why = "", False, str(e)
        except Exception as e:  # a fault of the run itself is a failed step too
            produced, ok, why = "", False, "%s: %s" % (type(e).__name__, e)
            context.lines.append(traceback.format_exc().rstrip())
        left = self.stop_all()
        if left and ok:
            ok, why = False, "still running after SIGTERM: " + ", ".join(left)
        seconds = timed_by.seconds() if timed_by is not None else self.clock() - started
        self.results[name] = (ran, produced if ok else why, ok, seconds)
        with self._print_lock:
            print("== %s: %s" % (name, ran))
            for line in context.lines:
                print("   " + line)
            print("-- %s %s (%.1f s)%s" % (name, "passed" if ok else "FAILED", seconds, ": " + why if not ok else ""),
                  flush=True)
        return ok

    def skip(self, name, ran, why):
        if name not in self.order:
            self.order.append(name)
        self.results[name] = (ran, "skipped: " + why, None, 0.0)
        with self._print_lock:
            print("== %s: %s\n-- %s skipped: %s" % (name, ran, name, why), flush=True)

    def chains(self, *chains):
        """Runs each chain (a list of step arguments) on a thread of its own,
        its steps in order; the table keeps the order given here."""
        for chain in chains:
            for name, _, _ in chain:
                self.order.append(name)
        order = list(self.order)

        def run_chain(chain):
            for name, ran, function in chain:
                self.step(name, ran, function)

        threads = [threading.Thread(target=run_chain, args=(chain,)) for chain in chains]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.order = order

    def table(self):
        rows = [("step", "what ran", "what it produced", "result")]
        for name in self.order:
            ran, produced, ok, seconds = self.results[name]
            result = "skipped" if ok is None else ("pass" if ok else "FAIL")
            rows.append((name, ran, produced, "%s (%.0f s)" % (result, seconds)))
        widths = [min(max(len(r[i]) for r in rows), limit) for i, limit in enumerate((20, 50, 90))]
        lines = []
        for i, r in enumerate(rows):
            cells = [clip(r[c], widths[c]).ljust(widths[c]) for c in range(3)]
            lines.append(" | ".join(cells + [r[3]]))
            if i == 0:
                lines.append("-+-".join("-" * w for w in widths) + "-+-" + "-" * 12)
        return "\n".join(lines)


def clip(text, width):
    return text if len(text) <= width else text[: width - 3] + "..."


def tail(text, n=3):
    lines = [line for line in text.splitlines() if line.strip()]
    return " / ".join(lines[-n:])


def node_key(path):
    m = first_line_matching(path, r"^KEY\s+([0-9A-Fa-f]{32})\s*$")
    if not m:
        raise StepFailed("no KEY in " + path)
    return m.group(1)


def peer_summary(out_path):
    """The summary line ornet-peer ends with."""
    m = first_line_matching(out_path, r"^ornet-peer: (\{\"summary\".*)$")
    return json.loads(m.group(1))["summary"] if m else None


def peer_steps(out_path):
    """ornet-peer's step lines: (text, passed, error)."""
    steps = []
    for line in read_text(out_path).splitlines():
        m = re.match(r"^ornet-peer: line \d+: (.*): (ok|FAILED: (.*))$", line)
        if m:
            steps.append((m.group(1), m.group(2) == "ok", m.group(3) or ""))
    return steps


def peer_records(jsonl, name):
    out = []
    for line in read_text(jsonl).splitlines():
        entry = json.loads(line)
        for r in entry.get("records", []):
            if r.get("name") == name:
                out.append(r)
    return out


def count_lines(text, needle):
    return sum(1 for line in text.splitlines() if needle in line)


# ---------------------------------------------------------------------------
# The payload: sensorbay as node 50 of the vehicle, from its example
# configurations.

SYNC_GPIO = 21
# The flight numbers the ground arms the vehicle with.
CAMERA_FLIGHT = 17
LIDAR_FLIGHT = 18


def sensorbay_run_dir(run, payload, interface, sensor_port=None):
    example = run.src("configs/posix/sensorbay/example")
    d = run.at(payload)
    shutil.copytree(os.path.join(example, payload), os.path.join(d, "configs"))
    config_path = os.path.join(d, "configs", "sensorbay-config.json")
    with open(config_path) as f:
        config = json.load(f)
    config["interface"] = interface
    if sensor_port is not None:
        config["ouster-address"] = "127.0.0.1:%d" % sensor_port
    # The time-sync light on a GPIO line of a stand-in sysfs tree: its
    # blink_at announcements tell the vehicle (and the ground) that the
    # payload is up.
    os.makedirs(os.path.join(d, "gpio", "gpio%d" % SYNC_GPIO))
    config["time-sync-sysfs-gpio"] = SYNC_GPIO
    config["time-sync-sysfs-root"] = os.path.join(d, "gpio")
    with open(config_path, "w") as f:
        json.dump(config, f, indent=1)
    os.makedirs(os.path.join(d, "data"))
    return d


def start_sensorbay(run, d):
    return run.start("sensorbay", [run.program("sensorbay"), "-c", os.path.join(d, "configs"),
                                   "--payload-registry-directory",
                                   run.src("configs/posix/sensorbay/example/registry")],
                     os.path.join(d, "sensorbay.out"), cwd=d)


# The vehicle: vorlan-sim in a run directory of its own, the ground peer as
# its ground server and its gate, routing node 50's frames to sensorbay.

VEHICLE_NODE = 0x00030007
GROUND_NODE = 0x00010001


def vehicle_run_dir(run, name):
    d = run.at(name)
    os.makedirs(os.path.join(d, "logs"))
    # The flight log is written while armed (LOG_ALWAYS off, as by default).
    with open(os.path.join(d, "params.txt"), "w") as f:
        f.write("LOG_ALWAYS\t0\t0\n")
    with open(os.path.join(d, "serial.txt"), "w") as f:
        f.write("SERIAL SIM-0001\n")
    ornet_txt = os.path.join(d, "ornet.txt")
    run.run_tool("ornet-peer node-file", [run.ornet_peer(), "node-file", ornet_txt, "--node", hex(VEHICLE_NODE),
                                          "--self", hex(GROUND_NODE), "--port", str(free_udp_port())],
                 run.at(name + "-node-file.out"))
    run.add_secret(name + " key", node_key(ornet_txt))
    run.secret_holders.add(ornet_txt)
    return d


class Vehicle:
    """vorlan-sim as the ground peer's child with sensorbay as its payload
    node 50 behind the peer's routing."""

    def __init__(self, run, name, payload_hw_id, payload, script, sensor_port=None):
        self.run = run
        self.name = name
        self.dir = vehicle_run_dir(run, name)
        path = run.at(name + ".script")
        with open(path, "w") as f:
            f.write(script)
        run.secret_holders.add(path)
        sensorbay_port = free_udp_port()
        self.out = run.at(name + ".out")
        self.jsonl = run.at(name + ".jsonl")
        self.peer = run.start("ornet-peer (ground server and gate) with vorlan-sim",
                              [run.ornet_peer(), "--ornet-txt", "ornet.txt", "--out", self.jsonl, "--script", path,
                               "--route", "50=127.0.0.1:%d" % sensorbay_port, "--",
                               run.program("vorlan-sim"), "-g", "udp://127.0.0.1:0:127.0.0.1:{port}", "--log", "logs",
                               "--payload-hw-id", hex(payload_hw_id)], self.out, cwd=self.dir, realtime=True)
        port = int(wait_until(lambda: first_line_matching(self.out, r"^ornet-peer: port (\d+)$"), START_TIMEOUT_S,
                              "the ground peer's port", self.peer).group(1))
        self.sensorbay_dir = sensorbay_run_dir(run, payload, "udp://127.0.0.1:%d:127.0.0.1:%d" % (sensorbay_port, port),
                                               sensor_port)
        self.sensorbay = start_sensorbay(run, self.sensorbay_dir)

    def finish(self, timeout_s):
        """Waits for the script; the peer then stops vorlan-sim with SIGTERM.
        Stops sensorbay (status 0) and reads the flight log back."""
        try:
            self.peer.proc.wait(timeout_s)
        except subprocess.TimeoutExpired:
            raise StepFailed("the ground's script did not end within %d s" % timeout_s)
        failed = [st for st in peer_steps(self.out) if not st[1]]
        if failed:
            why = "ground: %s: %s" % (failed[0][0], failed[0][2])
            # The estimator restarts after a gap in the simulated sensors'
            # stream, which a starved machine makes; the commander then
            # gives the mission up.
            if "STATUS: Position estimate lost" in read_text(self.jsonl + ".program.log"):
                why += " (vorlan-sim lost its position estimate in flight: the machine may be too loaded)"
            raise StepFailed(why)
        summary = peer_summary(self.out)
        if summary is None or not summary.get("passed"):
            raise StepFailed("the ground's script did not pass: " + tail(read_text(self.out)))
        if summary.get("program_status") != 128 + signal.SIGTERM:
            raise StepFailed("vorlan-sim ended with status %s, not by SIGTERM" % summary.get("program_status"))
        self.run.stop(self.sensorbay, 0)
        # Every record one of sensorbay's threads sends another arrives.
        refused = read_text(os.path.join(self.sensorbay_dir, "sensorbay.out")).count("pipe full")
        if refused:
            raise StepFailed("sensorbay refused %d records into full pipes" % refused)
        self.program_log = read_text(self.jsonl + ".program.log")
        return self.read_flight_log()

    def read_flight_log(self):
        logs = sorted(glob.glob(os.path.join(self.dir, "logs", "**", "*.ulg"), recursive=True))
        if not logs:
            raise StepFailed("vorlan-sim wrote no flight log")
        dump = subprocess.run([sys.executable, self.run.src("orvantaframework/src/orvanta/log/logger/test/ulg_dump.py"),
                               "--json", "--no-data", logs[-1]], capture_output=True, text=True)
        if dump.returncode != 0:
            raise StepFailed("the flight log does not read back: " + dump.stderr.strip())
        content = json.loads(dump.stdout)
        if not any(i.get("name") == "sys_config" and i.get("value") == "vorlan-sim" for i in content["info"]):
            raise StepFailed("the flight log names no vorlan-sim")
        self.flight_log = logs[-1]
        return "%s (%d bytes, %d topics)" % (os.path.relpath(logs[-1], self.dir), content["size"],
                                            len(content["topics"]))

    def program(self):
        """vorlan-sim (the ground peer's child) held by a pidfd, or None:
        signalled through it, it gets the signal, or once it has ended
        nobody does, whatever process has taken its pid."""
        try:
            for task in os.listdir("/proc/%d/task" % self.peer.proc.pid):
                children = read_text("/proc/%d/task/%s/children" % (self.peer.proc.pid, task)).split()
                for child in children:
                    held = own_process.child_of(self.peer.proc.pid, int(child), "vorlan-sim")
                    if held is not None:
                        return held
        except OSError:
            pass
        return None

    def world_lag(self):
        """What vorlan-sim said at its stop of its world's clock: how far it
        was behind the machine's at its last step and at most, in seconds."""
        m = re.search(r"simulator: the world's clock ([0-9.]+) s behind the machine's at its last step, "
                      r"([0-9.]+) s at most", self.program_log)
        if not m:
            raise StepFailed("vorlan-sim did not say how far its world was behind the machine")
        return float(m.group(1)), float(m.group(2))

    def flood_report(self):
        """The flood's packets and vorlan-sim's refusal lines, limited."""
        flood = [json.loads(line)["flood"] for line in read_text(self.jsonl).splitlines() if '"flood"' in line]
        if not flood:
            raise StepFailed("no flood was sent")
        sent = sum(flood[0].values())
        check_refusals("vorlan-sim", self.program_log, sent, FLIGHT_FLOOD_EVERY_MS)
        return sent


# The refusal lines of the ORNet bridge: the first of each kind, then at most
# one a second, which counts the similar lines not printed since the last.
REFUSAL_TEXTS = ("ERROR handling packet from", "ERROR dropping plain packet", "ERROR refusing replayed packet")
REFUSAL_KINDS = 3  # a cut header, a tag that does not open (wrong tag or key), a plain packet
FLIGHT_FLOOD_EVERY_MS = 10
STATION_FLOOD_EVERY_MS = 5


def refusal_lines(text):
    """The refusal lines, and the refusals they account for."""
    lines = [line for line in text.splitlines() if any(t in line for t in REFUSAL_TEXTS)]
    accounted = 0
    for line in lines:
        held = re.search(r" \((\d+) similar lines not printed\)$", line)
        accounted += 1 + (int(held.group(1)) if held else 0)
    return lines, accounted


def check_refusals(program, text, sent, every_ms):
    """The bad packets were refused with the log held to about one line a
    second per kind. The lines cannot account for every packet: those of a
    kind after its last line are reported by no later line. That none was
    taken the step checks by what the program did."""
    lines, accounted = refusal_lines(text)
    flood_s = sent * every_ms / 1000.0
    # Twice the flood's time and more: a loaded machine may spread the
    # program's handling of the packets over a longer time than the sending.
    most_lines = REFUSAL_KINDS * (2 * math.ceil(flood_s) + 3)
    if not lines or len(lines) > most_lines:
        raise StepFailed("%d bad packets sent to %s, %d refusal lines (at most %d)" % (sent, program, len(lines),
                                                                                     most_lines))
    if accounted > sent:
        raise StepFailed("%d bad packets sent to %s, refusal lines account for %d" % (sent, program, accounted))


# The mission's landing item (its items: hover, pass, hover, hover, land).
LAND_ITEM = 4


def mission_items(run, photos, variant=0):
    """A few waypoints around the start and a landing back on it; with
    photos, the two hovers ask for one each. Flights in a row (`variant`)
    each fly a metre farther out than the one before: each a mission of its
    own, told apart by its hash."""
    up, far = (4, 6) if run.short else (10, 20)
    far += variant
    cmd = ",cmd=5" if photos else ""
    return "hover:0,0,{u}{c} pass:{f},0,{u} hover:{f},{f},{u}{c} hover:0,0,{u} land:0,0,0".format(u=up, f=far, c=cmd)


LOG_CLOSED_TEXT = "Flight log closed"

# The simulated flight goes at the pace of the simulated world, which waits
# for the flight stack at every step: a flight that takes 20 s on a quiet
# machine took 13 times as long in places beside another test's busy loops
# on the same two processors. The waits for what the flight does are bounds
# for a hang, not for the flight's pace.
FLIGHT_EVENT_MS = 120000


def flight_wait_s(run):
    """How long the ground's script of a flight may take in all."""
    return 600 if run.short else 1200


def mission_lines(run, flight_id, photos, flood, variant=0):
    """The ground's part of a flight: the mission made from the vehicle's
    first position, uploaded, the vehicle armed and the mission started;
    the flood (when asked) while it flies; the landing and disarming."""
    lines = ["mission-make mission.dat %s timeout=30000" % mission_items(run, photos, variant),
             "mission-upload {mission_file}",
             "request system_command param0=1 param1=%d cmd=3" % flight_id,
             "request mission_start hash=0x{mission_hash}",
             "wait %d mission_status state==1 hash==0x{mission_hash}" % FLIGHT_EVENT_MS]
    if flood:
        # Bad packets that would each take one more photo, were one taken.
        lines += ["wait %d mission_status state==1 hash==0x{mission_hash} curr_item>=1" % FLIGHT_EVENT_MS,
                  "flood %d system_command param0=0 cmd=5 every=%d" % (1500 if run.short else 4000, FLIGHT_FLOOD_EVERY_MS),
                  "params SIM_MASS==7"]
    # The mission's own end: a landing or a return that replaced it ends
    # with a status that names no mission.
    lines += ["wait %d mission_status state==2 hash==0x{mission_hash}" % (300000 if run.short else 600000),
              "output %d STATUS: DISARMED" % FLIGHT_EVENT_MS,
              # The flight's log covers the payload's stop: the next arming
              # waits for its close rather than cutting it short.
              "output %d STATUS: %s" % (FLIGHT_EVENT_MS, LOG_CLOSED_TEXT)]
    return lines


def step_flight_camera(run):
    stream_key = os.urandom(16)
    run.add_secret("camera stream key", stream_key.hex())
    lines = ["# sensorbay's time-sync announcements reach the vehicle: the payload is up.",
             "output 40000 Sensorbay: Got blink_at command",
             "wait 10000 vehicle_status payload_ready==1",
             "# A stream key travels to the camera; the stream itself stays off.",
             "request camera_set_stream gate_port=%d enabled=0 camera_type=0 video_gate_ip=[127,0,0,1] key=%s"
             % (free_udp_port(), json.dumps(list(stream_key), separators=(",", ":")))]
    lines += mission_lines(run, CAMERA_FLIGHT, photos=True, flood=True)
    vehicle = Vehicle(run, "vehicle-camera", 0x10500, "camera-payload", "\n".join(lines) + "\n")
    log = vehicle.finish(flight_wait_s(run))
    photos = 2
    files = sorted(glob.glob(os.path.join(vehicle.sensorbay_dir, "data", "%08X" % VEHICLE_NODE, str(CAMERA_FLIGHT),
                                          "photo", "*", "*")))
    if len(files) != photos:
        raise StepFailed("%d photos in %s, not the mission's %d" % (len(files), vehicle.sensorbay_dir, photos))
    sent = vehicle.flood_report()
    run.photos = files
    run.camera_flight_log = vehicle.flight_log
    lag, largest = vehicle.world_lag()
    run.say("mission flown and landed; %d photos asked by the mission through vorlan-sim and taken by sensorbay "
            "(%s); %d bad packets during the mission, all refused (the first line of each kind, then one a second), "
            "none taken; flight log %s reads back; its world %.3f s behind the machine at the stop, %.3f s at "
            "most" % (len(files), os.path.relpath(os.path.dirname(files[0]), vehicle.sensorbay_dir), sent, log, lag,
                      largest))
    return "mission flown, %d photos, %d bad packets refused, %s; vorlan-sim ended by SIGTERM, sensorbay 0" % (
        len(files), sent, os.path.basename(log.split()[0]))


class HoldOffs:
    """Holds vorlan-sim off (SIGSTOP, then SIGCONT) at random moments of each
    lidar mission's climb and first leg (its state running, at item 1 at
    most), up to `per_flight` times a flight, each for a drawn time: the
    world stands still through each, then makes the time up. None in the
    mission's last items, so that the world has the flight's rest to catch
    up with the machine before it lands."""

    # A starved vehicle: through each mission's landing, until a second
    # after its disarm, vorlan-sim gets STARVE_RUN_S of every STARVE_PERIOD_S
    # (held off the rest), so that its world falls behind the machine by a
    # few seconds at the disarm, as on a machine that cannot keep up.
    STARVE_PERIOD_S = 0.5
    STARVE_RUN_S = 0.01
    STARVE_AFTER_DISARM_S = 1.0

    def __init__(self, vehicle, rngs, longest_s, per_flight=2):
        self.vehicle = vehicle
        self.starved = []  # (flight, seconds held off while starved)
        self.hashes = []  # the missions' hashes, in flight order, as the ground uploads them
        self.rngs = rngs
        self.longest_s = longest_s
        self.per_flight = per_flight
        self.held = []  # (flight, seconds)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        offset = 0
        partial = b""
        state = {}  # hash: (state, curr_item)
        next_at = {}
        while not self._stop.wait(0.05):
            try:
                with open(self.vehicle.jsonl, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except OSError:
                continue
            offset += len(chunk)
            lines = (partial + chunk).split(b"\n")
            partial = lines.pop()
            for line in lines:
                if b'"mission_uploaded"' in line:
                    self.hashes.append(int(json.loads(line)["hash"], 16))
                if b'"mission_status"' not in line:
                    continue
                for r in json.loads(line).get("records", []):
                    if r.get("name") == "mission_status":
                        f = r["fields"]
                        state[f["hash"]] = (f["state"], f["curr_item"])
            for flight, h in enumerate(self.hashes):
                if state.get(h, (0, 0))[0] == 1 and state[h][1] >= LAND_ITEM and len(self.starved) == flight:
                    self._starve(flight)
                if state.get(h, (0, 0))[0] != 1 or state[h][1] > 1:
                    continue
                if sum(1 for held_flight, _ in self.held if held_flight == flight) >= self.per_flight:
                    continue
                rng = self.rngs[flight]
                now = time.monotonic()
                if flight not in next_at:
                    next_at[flight] = now + rng.uniform(0.0, 2.0)
                if now < next_at[flight]:
                    continue
                program = self.vehicle.program()
                if program is None:
                    continue
                seconds = rng.uniform(0.1, self.longest_s)
                with program:
                    try:
                        program.send(signal.SIGSTOP)
                        time.sleep(seconds)
                        program.send(signal.SIGCONT)
                    except ProcessLookupError:
                        continue
                self.held.append((flight, seconds))
                next_at[flight] = time.monotonic() + rng.uniform(0.5, 2.0)

    def _starve(self, flight):
        """Starves vorlan-sim from now until STARVE_AFTER_DISARM_S after the
        flight's disarm (the status text DISARMED the ground heard, the
        flight's own by count)."""
        held = 0.0
        disarmed_at = None
        while not self._stop.is_set():
            program = self.vehicle.program()
            if program is None:
                break
            if disarmed_at is None:
                try:
                    with open(self.vehicle.jsonl, "rb") as f:
                        if f.read().count(b'"DISARMED"') > flight:
                            disarmed_at = time.monotonic()
                except OSError:
                    pass
            elif time.monotonic() - disarmed_at > self.STARVE_AFTER_DISARM_S:
                break
            try:
                with program:
                    program.send(signal.SIGSTOP)
                    time.sleep(self.STARVE_PERIOD_S - self.STARVE_RUN_S)
                    program.send(signal.SIGCONT)
            except ProcessLookupError:
                break
            held += self.STARVE_PERIOD_S - self.STARVE_RUN_S
            time.sleep(self.STARVE_RUN_S)
        self.starved.append((flight, held))

    def stop(self):
        self._stop.set()
        self._thread.join()


def busy_loops(count):
    """Processes that keep processors busy until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
            for _ in range(count)]


def step_flight_lidar(run):
    lidar = run.src("src/platforms/posix/orvanta/lidar")
    fifo = run.at("sensor.in")
    os.mkfifo(fifo)
    # The fake sensor runs until its standard input closes: hold it here.
    hold = os.open(fifo, os.O_RDWR)
    sensor = run.start("fake Ouster sensor",
                       [sys.executable, os.path.join(lidar, "ouster_kit/test/fake_ouster_sensor.py"), "--pixels",
                        "2" if run.short else "16"],
                       run.at("sensor.out"), stdin=hold)
    sensor_port = int(wait_until(lambda: first_line_matching(sensor.out, r"^PORT (\d+)$"), START_TIMEOUT_S,
                                 "the sensor's port", sensor).group(1))
    sweep = Sweep("system.lidar_flights", 1, 12)
    flights = run.args.lidar_flights or sweep.cases
    lines = ["output 40000 Sensorbay: Got blink_at command",
             "# The lidar reports itself ready through sensorbay.",
             "output 40000 Sensorbay: LiDAR payload is ready!",
             "wait 10000 vehicle_status payload_ready==1"]
    for k in range(flights):
        lines += mission_lines(run, LIDAR_FLIGHT + k, photos=False, flood=False, variant=k)
    loops = busy_loops(run.args.busy)
    try:
        vehicle = Vehicle(run, "vehicle-lidar", 0x30100, "lidar-payload", "\n".join(lines) + "\n", sensor_port)
        hold_offs = HoldOffs(vehicle, [sweep.rng(k) for k in range(flights)], 1.5 if run.short else 3.0)
        try:
            log = vehicle.finish(flight_wait_s(run) * flights)
        finally:
            hold_offs.stop()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    os.close(hold)
    reader = os.path.join(lidar, "olidar/test/read_olidar.py")
    run.lidar_flights = []
    for k in range(flights):
        flight = LIDAR_FLIGHT + k
        files = sorted(glob.glob(os.path.join(vehicle.sensorbay_dir, "data", "%08X" % VEHICLE_NODE, str(flight),
                                              "lidar", "*.olidar")))
        logs = sorted(glob.glob(os.path.join(vehicle.dir, "logs", str(flight), "*.ulg")))
        if len(files) != 1 or len(logs) != 1:
            raise StepFailed("flight %d: %d lidar point files and %d flight logs, not one each" % (
                flight, len(files), len(logs)))
        summary = subprocess.run([sys.executable, reader, files[0], "--summary"], capture_output=True, text=True)
        if summary.returncode != 0:
            raise StepFailed("the lidar point file does not read back: " + summary.stderr.strip())
        points = int(re.match(r"(\d+) points", summary.stdout.strip()).group(1))
        run.lidar_flights.append({"flight": flight, "olidar": files[0], "ulg": logs[0], "points": points,
                                  "hash": hold_offs.hashes[k] if k < len(hold_offs.hashes) else None})
    run.lidar_jsonl = vehicle.jsonl
    # vorlan-sim's line at each log's close: the world's lag at the disarm.
    run.lidar_disarm_lags = [float(m.group(1)) for m in re.finditer(
        r"logger: flight log closed [0-9.]+ s after the disarm \(the world (-?[0-9.]+) s behind", vehicle.program_log)]
    lag, largest = vehicle.world_lag()
    held = sum(seconds for _, seconds in hold_offs.held)
    run.say("%d missions flown and landed, each recorded while armed (%s points); vorlan-sim held off %d times, "
            "%.1f s in all%s, and starved through each landing to past its disarm (held off %s s); its world %.3f s "
            "behind the machine at the stop, %.3f s at most; flight log %s reads back" % (
                flights, ", ".join(str(f["points"]) for f in run.lidar_flights), len(hold_offs.held), held,
                ", beside %d busy loops" % run.args.busy if run.args.busy else "",
                ", ".join("%.1f" % seconds for _, seconds in hold_offs.starved), lag, largest, log))
    # What the vehicle told of its world left behind and of its logs' ends.
    for line in vehicle.program_log.splitlines():
        if "behind the machine" in line or "payload's stop" in line or "World back in step" in line:
            run.say("vorlan-sim: " + line.strip())
    return "%d missions flown, %d points; held off %d times; world behind %.2f s at the end, %.2f s at most" % (
        flights, sum(f["points"] for f in run.lidar_flights), len(hold_offs.held), lag, largest)


def photo_time(path):
    """The time stamp in a raw image file's metadata (the payload computer's
    monotonic clock plus its photo offset, in microseconds)."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] == b"ORW1":
        header, length = 64, struct.unpack_from("<H", data, 32)[0]
    elif data[:4] == b"ORW0":
        header, length = 32, struct.unpack_from("<H", data, 16)[0]
    else:
        raise StepFailed("%s is no raw image file" % path)
    return int(json.loads(data[header:header + length])["timestamp"])


def log_span(run, ulg):
    """The first and the last attitude-position sample's time in a flight
    log (the world's clock, in microseconds)."""
    dump = subprocess.run([sys.executable, run.src("orvantaframework/src/orvanta/log/logger/test/ulg_dump.py"),
                           "--json", "--topic", "ATTITUDE_POSITION", "--fields", "valid_pos", ulg],
                          capture_output=True, text=True)
    if dump.returncode != 0:
        raise StepFailed("the flight log does not read back: " + dump.stderr.strip())
    times = [r["timestamp"] for r in json.loads(dump.stdout)["data"]]
    if not times:
        raise StepFailed("no attitude and position in " + ulg)
    return min(times), max(times)


def step_photos(run):
    files = getattr(run, "photos", [])
    if not files:
        raise StepFailed("no photos from the camera payload")
    # Stamped on the payload computer's clock, each photo lies inside its
    # flight's log, whose times are the vehicle's world's clock: the world
    # keeps the machine's time.
    first, last = log_span(run, run.camera_flight_log)
    for photo in files:
        stamp = photo_time(photo)
        if not first <= stamp <= last:
            raise StepFailed("photo %s at %d us, outside its flight's log (%d to %d us)" % (
                os.path.basename(photo), stamp, first, last))
    run.say("%d photos inside the flight's log: %s s after its start, which lasts %.1f s" % (
        len(files), ", ".join("%.1f" % ((photo_time(p) - first) * 1e-6) for p in files), (last - first) * 1e-6))
    sizes = []
    for i, photo in enumerate(files):
        jpeg = run.at("photo-%d.jpg" % i)
        run.run_tool("oraw-convert", [run.program("oraw-convert"), "-i", photo, "-o", jpeg],
                     run.at("oraw-convert-%d.out" % i))
        ppm = run.at("photo-%d.ppm" % i)
        run.run_tool("djpeg", ["djpeg", "-outfile", ppm, jpeg], run.at("djpeg-%d.out" % i))
        with open(ppm, "rb") as f:
            header = f.read(64).split()
        if header[0] != b"P6":
            raise StepFailed("djpeg made no colour picture of " + jpeg)
        sizes.append("%sx%s" % (header[1].decode(), header[2].decode()))
    run.say("%d JPEGs decoded by djpeg: %s" % (len(files), ", ".join(sizes)))
    return "%d JPEGs, djpeg decodes %s" % (len(files), ", ".join(sorted(set(sizes))))


def ground_heard(jsonl):
    """What the ground heard, in order: (t, record name, fields), t in its
    own seconds."""
    heard = []
    for line in read_text(jsonl).splitlines():
        entry = json.loads(line)
        for r in entry.get("records", []):
            if "name" in r:
                heard.append((entry.get("t", 0.0), r["name"], r.get("fields", {})))
    return heard


def flown_area(heard, start=None, end=None):
    """The box of the vehicle's positions as the ground saw them between its
    times `start` and `end`: (south, north, west, east) in degrees."""
    lats, lons = [], []
    for t, name, f in heard:
        if name != "vehicle_position" or (start is not None and t < start) or (end is not None and t > end):
            continue
        if f["flags"] & 1 and abs(f["lat"]) < 900000000:
            lats.append(f["lat"] * 1e-7)
            lons.append(f["lon"] * 1e-7)
    if not lats:
        raise StepFailed("the ground saw no valid vehicle position")
    return min(lats), max(lats), min(lons), max(lons)


def mission_span(heard, mission_hash):
    """The ground's times of a mission's first running state and of its end."""
    start = end = None
    for t, name, f in heard:
        if name == "mission_status" and f["hash"] == mission_hash:
            if f["state"] == 1 and start is None:
                start = t
            if f["state"] == 2 and end is None:
                end = t
    if start is None or end is None:
        raise StepFailed("the ground heard no start or no end of mission %016X" % mission_hash)
    return start, end


def georeference(run, config, olidar, ulg, las, extra, out):
    """georaster-cli on one flight; the LAS reader's summary of its cloud."""
    geo = run.src("src/platforms/posix/orvanta/cloud_tools")
    text = run.run_tool("georaster-cli", [run.program("georaster-cli"), "-c", config, "-l", olidar, "-p", ulg,
                                          "-o", las] + extra, out)
    if "(Autopilot ULG file)" not in text:
        raise StepFailed("georaster-cli did not take the flight log as its position source: " + tail(text))
    check = subprocess.run([sys.executable, os.path.join(geo, "processing/test/las12_check.py"), las],
                           capture_output=True, text=True)
    summary = json.loads(check.stdout)
    if check.returncode != 0 or not summary["ok"]:
        raise StepFailed("%s refused by the reader: %s" % (os.path.basename(las), "; ".join(summary.get("errors", []))))
    if summary["count"] == 0:
        raise StepFailed("%s holds no points: %s" % (os.path.basename(las), tail(text)))
    return summary


# Of each flight's points, the share georeferenced at least: the flight log
# covers the recording when the world keeps the machine's time.
LEAST_REFERENCED = 0.99


def step_georaster(run):
    flights = getattr(run, "lidar_flights", [])
    if not flights:
        raise StepFailed("no lidar point file from the lidar flights")
    heard = ground_heard(run.lidar_jsonl)
    config = run.at("georaster-cli-config.json")
    with open(config, "w") as f:
        # The lidar mounted straight: no rotation, no offset. The simulated
        # receiver's fix is good to a metre or two; the estimator begins
        # each flight's position at a variance of 16 m² for its first half
        # second, which the points of that half second keep.
        json.dump({"scf": {"x": 0, "y": 0, "z": 0, "R": [1, 0, 0, 0, 1, 0, 0, 0, 1]}, "scf-calib": [0, 1, 0, 0],
                   "max-var-pos": 20.0}, f)
    least = 1.0
    for i, flight in enumerate(flights):
        if flight["hash"] is None:
            raise StepFailed("flight %d: its mission was never uploaded" % flight["flight"])
        start, end = mission_span(heard, flight["hash"])
        south, north, west, east = flown_area(heard, start, end)
        lag = run.lidar_disarm_lags[i] if i < len(run.lidar_disarm_lags) else None
        kinds = (("direct", ["--las-crs", "wgs84"]), ("grid", ["-g", "0.5", "--las-crs", "wgs84"]))
        for name, extra in kinds[:2 if i == 0 else 1]:
            las = run.at("georaster-%d-%s.las" % (flight["flight"], name))
            summary = georeference(run, config, flight["olidar"], flight["ulg"], las, extra,
                                   run.at("georaster-%d-%s.out" % (flight["flight"], name)))
            lo, hi = summary["bounds"]["min"], summary["bounds"]["max"]
            # The sensor sees a wall 5 m away, the far ends of it at grazing
            # angles: every point lies within 100 m of the area flown.
            margin = 100.0 / 111000.0
            lon_margin = margin / max(math.cos(math.radians(south)), 0.1)
            if not (south - margin <= lo[1] <= hi[1] <= north + margin and
                    west - lon_margin <= lo[0] <= hi[0] <= east + lon_margin):
                raise StepFailed("flight %d: %s points outside the flown area (%.6f..%.6f N, %.6f..%.6f E): min %s "
                                 "max %s" % (flight["flight"], name, south, north, west, east, lo, hi))
            if name == "direct":
                # Points stamped before the log's first sample were measured
                # before the arming: a payload starved beside the flights
                # reads its sensor's backlog late, after the recording has
                # started. They are no point of the flight, and are counted
                # apart; georaster-cli names them.
                out = read_text(run.at("georaster-%d-direct.out" % flight["flight"]))
                m = re.search(r"(\d+) before the first attitude-position sample", out)
                before = int(m.group(1)) if m else 0
                of_flight = flight["points"] - before
                share = summary["count"] / float(of_flight) if of_flight > 0 else 0.0
                least = min(least, share)
                run.say("flight %d: %d of the %d points measured in flight georeferenced (%.2f %%), inside its flown "
                        "area; %d measured before the arming; the world %s behind the machine at the disarm" % (
                            flight["flight"], summary["count"], of_flight, 100.0 * share, before,
                            "?" if lag is None else "%.3f s" % lag))
                if share < LEAST_REFERENCED:
                    raise StepFailed("flight %d: %d of %d points georeferenced (%.2f %%), fewer than %.0f %%: %s" % (
                        flight["flight"], summary["count"], of_flight, 100.0 * share,
                        100.0 * LEAST_REFERENCED, tail(out)))
            else:
                run.say("flight %d: gridded LAS %s, %d points" % (flight["flight"], summary["version"],
                                                                  summary["count"]))
    return "LAS 1.2 of %d flights, at least %.2f %% of each flight's points, inside the area" % (
        len(flights), 100.0 * least)


# ---------------------------------------------------------------------------
# The station.

# Every wait is for an event of the station's own pace (its start, its
# simulated motors and chargers); beside other tests on two processors a
# sanitized nestbay-sim may take many times its quiet time, so each bound
# catches a hang, not a slow machine. The step says how long each took.
STATION_EVENT_MS = 120000
STATION_SCRIPT = """\
wait {event_ms} station_motor_state motor_id==8
request station_seq_exec cmd_id=1 seq_name=open
wait {event_ms} station_seq_status cmd_id==1 seq_name==open status==1
flood {flood_ms} station_seq_exec cmd_id=9 seq_name=close every={every_ms}
wait {event_ms} station_seq_status cmd_id==1 seq_name==open status==2
wait {event_ms} station_motor_state motor_id==8 position==1000
wait {event_ms} station_motor_state motor_id==9 position==1000
request station_keep_charged slots_num=2
wait {event_ms} station_charger_state charger_id==0 charger_state==2
wait {event_ms} station_charger_state charger_id==1 charger_state==2
wait {event_ms} station_battery_info charger_id==0 battery_present==1
"""


def step_times(jsonl):
    """The ground's script steps with about the seconds each took: a step
    ends with the packet that met it, the last one heard before its line
    (each from the end of the step before, the first from the peer's
    start)."""
    out = []
    before = last = 0.0
    for line in read_text(jsonl).splitlines():
        entry = json.loads(line)
        if "t" in entry:
            last = entry["t"]
        if "step" in entry:
            out.append((entry.get("text", ""), last - before))
            before = last
    return out


def step_station(run):
    d = run.at("station")
    shutil.copytree(run.src("configs/posix/nestbay-sim/example"), d)
    ornet_txt = os.path.join(d, "ornet.txt")
    run.run_tool("ornet-peer node-file", [run.ornet_peer(), "node-file", ornet_txt, "--node", "0x00000105",
                                          "--self", "0x00000100"], run.at("station-node-file.out"))
    run.add_secret("station key", node_key(ornet_txt))
    run.secret_holders.add(ornet_txt)
    script = run.at("station.script")
    flood_ms = 1500 if run.short else 4000
    with open(script, "w") as f:
        f.write(STATION_SCRIPT.format(flood_ms=flood_ms, every_ms=STATION_FLOOD_EVERY_MS, event_ms=STATION_EVENT_MS))
    out = run.at("station.out")
    peer = run.start("ornet-peer (ground server) with nestbay-sim",
                     [run.ornet_peer(), "--ornet-txt", "ornet.txt", "--out", run.at("station.jsonl"), "--script", script,
                      "--", run.program("nestbay-sim"), "-i", "udp://127.0.0.1:0:127.0.0.1:{port}"], out, cwd=d)
    # Bounded by its waits' bounds.
    try:
        peer.proc.wait(STATION_EVENT_MS / 1000.0 * 9)
    except subprocess.TimeoutExpired:
        raise StepFailed("the station run did not end within its waits' bounds")
    waits = ["%s %.1f s" % (text.split()[2], seconds) for text, seconds in step_times(run.at("station.jsonl"))
             if text.startswith("wait ")]
    run.say("the station's waits: " + ", ".join(waits))
    steps = peer_steps(out)
    failed = [s for s in steps if not s[1]]
    if failed:
        raise StepFailed("%s: %s" % (failed[0][0], failed[0][2]))
    summary = peer_summary(out)
    if summary is None or not summary.get("passed"):
        raise StepFailed("the station run did not pass: " + tail(read_text(out)))
    # The peer stops nestbay-sim with SIGTERM, which ends it by the signal.
    if summary.get("program_status") != 128 + signal.SIGTERM:
        raise StepFailed("nestbay-sim ended with status %s, not by SIGTERM" % summary.get("program_status"))
    program_log = read_text(run.at("station.jsonl.program.log"))
    flood = [json.loads(line)["flood"] for line in read_text(run.at("station.jsonl")).splitlines()
             if '"flood"' in line]
    if not flood:
        raise StepFailed("no flood was sent")
    sent = sum(flood[0].values())
    check_refusals("nestbay-sim", program_log, sent, STATION_FLOOD_EVERY_MS)
    if "seq_name=close" in program_log or "Executing close" in program_log:
        raise StepFailed("a flooded request was carried out")
    statuses = peer_records(run.at("station.jsonl"), "station_seq_status")
    run.say("roof opened (open: finished), chargers 0 and 1 charging to full; %d bad packets (%s) all refused "
          "(the first line of each kind, then one a second), nestbay-sim ended by SIGTERM"
          % (sent, ", ".join("%s %d" % kv for kv in flood[0].items())))
    return "open finished, 2 chargers full, %d bad packets refused, %d status records" % (
        sent, len(statuses))


# ---------------------------------------------------------------------------
# The service tools.

def tty_driver(run, steps, argv, out):
    driver = run.src("tests/support/tty_driver.py")
    text = run.run_tool(os.path.basename(argv[0]), [sys.executable, driver, json.dumps(steps), "--"] + argv, out)
    result = json.loads(text[text.rindex("RESULT ") + 7:].splitlines()[0])
    if result["failed"] is not None or not result["termios_same"] or not result["flags_same"]:
        raise StepFailed("%s: %s" % (os.path.basename(argv[0]), result))
    restored, ended = result["seconds"][-2:]
    run.say("Ctrl-C: terminal restored after %.2f s, process ended %.2f s later" % (restored, ended))
    return text.replace("\r", "")


def step_chargectl(run):
    host_port = free_udp_port()
    peer = run.start("charger-peer", [run.peer("configs/posix/chargectl/test/charger-peer"), "--to-port",
                                      str(host_port)], run.at("charger-peer.out"))
    charger_port = int(wait_until(lambda: first_line_matching(peer.out, r"^port (\d+)$"), START_TIMEOUT_S,
                                  "charger port", peer).group(1))
    text = tty_driver(run, [{"expect": "Battery Status:"}, {"expect": "Counters:"}, {"type": "\n"},
                            {"line": "sc f 2.5"}, {"line": "gbi"}, {"line": "q"},
                            {"expect": "Max charge current: 2.50A"}] + CTRL_C_STEPS,
                      [run.program("chargectl"), "-i", "udp://127.0.0.1:%d:127.0.0.1:%d/0x05" % (host_port, charger_port),
                       "-d", "0x10"], run.at("chargectl.out"))
    run.stop(peer, "signal")
    records = [h for h in ("Charger Status:", "Battery Status:", "Counters:") if h in text]
    run.say("records printed: %s; max charge current set to 2.50 A" % ", ".join(records))
    return "%s records, current set to 2.50 A" % "/".join(r.rstrip(":") for r in records)


def step_battctl(run):
    peer = run.start("batmon-peer", [run.peer("configs/posix/battctl/test/batmon-peer"), "--pty"],
                     run.at("batmon-peer.out"))
    pty = wait_until(lambda: first_line_matching(peer.out, r"^pty (\S+)$"), START_TIMEOUT_S, "the monitor's pty",
                     peer).group(1)
    text = tty_driver(run, [{"expect": "Battery connected"}, {"expect": "Battery Status:"}, {"expect": "Counters:"},
                            {"type": "\n"}, {"line": "scf 21000"}, {"sleep": 0.6}, {"line": "q"},
                            {"expect": "full=21000mAh"}, {"expect": "Counters:"}] + CTRL_C_STEPS,
                      [run.program("battctl"), "-i", "serial://%s:9600/0x00" % pty], run.at("battctl.out"))
    run.stop(peer, "signal")
    records = [h for h in ("Battery Status:", "Counters:") if h in text]
    run.say("records printed: %s; full capacity set to 21000 mAh" % ", ".join(records))
    return "%s records, full capacity set to 21000 mAh" % "/".join(r.rstrip(":") for r in records)


# ---------------------------------------------------------------------------
# The update service and flashtool, in a network namespace of their own.

def namespace_possible():
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        return False


def start_update(run):
    """The update scene waits on its servers' delays, not on the processor:
    it runs beside the other steps from the start."""
    d = run.at("update")
    os.makedirs(d)
    argv = ["unshare", "--user", "--map-root-user", "--net", sys.executable, os.path.abspath(__file__),
            "--build", run.build, "--source", run.source, "--work", d, "--inside-namespace"]
    run.update = run.background("update", argv, run.at("update.out"))


def step_update(run):
    d = run.at("update")
    run.add_secret("update service password", "cfg-key-word")
    run.add_secret("configured node key", "00112233445566778899aabbccddeeff")
    try:
        status = run.update.wait(150)
    except subprocess.TimeoutExpired:
        run.update.kill()
        run.update.wait(STOP_GRACE_S)
        raise StepFailed("the update scene did not end within 150 s")
    text = read_text(run.at("update.out"))
    if status != 0:
        raise StepFailed("the update scene ended with status %d: %s" % (status, tail(text)))
    for path in (os.path.join(d, "scene", "key.txt"), os.path.join(d, "scene", "config-routes.json"),
                 os.path.join(d, "scene", "ornet.txt"), os.path.join(d, "scene", "config-requests.log")):
        run.secret_holders.add(path)
    lines = [line for line in text.splitlines() if line.startswith("   ")]
    for line in lines:
        run.say(line.strip())
    return "; ".join(line.strip() for line in lines[-2:])


def update_inside_namespace(args):
    """In the namespace: the fwpush scene as it stands, then flashtool."""
    build, source, d = args.build, args.source, args.work
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    fw = os.path.join(source, "src/platforms/posix/orvanta/fwpush_core/firmware_tools")
    env = dict(os.environ, FWPUSH=os.path.join(build, "configs/posix/fwpush/fwpush"),
               NODE_BUS=os.path.join(build, "configs/posix/fwpush/test/fwpush-node-bus"), PYTHON3=sys.executable,
               FAKE_HTTP_SERVER=os.path.join(source, "tests/support/fake_http_server.py"),
               WRITE_OFW=os.path.join(fw, "test/write_ofw.py"))
    scene = os.path.join(d, "scene")
    os.makedirs(scene)
    proc = subprocess.run(["bash", os.path.join(source, "configs/posix/fwpush/test/fwpush_scene.sh"), scene, "install"],
                          env=env, stdout=open(os.path.join(d, "scene.out"), "wb"), stderr=subprocess.STDOUT,
                          timeout=TOOL_TIMEOUT_S)
    fwpush_out = read_text(os.path.join(scene, "fwpush.out"))
    if proc.returncode != 0:
        print("fwpush scene failed: " + tail(read_text(os.path.join(d, "scene.out")) + fwpush_out))
        return 1
    devices = json.loads(read_text(os.path.join(scene, "devices.json")))
    device = devices[0] if isinstance(devices, list) else devices
    print("   fwpush: configured the node, installed the package list, flashed device 0x30 to %s" %
          device.get("version", "?"))

    # The same device, now running what fwpush installed, gets a newer package
    # from flashtool.
    package = os.path.join(d, "app-1.2.0.ofw")
    subprocess.run([sys.executable, os.path.join(fw, "test/write_ofw.py"), package, json.dumps(
        {"hw_id": "0xA1", "address": "0x30", "chip": "ORV-MCU", "version": "v1.2.0",
         "items": [{"flash": "0x08000000", "size": 700, "seed": 3, "word3": 0}]})], check=True,
        stdout=subprocess.DEVNULL)
    host_port = free_udp_port()
    state = os.path.join(d, "flashtool-devices.json")
    sim_out = os.path.join(d, "sim-bootloader.out")
    sim = Child("sim-bootloader", [os.path.join(build, "src/platforms/posix/orvanta/fwpush_core/firmware_tools/sim-bootloader"),
                                   "-i", "udp://127.0.0.1:0:127.0.0.1:%d/255" % host_port, "--device",
                                   "addr=0x30 hw=0xA1 version=%s serial=DEV-0030 period=200" % device.get("version"),
                                   "--state", state], sim_out)
    try:
        device_port = int(wait_until(lambda: first_line_matching(sim_out, r"^port (\d+)$"), START_TIMEOUT_S,
                                     "device port", sim).group(1))
        out = os.path.join(d, "flashtool.out")
        with open(out, "wb") as f:
            result = subprocess.run([os.path.join(build, "configs/posix/flashtool/flashtool"), "-i",
                                     "udp://127.0.0.1:%d:127.0.0.1:%d/0x06" % (host_port, device_port), "-f", package,
                                     "-d", "0x30"], stdout=f, stderr=subprocess.STDOUT, timeout=TOOL_TIMEOUT_S)
        flashed = json.loads(read_text(state))
        flashed = flashed[0] if isinstance(flashed, list) else flashed
        if result.returncode != 0 or flashed.get("version") != "v1.2.0":
            print("flashtool failed (status %d, device runs %s): %s" % (result.returncode, flashed.get("version"),
                                                                       tail(read_text(out))))
            return 1
        print("   flashtool: device 0x30 flashed from %s to %s" % (device.get("version"), flashed.get("version")))
    finally:
        sim.stop()
    return 0


# ---------------------------------------------------------------------------
# Secrets.

def step_secrets(run):
    if not run.secrets:
        raise StepFailed("no secrets were recorded")
    needles = []
    for name, text in run.secrets:
        forms = {text.encode(), text.lower().encode(), text.upper().encode()}
        if re.fullmatch(r"[0-9A-Fa-f]{32}", text):
            forms.add(bytes.fromhex(text))
        needles.append((name, forms))
    checked = 0
    found = []
    for root, _, files in os.walk(run.work):
        for name in files:
            path = os.path.join(root, name)
            if path in run.secret_holders or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            checked += 1
            for secret, forms in needles:
                if any(form in data for form in forms):
                    found.append("%s in %s" % (secret, os.path.relpath(path, run.work)))
    if found:
        raise StepFailed("; ".join(found))
    run.say("%d secrets looked for in %d files" % (len(run.secrets), checked))
    return "%d secrets, none in %d files" % (len(run.secrets), checked)


# What a step takes from the steps before it: asked for without them
# (--only), it could only fail for want of their output.
NEEDS = {"photos": ("flight-camera",), "georaster": ("flight-lidar",)}
# The secrets step searches what the steps that hand out keys wrote.
KEY_STEPS = ("flight-camera", "flight-lidar", "station", "update")


def only_refusal(only, steps):
    """Why the steps named by --only (in the run's order `steps`) cannot run
    as asked, or None."""
    asked = [name.strip() for name in only.split(",") if name.strip()]
    unknown = [name for name in asked if name not in steps]
    if unknown or not asked:
        return "--only %s: no step %s; the steps are %s" % (only, ", ".join(unknown) or "named", ", ".join(steps))
    for name in asked:
        missing = [need for need in NEEDS.get(name, ()) if need not in asked]
        if missing:
            return "--only %s: %s needs the %s step before it, whose output it takes: --only %s" % (
                only, name, " and ".join(missing), ",".join(step for step in steps if step in asked + missing))
    if "secrets" in asked and not any(name in asked for name in KEY_STEPS):
        return "--only %s: secrets searches what the steps with keys wrote (%s): --only station,secrets, say" % (
            only, ", ".join(KEY_STEPS))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--work")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--only", help="comma-separated step names to run (the others are skipped)")
    parser.add_argument("--lidar-flights", type=int, default=0,
                        help="lidar missions flown in a row (default: the sweep's count, 1, or 12 with "
                             "ORVANTA_SWEEP_LONG=1)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the lidar flights")
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside_namespace:
        return update_inside_namespace(args)

    # Chains of steps that share nothing run side by side; a chain's steps
    # run in order. The two flights (each with its own vehicle, payload and
    # ports) run side by side, and the station and the tools beside them.
    camera = [("flight-camera", "vorlan-sim (camera payload) + sensorbay as node 50 via the ground peer's gate; "
               "a mission asking for photos, bad packets while it flies", lambda: step_flight_camera(run)),
              ("photos", "oraw-convert on each photo, djpeg on each JPEG", lambda: step_photos(run))]
    lidar = [("flight-lidar", "vorlan-sim (lidar payload) + sensorbay + fake Ouster; a mission flown, "
              "recording while armed", lambda: step_flight_lidar(run)),
             ("georaster", "georaster-cli on the recorded lidar file and the flight log, LAS and gridded LAS",
              lambda: step_georaster(run))]
    station = [("station", "nestbay-sim + ground peer: open roof, keep charged, bad-packet flood",
                lambda: step_station(run)),
               ("chargectl", "chargectl + simulated charger (UDP)", lambda: step_chargectl(run)),
               ("battctl", "battctl + simulated battery monitor (serial pty)", lambda: step_battctl(run))]
    if args.only is not None:
        refusal = only_refusal(args.only, [name for chain in (camera, lidar, station) for name, _, _ in chain] +
                               ["update", "secrets"])
        if refusal:
            parser.error(refusal)
        args.only = ",".join(name.strip() for name in args.only.split(","))

    temporary = args.work is None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="orvanta-system-"))
    os.makedirs(args.work, exist_ok=True)
    run = Run(args)

    # A run ended from outside (a test time-out, Ctrl-C) leaves nothing
    # running: the children have sessions of their own.
    def end_children(signum, _frame):
        for child in run.all_children:
            if child.poll() is None:
                try:
                    os.killpg(child.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if getattr(run, "update", None) is not None and run.update.poll() is None:
            run.update.kill()
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, end_children)
    signal.signal(signal.SIGINT, end_children)
    print("== the whole system on loopback, in %s" % args.work, flush=True)
    namespace = namespace_possible()
    if namespace and (not args.only or "update" in args.only.split(",")):
        start_update(run)
    run.chains(camera, lidar, station)
    if namespace:
        # Timed by the scene itself, which ran beside the other steps.
        run.step("update", "fwpush scene + flashtool in a private network namespace", lambda: step_update(run),
                 timed_by=getattr(run, "update", None))
    else:
        run.skip("update", "fwpush scene + flashtool in a private network namespace",
                 "no private network namespace can be made here (user namespaces disabled)")
    run.step("secrets", "every output and written file searched for keys and passwords",
             lambda: step_secrets(run))

    print("\n" + run.table())
    failed = [name for name in run.order if run.results[name][2] is False]
    print("\n%s" % ("every step passed" if not failed else "FAILED: " + ", ".join(failed)))
    if temporary and not args.keep and not failed:
        shutil.rmtree(args.work, ignore_errors=True)
    elif failed:
        print("the run's files are kept in %s" % args.work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

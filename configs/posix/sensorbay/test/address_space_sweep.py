#!/usr/bin/env python3
"""A sweep of address-space limits over a loaded sensorbay: the whole flight
of sensorbay_flight_scene (three cameras recording and streaming, photos in
bursts, the Ouster lidar recording, busy loops and SIGSTOP bursts) under a
limit drawn for each case. Every run must end with a clean exit or with a
line that says what failed; a run that a signal ends without one (a
segmentation fault, an abort) fails the sweep, and its core's stack is
printed.

    address_space_sweep.py --build DIR [--low-mb N] [--high-mb N] [--seconds N] [--jobs N] [--work DIR]

DIR is a build without the sanitizers (their shadow memory needs terabytes
of address space): a release build of the targets sensorbay and
sensorbay_flight_scene. ORVANTA_SWEEP_CASES sets the number of runs (4 by
default, 40 with ORVANTA_SWEEP_LONG=1), ORVANTA_SWEEP_SEED repeats a sweep.
Limits below what the program needs to start end it at start-up with its
line, which counts as a line. GLib ends the program when its own allocation
fails ("GLib-ERROR ... failed to allocate memory", then a trap signal): that
is a line too, and the sweep counts it apart.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support"))
from sweep import Sweep  # noqa: E402

SIGNALS = {4: "SIGILL", 5: "SIGTRAP", 6: "SIGABRT", 7: "SIGBUS", 8: "SIGFPE", 9: "SIGKILL", 11: "SIGSEGV"}


def classify(out):
    """What ended the run, from the scene's output: (kind, detail)."""
    if re.search(r"^\[  PASSED  \] 1 test", out, re.M):
        return "clean", "passed"
    # It ended during the flight, or the stop ended it otherwise than asked.
    status = re.search(r"ended with status (-?\d+)", out) or re.search(r"\bstopped\n\s+Which is: (-?\d+)", out)
    if status is None:
        return "failed", "the scene failed: see its output"
    code = int(status.group(1))
    if code < 128:
        # The program ended by itself, with its reason in its last lines.
        return "line", "status %d" % code
    name = SIGNALS.get(code - 128, "signal %d" % (code - 128))
    glib = re.search(r"GLib-ERROR[^\n]*failed to allocate[^\n]*|\*\*\*MEMORY-ERROR\*\*\*[^\n]*", out)
    if glib:
        return "glib", "%s after %s" % (name, glib.group(0))
    said = re.search(r"ended by signal[^\n]*|Application: Got signal \d+", out)
    if said:
        return "line", "%s: %s" % (name, said.group(0))
    return "silent", name


def stack(program, core):
    """The signal and the stack of the thread that took it: its innermost and
    its outermost frames (a stack that overflowed holds thousands)."""
    run = subprocess.run(["gdb", "-batch", "-ex", "bt 12", "-ex", "bt -12", program, core], capture_output=True,
                         text=True)
    lines = run.stdout.splitlines()
    return "\n".join([line for line in lines if "terminated with signal" in line] +
                     [line for line in lines if line.startswith("#")])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--low-mb", type=int, default=560)
    parser.add_argument("--high-mb", type=int, default=900)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--busy-loops", type=int, default=1)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    scene = os.path.join(build, "configs/posix/sensorbay/sensorbay_flight_scene")
    program = os.path.join(build, "configs/posix/sensorbay/sensorbay")
    for path in (scene, program):
        if not os.access(path, os.X_OK):
            sys.exit("address_space_sweep: %s is not built" % path)
    work = args.work or tempfile.mkdtemp(prefix="address_space_sweep_")
    os.makedirs(work, exist_ok=True)
    sweep = Sweep("sensorbay address-space limits", 4, 40)
    results = [None] * sweep.cases
    lock = threading.Lock()
    next_case = [0]

    def run_case(index):
        rng = sweep.rng(index)
        limit_mb = rng.randint(args.low_mb, args.high_mb)
        case_dir = os.path.join(work, "case%03d" % index)
        os.makedirs(case_dir, exist_ok=True)
        # The program keeps its core and a copy of its output in the case's
        # directory.
        wrapper = os.path.join(case_dir, "sensorbay")
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\nulimit -c unlimited\ncd '%s' || exit 1\nexec > >(tee program.out) 2>&1\n"
                    "exec '%s' \"$@\"\n" % (case_dir, program))
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, ORVANTA_SENSORBAY=wrapper, ORVANTA_FLIGHT_ADDRESS_SPACE_MB=str(limit_mb),
                   ORVANTA_FLIGHT_SECONDS=str(args.seconds), ORVANTA_FLIGHT_BUSY_LOOPS=str(args.busy_loops),
                   ORVANTA_FLIGHT_SEED=str(sweep.case_seed(index) % 2**32))
        run = subprocess.run([scene], env=env, capture_output=True, text=True, errors="replace")
        out = run.stdout + run.stderr
        with open(os.path.join(case_dir, "scene.out"), "w") as f:
            f.write(out)
        kind, detail = classify(out)
        trace = ""
        cores = glob.glob(os.path.join(case_dir, "core*"))
        if kind == "silent" and cores:
            trace = stack(program, cores[0])
        for core in cores:
            if kind != "silent":
                os.remove(core)
        with lock:
            results[index] = (limit_mb, kind, detail)
            print("case %d: %d MB: %s (%s)%s" % (index, limit_mb, kind, detail,
                                                "\n" + sweep.describe(index) + "\n" + trace if trace else ""),
                  flush=True)

    def worker():
        while True:
            with lock:
                index = next_case[0]
                next_case[0] += 1
            if index >= sweep.cases:
                return
            run_case(index)

    threads = [threading.Thread(target=worker) for _ in range(max(1, args.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    counts = {}
    for _, kind, _ in results:
        counts[kind] = counts.get(kind, 0) + 1
    print("%d runs: %s; work in %s" % (len(results), ", ".join("%s %d" % kv for kv in sorted(counts.items())), work))
    if not args.work and not counts.get("silent"):
        shutil.rmtree(work, ignore_errors=True)
    return 1 if counts.get("silent") or counts.get("failed") else 0


if __name__ == "__main__":
    sys.exit(main())

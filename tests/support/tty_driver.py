#!/usr/bin/env python3
"""Runs an interactive program on a pseudo-terminal and types at it.

    tty_driver.py STEPS -- PROGRAM [ARG...]

STEPS is a JSON list (inline or in a file) of:
    {"expect": TEXT, "timeout": 30} wait until TEXT appears in the output after
                                    the place the last expect stopped at (the
                                    default bound is for a sanitizer build on
                                    a loaded machine, not a time it should take)
    {"type": TEXT}                  write TEXT to the terminal as it is ("\\u0003"
                                    is Ctrl-C)
    {"line": TEXT}                  wait for the prompt "> " after that place,
                                    then type TEXT and Enter
    {"sleep": SECONDS}
    {"mark": NAME}                  note where the output stands now
    {"touch": PATH}, {"remove": PATH}
                                    make or delete a file (a peer's switch)
    {"signal": NAME}                send the program a signal ("SIGHUP"), as
                                    from outside the terminal
    {"restored": 5}                 wait (seconds) until the program has put
                                    the terminal's settings and standard
                                    input's flags back as they were before it,
                                    after having changed them: its own answer
                                    to a stop, which comes before the end of
                                    the process (in a sanitizer build the leak
                                    check at exit comes between the two)
    {"exit": 5}                     wait (seconds) for the program to end

The program gets the terminal as its controlling terminal and its standard
input, output and error; its standard input shares the driver's open file
description, so the file status flags it leaves behind can be seen here.
When the steps are done the program is sent SIGTERM if it still runs.

Prints the whole output of the program, then one line "RESULT <json>" with
"exit" (exit status, or -signal), "termios_same" and "flags_same" (the
terminal's settings and the descriptor's status flags after the program, as
before it), "marks" (name: offset in the output), "failed" (the step that
did not come true, or null) and "seconds" (for each "restored" and "exit"
step, how long it waited, in the order of the steps). Exit status 0 when
every step came true.
"""

import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time

# How long an "expect" or "line" step waits when it names no timeout.
WAIT_BOUND_S = 30


def main(argv):
    if "--" not in argv or argv.index("--") != 2:
        raise SystemExit(__doc__)
    text = argv[1]
    steps = json.load(open(text)) if os.path.isfile(text) else json.loads(text)
    program = argv[3:]

    master, slave = os.openpty()
    tio_before = termios.tcgetattr(slave)
    flags_before = fcntl.fcntl(slave, fcntl.F_GETFL)

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(program, stdin=slave, stdout=slave, stderr=slave, preexec_fn=child_setup,
                            close_fds=True)
    output = bytearray()
    position = 0
    marks = {}
    failed = None
    seconds = []
    changed_seen = False

    def as_before():
        """Whether the terminal and the descriptor are as before the program,
        noting whether they were ever seen otherwise."""
        nonlocal changed_seen
        same = termios.tcgetattr(slave) == tio_before and fcntl.fcntl(slave, fcntl.F_GETFL) == flags_before
        changed_seen = changed_seen or not same
        return same

    def pump(timeout):
        as_before()
        ready, _, _ = select.select([master], [], [], timeout)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                return False
            output.extend(data)
            return bool(data)
        return True

    def wait_for(needle, timeout):
        nonlocal position
        deadline = time.monotonic() + timeout
        needle = needle.encode()
        while True:
            at = output.find(needle, position)
            if at >= 0:
                position = at + len(needle)
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            pump(min(left, 0.05))

    for step in steps:
        if "expect" in step:
            ok = wait_for(step["expect"], step.get("timeout", WAIT_BOUND_S))
        elif "line" in step:
            ok = wait_for("> ", step.get("timeout", WAIT_BOUND_S))
            if ok:
                os.write(master, (step["line"] + "\n").encode())
        elif "type" in step:
            os.write(master, step["type"].encode())
            ok = True
        elif "sleep" in step:
            end = time.monotonic() + step["sleep"]
            while time.monotonic() < end:
                pump(end - time.monotonic())
            ok = True
        elif "touch" in step:
            open(step["touch"], "a").close()
            ok = True
        elif "remove" in step:
            if os.path.exists(step["remove"]):
                os.remove(step["remove"])
            ok = True
        elif "signal" in step:
            proc.send_signal(getattr(signal, step["signal"]))
            ok = True
        elif "mark" in step:
            pump(0.05)
            marks[step["mark"]] = len(output)
            ok = True
        elif "restored" in step:
            start = time.monotonic()
            end = start + step["restored"]
            while not (as_before() and changed_seen) and time.monotonic() < end:
                pump(0.01)
            ok = as_before() and changed_seen
            seconds.append(round(time.monotonic() - start, 3))
        elif "exit" in step:
            start = time.monotonic()
            end = start + step["exit"]
            while proc.poll() is None and time.monotonic() < end:
                pump(0.01)
            ok = proc.poll() is not None
            seconds.append(round(time.monotonic() - start, 3))
        else:
            ok = False
        if not ok:
            failed = step
            break

    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    while pump(0.05) and select.select([master], [], [], 0)[0]:
        pass
    result = {
        "exit": proc.returncode,
        "termios_same": termios.tcgetattr(slave) == tio_before,
        "flags_same": fcntl.fcntl(slave, fcntl.F_GETFL) == flags_before,
        "marks": marks,
        "failed": failed,
        "seconds": seconds,
    }
    sys.stdout.write(output.decode("utf-8", "replace"))
    sys.stdout.write("\nRESULT " + json.dumps(result) + "\n")
    return 0 if failed is None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Runs the blocks of README.md's hands-on tour ("Trying the programs by
hand") as a user would: pasted one after the other into one shell, from a
scratch directory, with the programs of a build.

    readme_tour.py --readme README.md --build DIR --work DIR GROUP...
    readme_tour.py --readme README.md --list

The set-up block runs from the top of the source tree without its lines that
install packages and configure and build build/release: the build given
stands for build/release there, and the scratch directory for /tmp/try. Then
every block of "Making inputs" runs, then the blocks of "Running each
program" that belong to the GROUPs named (--list shows each block's group; a
block of no group is an error, so that a new block is never left untested).
The sensorbay examples run twice in a row in the same directory, as a user
trying them again would. chargectl and battctl are interactive: the shell
runs on a pseudo-terminal with job control, as a terminal's shell does, and
this script types at them (Enter, a command, Ctrl-C) when their block runs.

A block fails when its last line, which shows what a user should see,
fails, when a command before it fails, or when a ground peer's script in it
does not pass ("passed":false); a block that fails prints its transcript. The tour's programs bind fixed
ports, which another run of the tour on the same machine would hold: it runs
in a private network namespace where one can be made, else on the machine's
loopback. Exit status 0 when every block succeeded.
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_process  # noqa: E402

# The groups of "Running each program": a block belongs to the first group
# one of whose texts it holds.
GROUPS = [
    ("lidar-flight", ["--payload-hw-id 0x30100"]),
    ("tools", ["oraw-convert/oraw-convert", "flashtool/flashtool", "chargectl/chargectl", "battctl/battctl",
               "georaster-cli/georaster-cli"]),
    ("sensorbay-camera", ["example/camera-payload"]),
    ("sensorbay-lidar", ["example/lidar-payload"]),
    ("landing-camera", ["cameras/land.json"]),
    ("vorlan-sim", ["vorlan-sim/vorlan-sim"]),
    ("nestbay-sim", ["nestbay-sim/example"]),
    ("fwpush", ["fwpush/fwpush", "fwpush_scene.sh"]),
]
TWICE = {"sensorbay-camera", "sensorbay-lidar"}

# What is typed at an interactive program while its block runs: ("expect",
# text) waits for the text in the block's output after the last one found,
# ("type", text) types it.
INTERACTIONS = [
    ("chargectl/chargectl -i", [("expect", "Battery Status:"), ("type", "\r"), ("expect", "> "),
                                ("type", "gbi\r"), ("expect", "Serial: OR000-test"), ("type", "\x03")]),
    ("battctl/battctl -i", [("expect", "Battery connected"), ("expect", "BATTERY PARAMETERS"), ("type", "\x03")]),
]

# The set-up block's lines left out, and its texts replaced.
SETUP_SKIPPED = ("bash scripts/deps.sh", "cmake -S ", "cmake --build ")
BLOCK_TIMEOUT = 300  # seconds, --block-timeout
MARK = "@@readme-block"


def section(text, title):
    """The text of the "## title" section, up to the next "## " heading."""
    text = "\n" + text
    start = text.find("\n## " + title + "\n")
    if start < 0:
        raise SystemExit("README: no section \"%s\"" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(text):
    """(subsection, code) of each indented block: four spaces or more after a
    blank line, inside a list item too; the common indentation removed."""
    blocks = []
    lines = text.split("\n")
    subsection = ""
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("### "):
            subsection = line[4:].strip()
        if line.startswith("    ") and line.strip() and i > 0 and not lines[i - 1].strip():
            indent = len(line) - len(line.lstrip(" "))
            code = []
            while i < len(lines) and (lines[i].startswith(" " * indent) or not lines[i].strip()):
                code.append(lines[i][indent:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            blocks.append((subsection, "\n".join(code)))
            continue
        i += 1
    return blocks


def group_of(code):
    for name, texts in GROUPS:
        if any(t in code for t in texts):
            return name
    return None


def tour(readme):
    """The set-up block, the input blocks and (group, code) of each program block."""
    blocks = code_blocks(section(open(readme).read(), "Trying the programs by hand"))
    setup = [c for s, c in blocks if s == ""]
    inputs = [c for s, c in blocks if s == "Making inputs"]
    programs = [(group_of(c), c) for s, c in blocks if s == "Running each program"]
    if len(setup) != 1 or not inputs or not programs:
        raise SystemExit("README: the tour has %d set-up blocks, %d input blocks and %d program blocks"
                         % (len(setup), len(inputs), len(programs)))
    return setup[0], inputs, programs


def setup_for(block, source, build, work):
    lines = [l for l in block.split("\n") if not l.startswith(SETUP_SKIPPED)]
    text = "\n".join(lines)
    for old, new in (("$PWD/build/release", build), ("/tmp/try", work)):
        if old not in text:
            raise SystemExit("README: the set-up block has no %s" % old)
        text = text.replace(old, new)
    return "cd %s\n%s" % (quote(source), text)


def quote(path):
    return "'" + path.replace("'", "'\\''") + "'"


class Shell:
    """bash on a pseudo-terminal, reading the script from a file."""

    def __init__(self, script, work):
        self.master, slave = pty.openpty()

        def child_setup():
            os.setsid()
            import fcntl
            import termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = dict(os.environ, TERM="dumb", PS4="+ ")
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", script], stdin=slave, stdout=slave,
                                     stderr=slave, preexec_fn=child_setup, close_fds=True, cwd=work, env=env)
        os.close(slave)
        self.output = bytearray()

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.output.extend(data)
        return bool(data)

    def text(self):
        return self.output.decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_for(self, pattern, start, deadline):
        """The match of `pattern` in the output after `start`, or None."""
        while True:
            m = re.compile(pattern).search(self.text(), start)
            if m:
                return m
            if time.monotonic() > deadline or not self.pump(0.2) and self.proc.poll() is not None:
                return None

    def type(self, text):
        os.write(self.master, text.encode())

    def stop(self):
        """Ends the shell and whatever its blocks left running: every
        process of its session, each job being a process group of its own."""
        for pid in session_members(self.proc.pid):
            # A member may end, and its parent reap it, once listed: held by
            # a pidfd checked to be in the session, it or nobody gets the kill.
            member = own_process.in_session(self.proc.pid, pid)
            if member is None:
                continue
            with member:
                try:
                    member.send(signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.wait()


def session_members(sid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command's name: state, ppid, pgrp, session.
        if int(fields[3]) == sid:
            pids.append(int(entry))
    return pids


def run(args):
    setup, inputs, programs = tour(args.readme)
    unknown = [c.split("\n")[0] for g, c in programs if g is None]
    if unknown:
        raise SystemExit("README: tour blocks of no group (add them to GROUPS): %s" % unknown)
    missing = [g for g in args.groups if g not in dict(GROUPS)]
    if missing:
        raise SystemExit("no such group: %s" % missing)

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    blocks = [("set-up", setup_for(setup, os.path.abspath(args.source), os.path.abspath(args.build), work))]
    blocks += [("input", c) for c in inputs]
    for group, code in programs:
        if group in args.groups:
            blocks += [(group, code)] * (2 if group in TWICE else 1)

    # Job control as in a terminal's shell: a foreground program gets the
    # terminal (and Ctrl-C), each background one a process group of its own.
    # A command that fails within a block fails it, as a user would see an
    # error there, whatever the block's last line shows.
    script = ["set -m"]
    for n, (_, code) in enumerate(blocks):
        script += ['echo "%s %d start"; readme_failed=0' % (MARK, n),
                   'trap \'readme_failed=1; echo "(the tour: \\"$BASH_COMMAND\\" failed)"\' ERR', code,
                   'readme_status=$?; trap - ERR; echo "%s %d status $readme_status $readme_failed"' % (MARK, n)]
    path = os.path.join(work, "tour.sh")
    with open(path, "w") as f:
        f.write("\n".join(script) + "\n")

    shell = Shell(path, work)
    results = []
    at = 0
    try:
        for n, (group, code) in enumerate(blocks):
            began = time.monotonic()
            deadline = began + args.block_timeout
            start = shell.wait_for(r"%s %d start\n" % (MARK, n), at, deadline)
            if start is None:
                results.append((n, group, code, None, 0.0, shell.text()[at:]))
                break
            at = start.end()
            for trigger, steps in INTERACTIONS:
                if trigger not in code:
                    continue
                for kind, text in steps:
                    if kind == "type":
                        shell.type(text)
                        continue
                    m = shell.wait_for(re.escape(text), at, deadline)
                    if m is None:
                        break
                    at = m.end()
            end = shell.wait_for(r"%s %d status (\d+) (\d)\n" % (MARK, n), at, deadline)
            transcript = shell.text()[start.end():end.start() if end else None]
            status = None
            if end:
                # The last line's status, else 1 for a command that failed
                # before it or a ground peer's script that did not pass.
                status = int(end.group(1)) or int(end.group(2)) or int('"passed":false' in transcript)
            results.append((n, group, code, status, time.monotonic() - began, transcript))
            if end is None:
                break
            at = end.end()
    finally:
        shell.stop()

    failed = [r for r in results if r[3] != 0] or ([] if len(results) == len(blocks) else [results[-1]])
    for n, group, code, status, seconds, transcript in results:
        first = code.split("\n")[0][:90]
        print("%-16s %-9s %6.1f s  %s" % (group, "ok" if status == 0 else "FAILED" if status else "TIMED OUT",
                                           seconds, first))
    for n, group, code, status, seconds, transcript in failed:
        print("\n==== block %d (%s) %s\n%s\n---- its output:\n%s" % (
            n, group, "ended with status %s" % status if status is not None else
            "did not end within %d s" % args.block_timeout, code, transcript))
    if len(results) < len(blocks):
        print("\n%d of %d blocks did not run" % (len(blocks) - len(results), len(blocks)))
    return 0 if not failed and len(results) == len(blocks) else 1


def in_namespace(argv):
    """This script again in a private user, network and process namespace
    (its processes end with it), or None where none can be made."""
    base = ["unshare", "--user", "--map-root-user", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    try:
        if subprocess.run(base + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=60).returncode != 0:
            return None
    except (OSError, subprocess.TimeoutExpired):
        return None
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.run(base + ["sh", "-c", inner, sys.executable, os.path.abspath(__file__)] + argv +
                          ["--inside-namespace"]).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--source", default=None, help="the source tree (default: the README's directory)")
    parser.add_argument("--build")
    parser.add_argument("--work")
    parser.add_argument("--list", action="store_true", help="print each tour block's group")
    parser.add_argument("--block-timeout", type=float, default=BLOCK_TIMEOUT)
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    if args.list:
        setup, inputs, programs = tour(args.readme)
        for group, code in [("set-up", setup)] + [("input", c) for c in inputs] + programs:
            print("%-16s %s" % (group, code.split("\n")[0][:100]))
        return 0
    if not args.build or not args.work or not args.groups:
        parser.error("--build, --work and a GROUP are needed")
    args.source = args.source or os.path.dirname(os.path.abspath(args.readme))
    if not args.inside_namespace:
        status = in_namespace(sys.argv[1:])
        if status is not None:
            return status
        print("no private network namespace here: the tour runs on this machine's loopback")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())

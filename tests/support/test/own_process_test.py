#!/usr/bin/env python3
"""Signals from tests reach only the processes meant: a process that ended
and was reaped gets none, nor does a process that is not the child (or
session member) named, which is what a pid handed out again looks like
(own_process.py for the Python tests, own_jobs.sh for the scripts)."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, SUPPORT)

import own_process  # noqa: E402


def state(pid):
    return own_process.stat_fields(pid)[0]


def wait_for(condition, what):
    deadline = time.monotonic() + 30.0
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no %s within 30 s" % what)
        time.sleep(0.01)  # polling: the kernel changes the state on its own


class Grandchild:
    """A sleep started by a shell this test started: a stranger to this
    process, the shell's child."""

    def __init__(self):
        self.shell = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!; wait"], stdout=subprocess.PIPE, text=True)
        self.pid = int(self.shell.stdout.readline())
        wait_for(lambda: own_process.comm(self.pid) == "sleep", "sleep started")

    def close(self):
        os.kill(self.pid, signal.SIGKILL)  # alive: the shell has not reaped it before its wait returns
        self.shell.wait()
        self.shell.stdout.close()


class OwnProcess(unittest.TestCase):
    def test_a_child_is_signalled_until_it_ends_and_never_after(self):
        child = subprocess.Popen(["sleep", "60"])
        held = own_process.child_of(os.getpid(), child.pid, "sleep")
        self.assertIsNotNone(held)
        held.send(signal.SIGSTOP)
        wait_for(lambda: state(child.pid) == "T", "stop")
        held.send(signal.SIGCONT)
        wait_for(lambda: state(child.pid) != "T", "continue")
        self.assertTrue(held.alive())
        child.kill()
        child.wait()
        # Reaped: whatever has its pid now, the pidfd signals nothing.
        self.assertFalse(held.alive())
        with self.assertRaises(ProcessLookupError):
            held.send(signal.SIGTERM)
        held.close()
        self.assertIsNone(own_process.child_of(os.getpid(), child.pid))

    def test_a_process_not_the_one_meant_is_not_held(self):
        stranger = Grandchild()
        try:
            self.assertIsNone(own_process.child_of(os.getpid(), stranger.pid))
            self.assertIsNone(own_process.child_of(stranger.shell.pid, stranger.pid, "vorlan-sim"))
            self.assertIsNone(own_process.in_session(os.getsid(0) + 1, stranger.pid))
            with own_process.child_of(stranger.shell.pid, stranger.pid, "sleep") as held:
                self.assertTrue(held.alive())
            with own_process.in_session(os.getsid(0), stranger.pid) as held:
                self.assertTrue(held.alive())
        finally:
            stranger.close()


class OwnJobs(unittest.TestCase):
    """The scripts' helper, with `kill` replaced by one that notes what it
    is asked to signal."""

    SCRIPT = r"""
set -euo pipefail
source "$1"
kill() { echo "$2" >>"$2.signalled"; builtin kill "$@"; }
sleep 0 & ended=$!
wait "$ended"
sleep 60 & running=$!
sleep 60 & stopped=$!
builtin kill -STOP "$stopped"
( sleep 60 & echo $! >stranger; wait ) & shell=$!
while [ ! -s stranger ]; do sleep 0.01; done
stranger=$(cat stranger)
child_of $$ "$ended" && echo "ended still a child"
child_of $$ "$stranger" && echo "stranger a child"
child_of "$shell" "$stranger" || echo "stranger not the shell's child"
signal_children $$ -TERM "$ended" "$running" "$stopped" "$stranger"
builtin kill -CONT "$stopped"
wait "$running" || echo "running ended $?"
wait "$stopped" || echo "stopped ended $?"
[ -e "$ended.signalled" ] && echo "ended signalled"
[ -e "$stranger.signalled" ] && echo "stranger signalled"
signal_children "$shell" -KILL "$stranger"
wait "$shell" || true
echo done
"""

    def test_only_jobs_still_running_are_signalled(self):
        with tempfile.TemporaryDirectory() as work:
            out = subprocess.run(["bash", "-c", self.SCRIPT, "own_jobs_test", os.path.join(SUPPORT, "own_jobs.sh")],
                                 cwd=work, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), ["running ended 143", "stopped ended 143", "done"], out.stderr)


if __name__ == "__main__":
    unittest.main()

"""Signals to a process a test found in /proc (the child of a program the
test started, a member of a session it started), sent only while that
process is still the one meant.

A pid read from /proc names its process only until the process ends and its
parent reaps it; from then on the kernel may give the same pid to any new
process on the machine, and with a pid_max of 32768 and a busy test suite
that happens within seconds. A signal sent by pid after that reaches another
test's program. A pidfd holds on to one process: opened first, then the
process checked to be the one meant, every signal through it reaches that
process or, once it has ended, none (ProcessLookupError)."""

import os
import signal


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name: state, ppid,
    pgrp, session, ..."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


class OwnProcess:
    """One process held by a pidfd."""

    def __init__(self, pid, fd):
        self.pid = pid
        self._fd = fd

    def send(self, number):
        """Sends signal `number`; ProcessLookupError once the process has
        ended."""
        signal.pidfd_send_signal(self._fd, number)

    def alive(self):
        try:
            self.send(0)
            return True
        except ProcessLookupError:
            return False

    def close(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def hold(pid, meant):
    """The process `pid` held by a pidfd when `meant(stat_fields(pid))` holds
    once the pidfd is open, else None (the process ended, or the pid names
    another process by now)."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        ok = meant(stat_fields(pid))
    except (OSError, ValueError, IndexError):
        ok = False
    if not ok:
        os.close(fd)
        return None
    return OwnProcess(pid, fd)


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def child_of(parent, pid, name=None):
    """The process `pid` held when it is a child of `parent` (and, with
    `name`, runs under that name), else None."""
    def meant(fields):
        return int(fields[1]) == parent and (name is None or comm(pid) == name)
    return hold(pid, meant)


def in_session(sid, pid):
    """The process `pid` held when it is a member of session `sid`."""
    return hold(pid, lambda fields: int(fields[3]) == sid)

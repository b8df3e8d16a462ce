#!/usr/bin/env python3
"""Each program's --help as a user reads it: status 0, what the program is
first, "Usage:" with the name the user types, and what the user needs to run
it by hand (the files it reads, that it runs until stopped or is
interactive, its commands, what an option takes).

    help_texts_test.py BUILD_DIR
"""

import os
import subprocess
import sys

# program: (the help's first words, texts it holds)
EXPECTED = {
    "sensorbay": ("The payload manager", [
        "sensorbay-config.json", "sensorbay-instances.json", "data-directory", "runs until SIGINT, SIGTERM or SIGHUP",
        "-c, --configs-directory", "--payload-registry-directory"]),
    "vorlan-sim": ("The vehicle simulator", [
        "working directory serial.txt (--serial), ornet.txt, params.txt", "misn_<hash>.dat", "--log",
        "runs until SIGINT, SIGTERM or SIGHUP", "-g, --ornet-gate-interface"]),
    "nestbay-sim": ("The docking-station simulator", [
        "working directory", "serial.txt (--serial-config)", "ornet.txt (--ornet-config)", "params.txt",
        "--sequence-dir", "runs until SIGINT, SIGTERM or SIGHUP"]),
    "fwpush": ("The node's update service", ["runs until it is stopped (SIGTERM, SIGINT or SIGHUP)", "-c, --config"]),
    "georaster-cli": ("Georeferences recorded lidar points", [
        "a comma-separated list, or -l again", "a comma-separated list, or -p again", "not downsampled",
        "-g, --grid-resolution"]),
    "oraw-convert": ("Prints a raw image file's metadata", ["-i, --in-file", "-o, --out-file"]),
    "flashtool": ("Flashes a device", ["TYPE://PARAMETERS/ADDR", "--dev-info", "--file-info", "--force"]),
    "chargectl": ("The service shell of one charger, interactive", [
        "Enter switches to command mode", "Ctrl-C ends", "gbi (battery info)", "gbp (battery", "sbp IDX VALUE",
        "sc i|s|f [MAX_CURRENT]", "TYPE://PARAMETERS/ADDR"]),
    "battctl": ("The service shell of one battery monitor, interactive", [
        "Enter switches to command mode", "Ctrl-C ends", "gp (parameters)", "sp IDX VALUE", "scr, scf or scd",
        "ssm on|off", "rwc (reset the watchdog counter)", "TYPE://PARAMETERS/ADDR"]),
}

# Texts no help holds: a class name for the program's, words run together.
NEVER = ["Application", "downsampledMay", "Usage:\n  Sensorbay"]


def flat(text):
    """The help with its line breaks and indentation as single blanks, so
    that a text may be found across the option library's wrapping."""
    return " ".join(text.split())


def main(build):
    failures = []
    for name, (first, texts) in EXPECTED.items():
        program = os.path.join(build, "configs", "posix", name, name)
        run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=120)
        out = run.stdout
        problems = []
        if run.returncode != 0:
            problems.append("exit status %d" % run.returncode)
        if not out.startswith(first):
            problems.append("does not begin with %r" % first)
        if "\nUsage:\n  %s [OPTION...]" % name not in out:
            problems.append("no \"Usage:\" line with %s" % name)
        for text in texts:
            if flat(text) not in flat(out):
                problems.append("no %r" % text)
        for text in NEVER:
            if text in out:
                problems.append("holds %r" % text)
        if problems:
            failures.append("%s --help: %s\n%s%s" % (name, "; ".join(problems), out, run.stderr))
    print("\n\n".join(failures) if failures else "every program's help says what it is and how to run it")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

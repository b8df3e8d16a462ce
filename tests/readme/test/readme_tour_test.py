#!/usr/bin/env python3
"""readme_tour.py on small READMEs of its own: a tour that works passes, and
each way a block fails a user (a command that fails before its last line, a
ground peer's script that did not pass, a block that never ends) fails the
run, names the block and leaves no process of the tour running."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOUR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readme_tour.py")

SETUP = """\
## Trying the programs by hand

    bash scripts/deps.sh
    cmake -S . -B build/release -G Ninja
    cmake --build build/release -j 4
    src=$PWD b=$PWD/build/release p=$PWD/build/release/configs/posix
    mkdir -p /tmp/try && cd /tmp/try

### Making inputs

- A file:

      echo made > input.txt

### Running each program

"""


def readme(blocks):
    """A README whose program blocks are `blocks`, each named by a text of
    the tools group so that it belongs to it."""
    text = SETUP
    for i, block in enumerate(blocks):
        text += "Block %d:\n\n" % i + "\n".join("    " + line for line in block.split("\n")) + "\n\n"
    return text + "## Layout\n"


class ReadmeTourTest(unittest.TestCase):
    def run_tour(self, blocks, timeout=60):
        d = tempfile.mkdtemp(prefix="readme_tour_test_")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "README.md")
        with open(path, "w") as f:
            f.write(readme(blocks))
        os.makedirs(os.path.join(d, "build"))
        run = subprocess.run([sys.executable, TOUR, "--readme", path, "--build", os.path.join(d, "build"), "--work",
                              os.path.join(d, "work"), "--block-timeout", "5", "--inside-namespace", "tools"],
                             capture_output=True, text=True, timeout=timeout)
        return run, d

    def test_a_tour_that_works_passes_in_its_scratch_directory(self):
        run, d = self.run_tour(["cat input.txt  # oraw-convert/oraw-convert\npwd"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"tools +ok ")

    def test_each_failure_fails_the_run_and_names_its_block(self):
        cases = [
            ("a command before the last line", "false  # oraw-convert/oraw-convert\ntrue", '(the tour: "false" failed)'),
            ("the last line", "true  # oraw-convert/oraw-convert\ngrep -q nothing input.txt", "status 1"),
            ("a ground peer's script", "echo '{\"passed\":false}'  # oraw-convert/oraw-convert", "status 1"),
        ]
        for what, block, said in cases:
            with self.subTest(what):
                run, d = self.run_tour([block])
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn("==== block 2 (tools)", run.stdout)
                self.assertIn(said, run.stdout)

    def test_a_block_that_never_ends_is_stopped_with_what_it_started(self):
        marker = "readme-tour-test-%d" % os.getpid()
        block = "sleep 600 & exec -a %s sleep 600  # oraw-convert/oraw-convert" % marker
        run, d = self.run_tour([block, "true  # flashtool/flashtool"])
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("did not end within 5 s", run.stdout)
        self.assertIn("1 of 4 blocks did not run", run.stdout)
        # The shell's jobs, each a process group of its own, are gone.
        time.sleep(0.5)
        left = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout
        self.assertEqual(left, "")

    def test_a_block_of_no_group_is_refused(self):
        run, d = self.run_tour(["echo a block nobody runs"])
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("tour blocks of no group", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The whole-system run's own bookkeeping: a step's time in the table is the
time of its own work, also for a step whose work runs in the background from
the start of the run (the update scene), on a clock the test sets."""

import argparse
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
from contextlib import redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import system_run  # noqa: E402


class FakeClock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


class StepTimes(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        args = argparse.Namespace(build=self.work.name, source=self.work.name, work=self.work.name, short=True,
                                  only=None)
        self.run = system_run.Run(args)
        self.clock = FakeClock(100.0)
        self.run.clock = self.clock

    def tearDown(self):
        self.work.cleanup()

    def test_a_step_that_runs_in_the_foreground_takes_its_own_time(self):
        def work():
            self.clock.now = 103.5
            return "done"

        with redirect_stdout(io.StringIO()) as out:
            self.assertTrue(self.run.step("tools", "a tool", work))
        self.assertEqual(self.run.results["tools"][3], 3.5)
        self.assertIn("-- tools passed (3.5 s)", out.getvalue())

    def test_a_background_step_takes_the_time_its_work_ran(self):
        # Started with the run at 100 s, its work ends at 117 s; the step
        # that collects it runs much later, at 200 s, and takes no time.
        background = self.run.background("update", ["cat"], os.path.join(self.work.name, "update.out"),
                                         stdin=subprocess.PIPE)
        self.clock.now = 117.0
        background.proc.stdin.close()
        background.wait(30)
        self.clock.now = 200.0

        def collect():
            self.assertEqual(background.wait(30), 0)
            return "collected"

        with redirect_stdout(io.StringIO()) as out:
            self.assertTrue(self.run.step("update", "the scene", collect, timed_by=background))
        self.assertEqual(self.run.results["update"][3], 17.0)
        self.assertIn("-- update passed (17.0 s)", out.getvalue())
        self.assertRegex(self.run.table(), r"update .*\| pass \(17 s\)")

    def test_a_background_that_does_not_end_is_timed_until_it_is_killed(self):
        background = self.run.background("update", ["cat"], os.path.join(self.work.name, "update.out"),
                                         stdin=subprocess.PIPE)
        self.clock.now = 250.0

        def give_up():
            background.kill()
            raise system_run.StepFailed("the update scene did not end")

        with redirect_stdout(io.StringIO()):
            self.assertFalse(self.run.step("update", "the scene", give_up, timed_by=background))
        background.proc.stdin.close()
        self.assertEqual(self.run.results["update"][3], 150.0)

    def test_a_kill_after_the_background_ended_signals_nobody(self):
        background = self.run.background("update", ["true"], os.path.join(self.work.name, "update.out"))
        self.assertEqual(background.wait(30), 0)
        # Reaped by its watch: its pid may be another process's by now.
        with mock.patch("os.kill") as kill, mock.patch("os.killpg") as killpg:
            background.kill()
        kill.assert_not_called()
        killpg.assert_not_called()
        self.assertFalse(background._held.alive())


class OnlySteps(unittest.TestCase):
    STEPS = ["flight-camera", "photos", "flight-lidar", "georaster", "station", "chargectl", "battctl", "update",
             "secrets"]

    def test_a_step_is_refused_without_the_step_whose_output_it_takes(self):
        cases = [
            ("georaster", "georaster needs the flight-lidar step before it, whose output it takes: "
                          "--only flight-lidar,georaster"),
            ("photos,station", "photos needs the flight-camera step before it, whose output it takes: "
                               "--only flight-camera,photos,station"),
            ("secrets", "secrets searches what the steps with keys wrote"),
            ("chargectl,secrets", "secrets searches what the steps with keys wrote"),
            ("flight", "no step flight; the steps are flight-camera, photos,"),
            ("", "no step named"),
        ]
        for only, why in cases:
            with self.subTest(only=only):
                self.assertIn(why, system_run.only_refusal(only, self.STEPS))

    def test_steps_with_what_they_need_are_taken(self):
        for only in ["flight-lidar,georaster", "georaster,flight-lidar", "flight-camera,photos", "station,secrets",
                     "chargectl", "battctl,update", " flight-lidar , georaster"]:
            with self.subTest(only=only):
                self.assertIsNone(system_run.only_refusal(only, self.STEPS))

    def test_the_run_says_so_before_it_starts_anything(self):
        with tempfile.TemporaryDirectory() as work:
            proc = subprocess.run([sys.executable, system_run.__file__, "--build", work, "--work", work,
                                   "--only", "georaster"], capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
            self.assertIn("georaster needs the flight-lidar step", proc.stderr)
            self.assertEqual(proc.stdout, "")
            self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main()

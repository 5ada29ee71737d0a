#!/usr/bin/env python3
"""Keeps tools/bench.py from rotting: a tiny run (1,000 recordings, one repetition; the floor
scenario writing for 6 s, 60 MiB above the floor, the watch looking every second) of every
scenario against the real executable must run each scenario with its checks holding; a program
that deletes a recording it must keep must make the checks fail and take the figures' place;
Ctrl-C must leave no installation and no process behind. Timings are never asserted.

The executable comes from TIDEWELL_EXECUTABLE (CTest passes the build's tidewell; alone, the test
takes build/bin/tidewell). Everything is written below temporary folders."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(TOOLS, "bench.py")
TIDEWELL = os.environ.get("TIDEWELL_EXECUTABLE") or os.path.join(os.path.dirname(TOOLS), "build", "bin", "tidewell")
SCALE = 1000
DELETE = 300
FLOOR = ["--floor-seconds", "6", "--floor-headroom", "60", "--floor-watch", "1"]

# The program deletes recordings whenever its drive has less than 1000 MB free: below that the
# scenarios cannot be set up, which says nothing about the benchmark.
MINIMUM_FREE_MB = 1400


def setUpModule():
    if not os.access(TIDEWELL, os.X_OK):
        raise RuntimeError("no executable at %s (set TIDEWELL_EXECUTABLE)" % TIDEWELL)
    volume = os.statvfs(tempfile.gettempdir())
    if volume.f_bfree * volume.f_frsize < MINIMUM_FREE_MB * 1048576:
        raise unittest.SkipTest("less than %d MB free in %s" % (MINIMUM_FREE_MB, tempfile.gettempdir()))


class Folders:
    def __init__(self, test):
        self.temp = tempfile.TemporaryDirectory(prefix="tst_bench-")
        test.addCleanup(self.temp.cleanup)
        self.out = os.path.join(self.temp.name, "out")
        self.work = os.path.join(self.temp.name, "work")
        os.makedirs(self.work)

    def arguments(self, *extra, tidewell=TIDEWELL):
        return [sys.executable, BENCH, "--scale", str(SCALE), "--delete", str(DELETE), "--reps", "1",
                "--tidewell", tidewell, "--out", self.out, "--workdir", self.work] + FLOOR + list(extra)

    def result(self):
        with open(os.path.join(self.out, "latest.json"), encoding="utf-8") as handle:
            return json.load(handle)


def processes_mentioning(text):
    """Processes whose command line or environment holds `text` (the bench's children carry
    the work folder in one or the other)."""
    found = []
    needle = text.encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as handle:
                    if needle in handle.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return [pid for pid in found if pid != os.getpid()]


class TinyRun(unittest.TestCase):
    def test_every_scenario_runs_and_its_checks_hold(self):
        folders = Folders(self)
        run = subprocess.run(folders.arguments(), capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        result = folders.result()
        self.assertTrue(result["checks_held"])
        self.assertEqual((result["config"]["scale"], result["config"]["delete"], result["config"]["reps"]),
                         (SCALE, DELETE, 1))

        ran = {}
        for entry in result["runs"]:
            ran.setdefault(entry["scenario"], []).append(entry)
        # The floor scenario mounts a tmpfs; where that is refused it says so and measures nothing.
        floor_skipped = "floor" in ran
        floor_runs = ["floor"] if floor_skipped else ["floor_baseline", "floor_watch"]
        self.assertEqual(sorted(ran), sorted(["baseline", "delete", "idle", "memory_n", "memory_n5", "stop", "walk"]
                                             + floor_runs))
        for scenario, entries in ran.items():
            self.assertEqual(len(entries), 1, scenario)
            checks = entries[0]["checks"]
            self.assertTrue(checks, scenario)
            self.assertEqual([c["check"] for c in checks if not c["ok"]], [], scenario)
        # What the checks stand on: the whole delete cycle ran (the limit was not needed), the
        # memory run deleted one recording, the stop run was interrupted while deleting.
        self.assertFalse(ran["delete"][0]["partial"])
        self.assertEqual(ran["delete"][0]["rows_deleted"], DELETE)
        self.assertEqual(ran["delete"][0]["restored_files"], DELETE)
        self.assertEqual(ran["memory_n"][0]["rows_deleted_logged"], 1)
        self.assertEqual(ran["walk"][0]["files"], SCALE)
        self.assertIsNotNone(ran["stop"][0]["sigterm_at"])
        if not floor_skipped:
            # The watched run went below the floor and its watch started cycles; the baseline
            # ran none.
            self.assertGreater(ran["floor_watch"][0]["watch_lines"], 0)
            self.assertEqual(ran["floor_watch"][0]["cycles"], ran["floor_watch"][0]["watch_lines"])
            self.assertEqual(ran["floor_baseline"][0]["cycles"], 0)
            self.assertLess(ran["floor_baseline"][0]["lowest_free_bytes"], 1000 * 1048576)

        figures = {row["id"]: row for row in result["figures"]}
        self.assertEqual(sorted(figures), sorted([
            "walk_program", "walk_du", "walk_ratio", "delete_program", "delete_baseline", "delete_ratio",
            "recorder_delete", "recorder_baseline", "memory_n", "memory_n5", "memory_ratio", "idle_cycle",
            "idle_ratio", "stop", "floor_watch", "floor_baseline", "floor_ratio"]))
        for fid, row in figures.items():
            self.assertEqual(row["failed"], [], fid)
            self.assertEqual(len(row["values"]), 1, fid)
            self.assertNotEqual(row["result"], "CHECK FAILED", fid)
        for fid in ("delete_program", "delete_baseline", "delete_ratio", "memory_n", "memory_n5", "memory_ratio",
                    "recorder_delete", "recorder_baseline", "idle_cycle", "stop") + (
                        () if floor_skipped else ("floor_watch", "floor_baseline", "floor_ratio")):
            self.assertIsNotNone(figures[fid]["values"][0], fid)

        for row in result["figures"]:
            self.assertIn(row["label"], run.stdout)
        for heading in ("median", "min", "max", "goal", "result", "Machine:", "SQLite", "work folder"):
            self.assertIn(heading, run.stdout)
        self.assertIn("rep 1 delete", run.stderr)
        self.assertEqual(os.listdir(folders.work), [], "the temporary installations were left behind")
        files = os.listdir(folders.out)
        self.assertTrue(any(f.startswith("bench-") and f.endswith(".txt") for f in files), files)

    def test_a_delete_run_cut_at_its_limit_is_measured_on_what_it_did(self):
        # Killed a fraction of a second into its deletions: the rate comes from the rows it
        # logged, and its end state must hold as far as it went.
        folders = Folders(self)
        run = subprocess.run(folders.arguments("--scenarios", "delete", "--delete-limit", "0.3"),
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        result = folders.result()
        delete = next(r for r in result["runs"] if r["scenario"] == "delete")
        self.assertTrue(delete["partial"])
        self.assertEqual(delete["ended"], "killed at the time limit")
        self.assertLess(delete["rows_deleted"], DELETE)
        self.assertEqual([c["check"] for c in delete["checks"] if not c["ok"]], [])
        # The files put back afterwards: every one the log reported removed, and no more than the rows gone.
        self.assertGreaterEqual(delete["restored_files"], delete["files_removed_logged"])
        self.assertLessEqual(delete["restored_files"], delete["rows_deleted"])
        figures = {row["id"]: row for row in result["figures"]}
        self.assertTrue(any(n and n.startswith("partial:") for n in figures["delete_program"]["notes"]))
        self.assertIn("partial:", run.stdout)

    def test_a_failed_check_replaces_the_figure(self):
        # A program that loses a recording it must keep: its row goes before every run.
        folders = Folders(self)
        wrapper = os.path.join(folders.temp.name, "tidewell-losing-a-row")
        with open(wrapper, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/sh\n"
                         'db="$(dirname "$TIDEWELL_REGISTRY")/drives/C/Recorder/VideoArchive.db"\n'
                         '"%s" -c "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); '
                         'c.execute(\'DELETE FROM VideoEvents WHERE ID=%d\'); c.commit()" "$db"\n'
                         'exec "%s" "$@"\n' % (sys.executable, SCALE, TIDEWELL))
        os.chmod(wrapper, 0o755)
        run = subprocess.run(folders.arguments("--scenarios", "delete,memory", tidewell=wrapper),
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        result = folders.result()
        self.assertFalse(result["checks_held"])
        figures = {row["id"]: row for row in result["figures"]}
        for fid in ("delete_program", "delete_ratio", "recorder_delete", "memory_n", "memory_ratio"):
            self.assertEqual(figures[fid]["result"], "CHECK FAILED", fid)
            self.assertEqual(figures[fid]["values"], [None], fid)
        self.assertTrue(any("not past their retention" in f for f in figures["delete_program"]["failed"]),
                        figures["delete_program"]["failed"])
        self.assertTrue(any("Events count %d" % (SCALE - 1) in f for f in figures["memory_n"]["failed"]),
                        figures["memory_n"]["failed"])
        # The baseline does its own deleting and still holds.
        self.assertEqual(figures["delete_baseline"]["failed"], [])
        self.assertIn("CHECK FAILED", run.stdout)
        self.assertIn("check failed: rows:", run.stdout)
        kept = [k["log"] for k in result["kept_logs"]]
        self.assertTrue(kept and all(os.path.isfile(k) for k in kept), kept)
        self.assertEqual(os.listdir(folders.work), [])

    def test_interrupt_removes_installations_and_processes(self):
        folders = Folders(self)
        bench = subprocess.Popen(folders.arguments("--scenarios", "delete"), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: bench.poll() is None and bench.kill())
        deadline = time.monotonic() + 120
        for line in bench.stderr:
            if "rep 1 delete:" in line or time.monotonic() > deadline:
                break
        # The recorder stand-in and tidewell are running now.
        deadline = time.monotonic() + 30
        while len(processes_mentioning(folders.work)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(processes_mentioning(folders.work)), 2)
        bench.send_signal(signal.SIGINT)
        bench.stderr.read()
        bench.stderr.close()
        self.assertEqual(bench.wait(timeout=60), 130)
        self.assertEqual(os.listdir(folders.work), [])
        self.assertEqual(processes_mentioning(folders.work), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

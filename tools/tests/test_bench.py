#!/usr/bin/env python3
"""Keeps tools/bench.py from rotting: a tiny run (1,000 recordings, one repetition) of every
scenario against the real executable, on every schema block (the recorder's indexes or none; the
ID a column or the rowid), with a growth curve of tiny sizes, a soak of seconds and the floor
scenario (writing for 6 s, 60 MiB above the floor, the watch looking every second), must run each
scenario with its checks holding; a program that deletes a recording it must keep must make the
checks fail and take the figures' place; Ctrl-C must leave no installation and no process behind.
Timings are never asserted.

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
CURVE = (300, 600, 1000)
SOAK_SECONDS = 8
SOAK_KEPT = 1000
SOAK_RATE = 20
# The scenarios of the tests but the first on one schema: what they check does not depend on it.
ONE_SCHEMA = ("--indexes", "recorder", "--keys", "plain")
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
                "--tidewell", tidewell, "--out", self.out, "--workdir", self.work,
                "--curve-sizes", ",".join(str(n) for n in CURVE), "--soak-seconds", str(SOAK_SECONDS),
                "--soak-kept", str(SOAK_KEPT), "--soak-rate", str(SOAK_RATE)] + FLOOR + list(extra)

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
            ran.setdefault((entry["block"], entry["scenario"]), []).append(entry)
        schemas = ["recorder-plain", "none-plain", "recorder-rowid", "none-rowid"]
        curve = ["curve-%d" % n for n in CURVE]
        self.assertEqual([b["key"] for b in result["config"]["blocks"]], schemas + curve)
        # The floor scenario mounts a tmpfs; where that is refused it says so and measures nothing.
        floor_skipped = (None, "floor") in ran
        floor_runs = ["floor"] if floor_skipped else ["floor_baseline", "floor_watch"]
        expected = {("recorder-plain", s) for s in ("baseline", "delete", "idle", "memory_n", "memory_n5", "stop",
                                                    "walk")}
        expected |= {(b, s) for b in schemas[1:] for s in ("baseline", "delete", "idle", "walk")}
        expected |= {(b, s) for b in curve for s in ("delete", "idle", "memory_n", "walk")}
        expected |= {("soak", "soak")}
        expected |= {(None, s) for s in floor_runs}
        self.assertEqual(set(ran), expected)
        for key, entries in ran.items():
            self.assertEqual(len(entries), 1, key)
            checks = entries[0]["checks"]
            self.assertTrue(checks, key)
            self.assertEqual([c["check"] for c in checks if not c["ok"]], [], key)
        # What the checks stand on: the whole delete cycle ran (the limit was not needed), the
        # memory run deleted one recording, the stop run was interrupted while deleting; every
        # schema deleted the same recordings.
        for block in schemas:
            delete = ran[(block, "delete")][0]
            self.assertFalse(delete["partial"], block)
            self.assertEqual(delete["rows_deleted"], DELETE, block)
            self.assertEqual(delete["restored_files"], DELETE, block)
            self.assertEqual(ran[(block, "walk")][0]["files"], SCALE, block)
        self.assertEqual(ran[("recorder-plain", "memory_n")][0]["rows_deleted_logged"], 1)
        self.assertIsNotNone(ran[("recorder-plain", "stop")][0]["sigterm_at"])
        for size, block in zip(CURVE, curve):
            self.assertEqual(ran[(block, "delete")][0]["rows_deleted"], size // 20, block)
            self.assertEqual(ran[(block, "walk")][0]["files"], size, block)
            self.assertEqual(ran[(block, "memory_n")][0]["recordings"], size, block)
        soak = ran[("soak", "soak")][0]
        self.assertGreater(soak["written"], 0)
        self.assertGreaterEqual(soak["cycles"], SOAK_SECONDS - 1)
        if not floor_skipped:
            # The watched run went below the floor and its watch started cycles; the baseline
            # ran none.
            watched, baseline = ran[(None, "floor_watch")][0], ran[(None, "floor_baseline")][0]
            self.assertGreater(watched["watch_lines"], 0)
            self.assertEqual(watched["cycles"], watched["watch_lines"])
            self.assertEqual(baseline["cycles"], 0)
            self.assertLess(baseline["lowest_free_bytes"], 1000 * 1048576)

        figures = {row["id"]: row for row in result["figures"]}
        primary = ["walk_program", "walk_du", "walk_ratio", "delete_program", "delete_baseline", "delete_ratio",
                   "recorder_delete", "recorder_baseline", "idle_cycle", "idle_ratio"]
        wanted = primary + ["memory_n", "memory_n5", "memory_ratio", "stop"]
        wanted += ["%s/%s" % (b, f) for b in schemas[1:] for f in primary]
        for kind in ("walk", "idle", "delete"):
            wanted += ["curve_%s_%d" % (kind, n) for n in CURVE] + ["curve_%s_ratio" % kind]
        wanted += ["curve_memory_%d" % n for n in CURVE]
        wanted += ["soak_cycles", "soak_written", "soak_worst", "soak_p99", "soak_alone", "soak_memory", "soak_fds"]
        wanted += ["floor_watch", "floor_baseline", "floor_ratio"]
        self.assertEqual(sorted(figures), sorted(wanted))
        for fid, row in figures.items():
            self.assertEqual(row["failed"], [], fid)
            self.assertEqual(len(row["values"]), 1, fid)
            self.assertNotEqual(row["result"], "CHECK FAILED", fid)
            if not (floor_skipped and fid.startswith("floor_")):
                self.assertIsNotNone(row["values"][0], fid)
        self.assertEqual(figures["recorder_delete"]["judged_on"], "worst")
        self.assertEqual(figures["soak_written"]["values"], [soak["written"]])

        for row in result["figures"]:
            self.assertIn(row["label"], run.stdout)
        for heading in ("median", "min", "max", "goal", "result", "Machine:", "SQLite", "work folder",
                        "Growth curve:", "Soak:", "ID INTEGER PRIMARY KEY", "no index of the recorder's"):
            self.assertIn(heading, run.stdout)
        self.assertIn("rep 1 delete", run.stderr)
        self.assertEqual(os.listdir(folders.work), [], "the temporary installations were left behind")
        files = os.listdir(folders.out)
        self.assertTrue(any(f.startswith("bench-") and f.endswith(".txt") for f in files), files)

    def test_a_delete_run_cut_at_its_limit_is_measured_on_what_it_did(self):
        # Killed a fraction of a second into its deletions: the rate comes from the rows it
        # logged, and its end state must hold as far as it went.
        folders = Folders(self)
        run = subprocess.run(folders.arguments("--scenarios", "delete", "--delete-limit", "0.3", *ONE_SCHEMA),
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
        run = subprocess.run(folders.arguments("--scenarios", "delete,memory", *ONE_SCHEMA, tidewell=wrapper),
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
        bench = subprocess.Popen(folders.arguments("--scenarios", "delete", *ONE_SCHEMA), stdout=subprocess.DEVNULL,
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

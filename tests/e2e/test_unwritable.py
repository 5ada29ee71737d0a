#!/usr/bin/env python3
"""The real executable on generated installations where it cannot write everything.

- A day folder closed to the service: the executable runs as the unprivileged user nobody
  (root's access checks ignore permissions) on an installation open to it, except one day
  folder that root owns with mode 555 and that holds expired recordings. Each of those is
  refused with an ERROR line saying why and keeps its row and its file; every other expired
  recording goes with its file and emptied day folder; nothing else is touched.
- A full log disk: the log folder videolog/Tidewell, or only its state folder (the deletion
  journal's), on a small tmpfs filled to the last byte before the service starts, with or
  without a journal left by an earlier run. Cleaning goes on one recording per transaction (one
  write transaction of the archive database per recording deleted), exactly the expired
  recordings go, each with its file, nothing protected or inside its retention is touched, no
  file is left without its row; the journal's ERROR comes once per cycle at most (read from the
  log where it can be written, else from standard error as the systemd journal's stream, against
  the cycles counted in the metrics file).

Needs TIDEWELL_EXECUTABLE, root (mount, setpriv) and the generator beside this tree.
"""

import errno
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import promtext  # noqa: E402
from test_stopandcrash import (CLOSING, EXECUTABLE, STOPPED, Run, files_on_disk,  # noqa: E402
                               generate, journal_entries, log_files, recordings)

CYCLE_END = "deleteFilesAndRecordBdOnSize end"
JOURNAL_ERROR = "The deletion journal "
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def entries(path):
    """The entries of a log file as "LEVEL|text" ("|text" for the ordinary ones), in order."""
    out = []
    with open(path, "rb") as handle:
        for raw in handle.read().decode("utf-8", "replace").splitlines():
            if raw.startswith("(") and raw.count("|") >= 2:
                _head, level, text = raw.split("|", 2)
                out.append(level.strip() + "|" + text.strip())
    return out


def cycles(lines):
    """The entries split into cycles, each ending with its summary line; what follows the last
    summary is left out."""
    out, current = [], []
    for line in lines:
        current.append(line)
        if line.split("|", 1)[1].startswith("Cycle summary: "):
            out.append(current)
            current = []
    return out


def expired_ids(manifest):
    """The generator's expired recordings: the oldest `expired` of each camera."""
    ids = set()
    for camera in manifest["cameras"]:
        ids |= set(range(camera["first_id"], camera["first_id"] + camera["expired"]))
    return ids


def change_counter(database):
    """The file change counter of an SQLite database in rollback-journal mode: one more per
    committed write transaction."""
    with open(database, "rb") as handle:
        header = handle.read(28)
    return int.from_bytes(header[24:28], "big")


def path_texts(manifest):
    """The Windows path text of each recording's file, as the service logs it, by ID."""
    folders = {f["id"]: f["path"] for f in manifest["folders"]}
    on_disk = files_on_disk(manifest)
    db = sqlite3.connect(manifest["database"])
    texts = {}
    for rid, name, path_id in db.execute("SELECT ID, FileName, PathID FROM VideoEvents"):
        day = os.path.basename(os.path.dirname(on_disk[name]))
        texts[rid] = folders[path_id] + day + "\\" + name
    db.close()
    return texts


def fill(folder):
    """Writes zeros into a file in `folder` until its file system has no byte left."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as handle:
        block = bytes(4096)
        while True:
            try:
                handle.write(block)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
        # The last partial page too.
        for size in (2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1):
            try:
                handle.write(bytes(size))
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise


def metrics(path):
    with open(path, encoding="utf-8") as handle:
        return promtext.parse(handle.read())


class RunChecks:
    """What the tests of real runs share (mixed into a TestCase): a run ended at cleanup should
    the test fail before it does, and the end state of the archive."""

    def start(self, run):
        """Ends the run at cleanup should the test fail before it does."""
        def end():
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()
        self.addCleanup(end)
        return run

    def check_recordings(self, manifest, before, files_before, gone):
        """Exactly the recordings `gone` lost their rows, each with its file; every other
        recording kept both; no other file went or came."""
        rows = recordings(manifest)
        on_disk = files_on_disk(manifest)
        self.assertEqual(set(before) - set(rows), set(gone))
        self.assertEqual(set(rows) - set(before), set())
        for rid, (_protected, file_name, _folder) in before.items():
            self.assertEqual(rid in rows, file_name in on_disk, "recording %d" % rid)
        self.assertEqual(set(on_disk), set(files_before) - {before[rid][1] for rid in gone})
        return rows, on_disk

    def check_end_state(self, manifest, before, files_before, gone):
        """check_recordings, and no file is without its row, no emptied day folder is left."""
        rows, on_disk = self.check_recordings(manifest, before, files_before, gone)
        names = {r[1] for r in rows.values()}
        for file_name in on_disk:
            self.assertIn(file_name, names, "file without its row: " + file_name)
        for folder in manifest["folders"]:
            for root, dirs, files in os.walk(folder["local"]):
                if root.rstrip("/") != folder["local"].rstrip("/"):
                    self.assertTrue(files or dirs, "empty day folder left: " + root)


@unittest.skipUnless(EXECUTABLE and os.access(EXECUTABLE, os.X_OK), "TIDEWELL_EXECUTABLE is not set")
class Unwritable(RunChecks, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tidewell-unwritable-")
        self.addCleanup(self.tmp.cleanup)

    def test_day_folder_closed_to_the_service(self):
        probe = subprocess.run(UNPRIVILEGED + ["true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skipTest("this machine refuses to switch to the user nobody: " +
                          probe.stderr.decode(errors="replace").strip())
        os.chmod(self.tmp.name, 0o755)
        out = os.path.join(self.tmp.name, "closed")
        manifest = generate(out, 400, 40, protected="0.1")
        install = manifest["install_dir"]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)
        texts = path_texts(manifest)
        expired = expired_ids(manifest)

        # Everything is the service user's, but the day folder of the first expired recording.
        subprocess.run(["chown", "-R", "nobody:nogroup", out], check=True)
        closed = os.path.dirname(files_before[before[min(expired)][1]])
        os.chown(closed, 0, 0)
        os.chmod(closed, 0o555)
        blocked = {rid for rid in expired if os.path.dirname(files_before[before[rid][1]]) == closed}
        self.assertTrue(blocked)
        self.assertLess(len(blocked), len(expired))

        run = self.start(Run(manifest["registry"]["file"], out, command=UNPRIVILEGED))
        log = run.wait_for(install, lambda m: CYCLE_END in m, 120)
        self.assertIsNotNone(log, "no cycle ended")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(30), 0)

        first = cycles(entries(log))[0]
        errors = [e for e in first if e.startswith("ERROR|")]
        self.assertEqual(errors, [
            "ERROR|The recording %d is not deleted, the service cannot remove its file, its day "
            "folder is not writable by the service (Permission denied): %s" % (rid, texts[rid])
            for rid in sorted(blocked)])
        self.check_end_state(manifest, before, files_before, expired - blocked)
        self.assertEqual(journal_entries(install), [])
        lines = entries(log)
        self.assertEqual(lines[-2], "|" + STOPPED)
        self.assertTrue(lines[-1].startswith("|" + CLOSING), lines[-1])

    def test_log_disk_full(self):
        for name, mounted, journal_before in (
                ("log folder full, no journal yet", "videolog/Tidewell", False),
                ("state folder full, no journal yet", "videolog/Tidewell/state", False),
                ("state folder full, journal of an earlier run", "videolog/Tidewell/state", True)):
            with self.subTest(name):
                self.log_disk_full(name.replace(" ", "_").replace(",", ""), mounted, journal_before)

    def log_disk_full(self, name, mounted, journal_before):
        out = os.path.join(self.tmp.name, name)
        manifest = generate(out, 1200, 400, protected="0.1")
        install = manifest["install_dir"]
        registry = manifest["registry"]["file"]
        database = manifest["database"]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)
        expired = expired_ids(manifest)
        # The metrics go outside the full disk: they count the cycles.
        metrics_file = os.path.join(out, "tidewell.prom")
        with open(manifest["ini"]["file"], "a", encoding="utf-8") as handle:
            handle.write("MetricsFile=%s\n" % metrics_file)

        mount_point = os.path.join(install, mounted)
        os.makedirs(mount_point)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tidewell-test", mount_point],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", mount_point], check=True)

        if journal_before:
            # An earlier run made the journal: its cycle found no database, so deleted nothing.
            away = database + ".away"
            os.rename(database, away)
            run = self.start(Run(registry, out))
            log = run.wait_for(install, lambda m: any(t.startswith("Cycle summary: ") for t in m),
                               60)
            self.assertIsNotNone(log)
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.process.wait(30), 0)
            os.rename(away, database)
            self.assertEqual(journal_entries(install), [])
            os.remove(metrics_file)
        fill(mount_point)
        self.assertEqual(shutil.disk_usage(mount_point).free, 0)
        self.assertEqual(os.path.exists(os.path.join(install, "videolog/Tidewell/state/journal.db")),
                         journal_before)

        # Standard error as the journal's stream: errors reach it when the log cannot take them.
        stderr_file = os.path.join(out, "stderr.txt")
        transactions_before = change_counter(database)
        with open(stderr_file, "wb") as stderr:
            status = os.fstat(stderr.fileno())
            run = self.start(Run(registry, out, stderr=stderr,
                                 env={"JOURNAL_STREAM": "%d:%d" % (status.st_dev, status.st_ino)}))
            # Two cycles at least: the first deletes, the second has nothing to delete.
            deadline = time.monotonic() + 180
            while time.monotonic() < deadline and run.process.poll() is None:
                if os.path.exists(metrics_file) and \
                        metrics(metrics_file).get("tidewell_cycles_total", 0) >= 2:
                    break
                time.sleep(0.05)
            self.assertGreaterEqual(metrics(metrics_file).get("tidewell_cycles_total", 0), 2)
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.process.wait(30), 0)
        cycles_run = metrics(metrics_file)["tidewell_cycles_total"]

        # One transaction per recording deleted, and exactly the expired ones went.
        self.assertEqual(change_counter(database) - transactions_before, len(expired))
        self.check_end_state(manifest, before, files_before, expired)

        with open(stderr_file, encoding="utf-8", errors="replace") as handle:
            reported = [line[3:] for line in handle.read().splitlines() if line.startswith("<3>")]
        journal_errors = [line for line in reported if line.startswith(JOURNAL_ERROR)]
        # A journal that a new file could not become cannot be used; one that exists cannot be
        # written: either way the recordings go one per transaction.
        journal_file = os.path.join(install, "videolog", "Tidewell", "state", "journal.db")
        for line in journal_errors:
            self.assertTrue(line.startswith(JOURNAL_ERROR + journal_file + (
                " cannot be written (" if journal_before else " cannot be used (")), line)
            self.assertTrue(line.endswith(
                "), recordings are deleted one per transaction this cycle"), line)
        self.assertGreaterEqual(len(journal_errors), 1, reported)
        self.assertLessEqual(len(journal_errors), cycles_run, journal_errors)
        log = [f for f in log_files(install) if str(run.process.pid) in os.path.basename(f)]
        if mounted != "videolog/Tidewell":
            # The log could be written: one journal ERROR in the cycle that deleted, none in a
            # cycle with nothing to delete.
            self.assertEqual(len(log), 1)
            per_cycle = [[e for e in c if e.startswith("ERROR|" + JOURNAL_ERROR)]
                         for c in cycles(entries(log[0]))]
            self.assertGreaterEqual(len(per_cycle), 2)
            self.assertEqual([len(c) for c in per_cycle], [1] + [0] * (len(per_cycle) - 1))
            self.assertEqual(["ERROR|" + e for e in journal_errors], per_cycle[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)

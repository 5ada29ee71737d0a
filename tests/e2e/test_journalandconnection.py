#!/usr/bin/env python3
"""The deletion journal and the archive database connection of the real executable: checked,
never taken on trust, and a stop that does not wait for a lock. A table of cases, each on a
generated installation (and, where a case needs one, a second installation beside it):

- a journal.db that is not this installation's (emptied to zero bytes, one of another
  installation, one of the release before the journal carried its marker): set aside with one
  ERROR that says pending deletions may have been lost and names tidewellctl audit, none of its
  entries replayed, nothing outside this installation's archive removed, the other
  installation's files intact, the cycle cleans as usual;
- a journal of this installation whose entries point outside every archive folder: an ERROR
  naming each, the files stay, the entries go;
- SIGTERM while the recorder holds the write lock, and while a writer's pending lock blocks
  every read: the run ends within a second, exit code 0, the log closed, rows and files intact;
- journal.db removed between cycles: the next deleting cycle writes a journal again and deletes
  in batches;
- the database renamed away and a copy put in its place between cycles: the next cycle cleans
  the new one; the database removed: a cycle that cannot clean, then cleaned once it is back.

Needs TIDEWELL_EXECUTABLE, TIDEWELL_CTL and the generator beside this tree.
"""

import glob
import json
import os
import re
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

from test_stopandcrash import (CLOSING, EXECUTABLE, STOPPED, Run, files_on_disk,  # noqa: E402
                               generate, journal_entries, messages, recordings)
from test_unwritable import RunChecks, change_counter, entries, expired_ids  # noqa: E402

CTL = os.environ.get("TIDEWELL_CTL", "")
# tidewellctl's JSON is checked against the schema the package installs.
CTL_JSON = os.path.join(HERE, "ctljson.py")
SCHEMA = os.path.join(HERE, "..", "..", "packaging", "tidewellctl.schema.json")
SUMMARY = "Cycle summary: "
# The journal's format: its marker in the file header, its installation in a table.
APPLICATION_ID = 0x5457444A
FORMAT = 2
ENTRIES_TABLE = ("CREATE TABLE Entries (ID INTEGER PRIMARY KEY, File TEXT NOT NULL, "
                 "DayFolder TEXT NOT NULL, PathText TEXT NOT NULL, "
                 "Pending INTEGER NOT NULL DEFAULT 0)")
SET_ASIDE = re.compile(r"^ERROR\|The deletion journal (?P<file>\S+) cannot be used \((?P<why>.*)\), "
                       r"it is set aside as (?P<aside>\S+) and a new one is started; pending "
                       r"deletions it held may have been lost, `tidewellctl audit` finds their "
                       r"files$")
# How long a stop may take, from the signal to the end of the process: a stop that waited for
# the lock would wait out the rest of the 5-s busy timeout (4 s here). The bound leaves a loaded
# machine and a sanitizer build's leak check at exit their time; the stop itself takes well
# under a second (make bench measures it).
STOP_LIMIT = 3.0


def state_folder(install):
    return os.path.join(install, "videolog", "Tidewell", "state")


def machine_id():
    try:
        with open("/etc/machine-id", encoding="ascii") as handle:
            return handle.readline().strip()
    except OSError:
        return ""


def write_journal(path, rows, database=None, marked=True):
    """A journal file: `rows` as (ID, File, DayFolder, PathText), with the marker and the
    installation of `database` (its local path) when `marked`, as an earlier release wrote it
    (the table alone) otherwise."""
    db = sqlite3.connect(path)
    db.execute(ENTRIES_TABLE)
    if marked:
        db.execute("PRAGMA application_id=%d" % APPLICATION_ID)
        db.execute("PRAGMA user_version=%d" % FORMAT)
        db.execute("CREATE TABLE Installation (Database TEXT NOT NULL, Machine TEXT NOT NULL)")
        db.execute("INSERT INTO Installation VALUES (?, ?)", (database, machine_id()))
    db.executemany("INSERT INTO Entries (ID, File, DayFolder, PathText) VALUES (?, ?, ?, ?)",
                   rows)
    db.commit()
    db.close()


def journal_rows(manifest, ids, id_offset=0):
    """Journal entries for the recordings `ids` of an installation, as the service writes them
    (its file, its day folder by real path, its Windows path text)."""
    folders = {f["id"]: f for f in manifest["folders"]}
    on_disk = files_on_disk(manifest)
    db = sqlite3.connect(manifest["database"])
    rows = []
    for rid in sorted(ids):
        name, path_id = db.execute("SELECT FileName, PathID FROM VideoEvents WHERE ID=?",
                                   (rid,)).fetchone()
        file = os.path.realpath(on_disk[name])
        day = os.path.dirname(file)
        rows.append((rid + id_offset, file, day,
                     folders[path_id]["path"] + os.path.basename(day) + "\\" + name))
    db.close()
    return rows


def take_rows(database, ids):
    """Removes the rows `ids` from the database and returns them, to be put back later."""
    db = sqlite3.connect(database)
    marks = ",".join("?" * len(ids))
    rows = db.execute("SELECT * FROM VideoEvents WHERE ID IN (%s)" % marks, list(ids)).fetchall()
    db.execute("DELETE FROM VideoEvents WHERE ID IN (%s)" % marks, list(ids))
    db.commit()
    db.close()
    return rows


def put_rows(database, rows):
    db = sqlite3.connect(database)
    db.executemany("INSERT INTO VideoEvents VALUES (%s)" % ",".join("?" * len(rows[0])), rows)
    db.commit()
    db.close()


def state_file(install):
    with open(os.path.join(state_folder(install), "state.json"), encoding="utf-8") as handle:
        return json.load(handle)


def deleted_in(summary):
    """The recordings a summary line says the age policy deleted."""
    return int(re.match(r"Cycle summary: by age (\d+) recordings", summary).group(1))


class Holder:
    """Another connection to the archive database, in a process of its own, holding a lock:
    "write" holds BEGIN IMMEDIATE (the recorder writing); "pending" holds a read transaction
    while a writer's COMMIT waits for it, which blocks every new read."""

    SCRIPT = r"""
import sqlite3, sys, time
kind, database = sys.argv[1], sys.argv[2]
reader = sqlite3.connect(database, isolation_level=None, timeout=60)
if kind == "write":
    reader.execute("BEGIN IMMEDIATE")
else:
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM VideoEvents").fetchone()
    writer = sqlite3.connect(database, isolation_level=None, timeout=60, check_same_thread=False)
    writer.execute("BEGIN IMMEDIATE")
    writer.execute("UPDATE VideoArchive SET Param=Param")
    import threading
    # The COMMIT waits for the reader, holding the pending lock meanwhile.
    threading.Thread(target=lambda: writer.execute("COMMIT"), daemon=True).start()
    time.sleep(0.3)
print("held", flush=True)
time.sleep(60)
"""

    def __init__(self, kind, database):
        self.process = subprocess.Popen([sys.executable, "-c", self.SCRIPT, kind, database],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "held"

    def release(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@unittest.skipUnless(EXECUTABLE and os.access(EXECUTABLE, os.X_OK), "TIDEWELL_EXECUTABLE is not set")
class JournalAndConnection(RunChecks, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tidewell-journal-")
        self.addCleanup(self.tmp.cleanup)

    def run_on(self, manifest):
        return self.start(Run(manifest["registry"]["file"], self.tmp.name))

    def stop(self, run):
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(30), 0)

    def ctl(self, manifest, *arguments):
        return subprocess.run([CTL] + list(arguments),
                              env=dict(os.environ, TIDEWELL_REGISTRY=manifest["registry"]["file"]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def last_cycle(self, install, summary, timeout=10):
        """The state file's last cycle once it is the cycle whose summary line is `summary`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                cycle = state_file(install).get("last_cycle", {})
            except (OSError, ValueError):
                cycle = {}
            if cycle.get("summary") == summary or time.monotonic() > deadline:
                self.assertEqual(cycle.get("summary"), summary)
                return cycle
            time.sleep(0.02)

    def installation(self, name, recordings_count=400, expired=100, interval=300):
        manifest = generate(os.path.join(self.tmp.name, name), recordings_count, expired,
                            protected="0", interval=interval)
        return manifest

    # --- a journal that is not ours, and entries outside the archive -------------------------

    def test_journal_not_ours(self):
        for case in ("zero bytes", "another installation", "earlier release",
                     "entries outside every archive folder"):
            with self.subTest(case):
                self.journal_not_ours(case)

    def journal_not_ours(self, case):
        name = case.replace(" ", "_")
        manifest = self.installation(name)
        other = self.installation(name + "_other")
        install = manifest["install_dir"]
        expired = expired_ids(manifest)
        journal = os.path.join(state_folder(install), "journal.db")
        os.makedirs(state_folder(install))

        # What the journal names, and what must stay whatever it says.
        kept_files = []
        if case == "zero bytes":
            # It held the deletions of recordings whose rows went; their files stay behind.
            lost = sorted(expired)[:5]
            rows_lost = journal_rows(manifest, lost)
            take_rows(manifest["database"], lost)
            open(journal, "wb").close()
            kept_files = [row[1] for row in rows_lost]
        elif case == "another installation":
            # The other installation's recordings, under IDs this database does not hold: its
            # files, whose rows the other installation still has.
            rows = journal_rows(other, {r for r in recordings(other)}, id_offset=10 ** 6)
            write_journal(journal, rows, database=other["database"])
            kept_files = [row[1] for row in rows]
        elif case == "earlier release":
            # A journal of the release before the marker, naming this installation's files
            # whose rows went: setting it aside deletes nothing.
            lost = sorted(expired)[:5]
            rows = journal_rows(manifest, lost)
            take_rows(manifest["database"], lost)
            write_journal(journal, rows, marked=False)
            kept_files = [row[1] for row in rows]
        else:
            # This installation's own journal, its entries outside its archive: a day folder
            # of no archive folder, and the other installation's archive folder.
            outside = os.path.join(self.tmp.name, name + "_outside", "2026_01_02", "x.mp4")
            os.makedirs(os.path.dirname(outside))
            with open(outside, "wb") as handle:
                handle.write(b"x")
            rows = [(10 ** 6, outside, os.path.dirname(outside), "X:\\2026_01_02\\x.mp4")]
            rows += journal_rows(other, sorted(recordings(other))[:3], id_offset=2 * 10 ** 6)
            write_journal(journal, rows, database=manifest["database"])
            kept_files = [row[1] for row in rows]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)
        other_before = files_on_disk(other)
        with open(journal, "rb") as handle:
            content = handle.read()
        if CTL and case != "entries outside every archive folder":
            # tidewellctl reads the journal as the service does: not this installation's.
            status = self.ctl(manifest, "status", "--json")
            self.assertEqual(status.returncode, 1, status.stderr)
            valid = subprocess.run([sys.executable, CTL_JSON, SCHEMA], input=status.stdout,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(valid.returncode, 0, valid.stderr)
            report = json.loads(status.stdout)
            self.assertEqual(report["journal"]["state"], "not_ours")
            self.assertEqual(report["journal"]["entries"], 0)
            self.assertIn({"code": "journal_not_ours", "text": report["journal"]["state_text"]},
                          report["problems"])

        run = self.run_on(manifest)
        log = run.wait_for(install, lambda m: any(t.startswith(SUMMARY) for t in m), 60)
        self.assertIsNotNone(log)
        self.stop(run)

        lines = entries(log)
        errors = [line for line in lines if line.startswith("ERROR|")]
        aside = glob.glob(journal + ".broken-*")
        if case == "entries outside every archive folder":
            self.assertEqual(aside, [])
            self.assertEqual(errors, [
                "ERROR|Journal: the entry of the recording %d names a file outside every "
                "archive folder of this installation, it is dropped and nothing is touched: "
                "%s, %s" % (row[0], row[3], row[1]) for row in rows])
        else:
            self.assertEqual(len(errors), 1, errors)
            match = SET_ASIDE.match(errors[0])
            self.assertIsNotNone(match, errors[0])
            self.assertEqual(match.group("file"), journal)
            self.assertEqual(aside, [match.group("aside")])
            why = {"zero bytes": "it is empty, 0 bytes",
                   "another installation": "it belongs to another installation: its database "
                                           "is %s, this installation's is %s; it holds %d "
                                           "recordings"
                                           % (other["database"], manifest["database"],
                                              len(kept_files)),
                   "earlier release": "it carries no marker of a Tidewell deletion journal: a "
                                      "file of another program, or a journal of an earlier "
                                      "release; it holds %d recordings" % len(kept_files)}[case]
            self.assertEqual(match.group("why"), why)
            # Set aside as it was; none of its entries was replayed.
            with open(aside[0], "rb") as handle:
                self.assertEqual(handle.read(), content)
            self.assertFalse(any(t.startswith("Journal: ") for t in messages(log)))
        for file in kept_files:
            self.assertTrue(os.path.exists(file), file)
        self.assertEqual(files_on_disk(other), other_before)
        # The cycle cleaned as it always does, and its journal is this installation's, empty.
        self.check_recordings(manifest, before, files_before, expired & set(before))
        self.assertEqual(journal_entries(install), [])
        db = sqlite3.connect(journal)
        self.assertEqual(db.execute("PRAGMA application_id").fetchone()[0], APPLICATION_ID)
        self.assertEqual(db.execute("SELECT Database FROM Installation").fetchall(),
                         [(manifest["database"],)])
        db.close()
        if case == "zero bytes" and CTL:
            # The files whose deletions the journal lost are where the ERROR says to look.
            audit = self.ctl(manifest, "audit", "--older-than", "0", "--json")
            self.assertEqual(audit.returncode, 1, audit.stderr)
            for file in kept_files:
                self.assertIn(os.path.basename(file), audit.stdout)

    # --- a stop during a held lock ----------------------------------------------------------

    def test_stop_during_a_held_lock(self):
        for kind in ("write", "pending"):
            with self.subTest(kind):
                self.stop_during_a_held_lock(kind)

    def stop_during_a_held_lock(self, kind):
        manifest = self.installation("stop_" + kind, interval=1500)
        install = manifest["install_dir"]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)

        run = self.run_on(manifest)
        started = run.wait_for(install, lambda m: any(t.startswith("CameraLoader loadCameras")
                                                      for t in m), 30)
        self.assertIsNotNone(started)
        holder = Holder(kind, manifest["database"])
        self.addCleanup(holder.release)
        # The recorder's write lock lets the selection read and holds the transaction's BEGIN;
        # a pending lock holds the cycle's first read, the check of the database's tables,
        # which follows the first cycle's opening of the database.
        waiting = ("Events count " if kind == "write"
                   else "Open database: C:\\Recorder\\\\VideoArchive.db")
        log = run.wait_for(install, lambda m: any(t.startswith(waiting) for t in m), 30)
        self.assertIsNotNone(log)
        time.sleep(1.0)
        self.assertIsNone(run.process.poll())
        signalled = time.monotonic()
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(30), 0)
        took = time.monotonic() - signalled
        self.assertLess(took, STOP_LIMIT, "the stop took %.2f s" % took)
        holder.release()

        lines = messages(log)
        self.assertEqual(lines[-2], STOPPED)
        self.assertTrue(lines[-1].startswith(CLOSING), lines[-1])
        self.assertEqual(sum(1 for t in lines if t.startswith(SUMMARY)), 1)
        self.assertFalse(any("stayed locked beyond the busy timeout" in t for t in lines))
        # A wait the stop ended says nothing about the database.
        self.assertFalse(any(t.startswith("The archive database ") for t in lines), lines)
        self.assertFalse(any(t.startswith("File removed, remove from db") for t in lines))
        if kind == "write":
            self.assertTrue(any(re.match(r"The deletion of \d+ recordings was not committed, the "
                                         r"service is stopping; their rows stay for the next "
                                         r"cycle$", t) for t in lines), lines)
        self.check_end_state(manifest, before, files_before, set())
        self.assertEqual(journal_entries(install), [])

    # --- files replaced under the running service -------------------------------------------

    def test_files_replaced_between_cycles(self):
        for case in ("journal removed", "database replaced", "database removed, then back"):
            with self.subTest(case):
                self.files_replaced_between_cycles(case)

    def files_replaced_between_cycles(self, case):
        manifest = self.installation(case.replace(" ", "_").replace(",", ""), expired=200,
                                     interval=2000)
        install = manifest["install_dir"]
        database = manifest["database"]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)
        expired = expired_ids(manifest)
        # Half of the expired recordings are written by the recorder later, once the files
        # were replaced: the first cycle deletes the others.
        later = set(sorted(expired)[::2])
        hidden = take_rows(database, later)

        run = self.run_on(manifest)
        log = run.wait_for(install, lambda m: any(t.startswith(SUMMARY) for t in m), 60)
        self.assertIsNotNone(log)
        journal = os.path.join(state_folder(install), "journal.db")
        self.assertTrue(os.path.exists(journal))
        if case == "journal removed":
            os.remove(journal)
            os.remove(journal + "-journal")
        elif case == "database replaced":
            # What a restore does: the file renamed away, a consistent copy put in its place.
            os.rename(database, database + ".away")
            shutil.copyfile(database + ".away", database)
        else:
            os.rename(database, database + ".away")
            # A cycle that cannot clean, then the file is back.
            log = run.wait_for(install, lambda m: sum(t.startswith(SUMMARY) for t in m) >= 2,
                               60)
            self.assertIsNotNone(log)
            summary = [t for t in messages(log) if t.startswith(SUMMARY)][1]
            self.assertFalse(self.last_cycle(install, summary)["succeeded"])
            os.rename(database + ".away", database)
        cycles_so_far = sum(t.startswith(SUMMARY) for t in messages(log))
        put_rows(database, hidden)
        transactions = change_counter(database)

        # The next cycles delete them all, in batches.
        def deleted_later(lines):
            summaries = [t for t in lines if t.startswith(SUMMARY)][cycles_so_far:]
            return sum(deleted_in(t) for t in summaries) >= len(later)
        log = run.wait_for(install, deleted_later, 60)
        self.assertIsNotNone(log)
        self.stop(run)
        transactions = change_counter(database) - transactions

        lines = entries(log)
        summaries = [t for t in lines if t.startswith("|" + SUMMARY)]
        self.assertEqual(sum(deleted_in(t[1:]) for t in summaries[cycles_so_far:]), len(later))
        self.assertLessEqual(transactions, len(later) // 4,
                             "%d write transactions for %d recordings" % (transactions,
                                                                          len(later)))
        self.assertFalse(any("readonly database" in t for t in lines))
        self.check_end_state(manifest, before, files_before, expired)
        self.assertEqual(journal_entries(install), [])
        path_text = "C:\\Recorder\\\\VideoArchive.db"
        if case == "journal removed":
            self.assertIn("|The deletion journal %s is no longer the file at its path (removed), "
                          "it is opened again; 0 pending entries are carried over" % journal,
                          lines)
            self.assertFalse(any(t.startswith("ERROR|") for t in lines), lines)
        elif case == "database replaced":
            self.assertEqual(lines.count(
                "|The archive database %s is no longer the file at its path (another file was "
                "put in its place), it is opened again" % path_text), 1)
            self.assertFalse(any(t.startswith("ERROR|") for t in lines), lines)
            # The old file, renamed away, was never written again.
            db = sqlite3.connect(database + ".away")
            self.assertEqual(db.execute("SELECT count(*) FROM VideoEvents").fetchone()[0],
                             len(before) - len(expired))
            db.close()
        else:
            self.assertEqual(lines.count(
                "|The archive database %s is no longer at its path (removed or renamed away), "
                "its connection is closed" % path_text), 1)
            self.assertTrue(self.last_cycle(install, summaries[-1][1:])["succeeded"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

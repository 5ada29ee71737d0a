#!/usr/bin/env python3
"""The real executable on generated installations, ended by real signals while it deletes.

- Stop: SIGTERM, SIGINT, SIGTERM twice in a row to a foreground run, and a stop control from
  the service manager to a service run (the test service manager of tests/service_host), once
  the cycle deletes (with a 300 ms interval, so timer ticks queue up behind the long cycle):
  exit code 0, the log ends with "Service is stopped" and the closing entry, the cycle did not
  run to its end, every recording is deleted with its file or kept with it, and the journal is
  empty.
- Crash: kill -9 at seeded random moments of deleting cycles (inside transactions, between a
  commit and its files, during the journal's replay at the next start), then one undisturbed
  cycle: every recording is fully deleted (row, file, emptied day folder) or fully kept,
  nothing protected or inside its retention is touched, no file is left without a row, and the
  journal is empty.

Needs TIDEWELL_EXECUTABLE, TIDEWELL_TEST_SCM_DIR (the folder of the test service manager's
libadvapi32.so) and the generator beside this tree (tools/samplearchive.py).
"""

import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "tools", "samplearchive.py")
EXECUTABLE = os.environ.get("TIDEWELL_EXECUTABLE", "")
TEST_SCM_DIR = os.environ.get("TIDEWELL_TEST_SCM_DIR", "")
CLOSING = "Close log file: "
STOPPED = "Service is stopped"


def generate(out, recordings, expired, protected="0.1", interval=300):
    subprocess.run([sys.executable, GENERATOR, "generate", out, "--quiet", "--cameras", "4",
                    "--uniform", "30", "--recordings", str(recordings), "--expired", str(expired),
                    "--days", "29", "--protected", protected, "--content", "byte",
                    "--share", "1.0", "--interval", str(interval)], check=True)
    with open(os.path.join(out, "manifest.json"), encoding="utf-8") as handle:
        return json.load(handle)


def log_files(install_dir):
    base = os.path.join(install_dir, "videolog", "Tidewell")
    found = []
    for day in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        folder = os.path.join(base, day)
        if os.path.isdir(folder) and day != "state":
            found += [os.path.join(folder, name) for name in os.listdir(folder)
                      if name.endswith(".log")]
    return found


def messages(path):
    """The message texts of a log file, in order (the text after the second '|')."""
    out = []
    with open(path, "rb") as handle:
        for raw in handle.read().decode("utf-8", "replace").splitlines():
            if raw.startswith("(") and raw.count("|") >= 2:
                out.append(raw.split("|", 2)[2].strip())
    return out


def recordings(manifest):
    """Every recording row as (id, protected, local file) with its day folder."""
    db = sqlite3.connect(manifest["database"])
    folders = {f["id"]: f["local"] for f in manifest["folders"]}
    rows = {}
    for rid, start, name, path_id, prot in db.execute(
            "SELECT ID, StartTime, FileName, PathID, ProtectedRec FROM VideoEvents"):
        rows[rid] = (prot is not None, name, folders[path_id])
    db.close()
    return rows


def files_on_disk(manifest):
    found = {}
    for folder in manifest["folders"]:
        for root, _dirs, names in os.walk(folder["local"]):
            for name in names:
                found[name] = os.path.join(root, name)
    return found


def journal_entries(install_dir):
    path = os.path.join(install_dir, "videolog", "Tidewell", "state", "journal.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path)
    try:
        return [row[0] for row in db.execute("SELECT File FROM Entries")]
    finally:
        db.close()


class Run:
    """The executable as a foreground run (-e), or with `arguments` and `env` of its own."""

    def __init__(self, registry, workdir, arguments=("-e",), env=None, command=(),
                 stderr=subprocess.DEVNULL):
        full = dict(os.environ, TIDEWELL_REGISTRY=registry, LD_LIBRARY_PATH="")
        for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"):
            full.pop(name, None)
        full.update(env or {})
        self.process = subprocess.Popen(list(command) + [EXECUTABLE] + list(arguments),
                                        cwd=workdir, env=full, stdout=subprocess.DEVNULL,
                                        stderr=stderr)

    def wait_for(self, install_dir, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for path in log_files(install_dir):
                if str(self.process.pid) in os.path.basename(path) and predicate(messages(path)):
                    return path
            if self.process.poll() is not None:
                return None
            time.sleep(0.002)
        return None


def send_control(socket_path, code, timeout=30):
    """Hands the control `code` to the test service manager of a service run."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
        while True:
            try:
                sender.sendto(str(code).encode(), socket_path)
                return
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)


def collapsed(values):
    """The values without their immediate repetitions."""
    out = []
    for value in values:
        if not out or out[-1] != value:
            out.append(value)
    return out


# The service manager's codes (winsvc.h).
CONTROL_STOP = 1
SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING = 1, 2, 3, 4


@unittest.skipUnless(EXECUTABLE and os.access(EXECUTABLE, os.X_OK), "TIDEWELL_EXECUTABLE is not set")
class StopAndCrash(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tidewell-stop-")
        self.addCleanup(self.tmp.cleanup)

    def test_stop_mid_cycle(self):
        for name, how in (("SIGTERM", [signal.SIGTERM]), ("SIGINT", [signal.SIGINT]),
                          ("SIGTERM twice", [signal.SIGTERM, signal.SIGTERM]),
                          ("service manager stop", CONTROL_STOP)):
            with self.subTest(name):
                out = os.path.join(self.tmp.name, name.replace(" ", "_"))
                manifest = generate(out, 12000, 8000, protected="0")
                install = manifest["install_dir"]
                before = recordings(manifest)
                by_service_manager = how == CONTROL_STOP
                if by_service_manager and not os.path.isfile(
                        os.path.join(TEST_SCM_DIR, "libadvapi32.so")):
                    self.skipTest("TIDEWELL_TEST_SCM_DIR does not name the test service "
                                  "manager's folder")
                if by_service_manager:
                    # Started without a switch, as the service manager starts the service.
                    control = os.path.join(out, "scm.sock")
                    scm_state = os.path.join(out, "scm-state.json")
                    run = Run(manifest["registry"]["file"], self.tmp.name, arguments=(),
                              env={"LD_LIBRARY_PATH": TEST_SCM_DIR,
                                   "TIDEWELL_TEST_SCM_CONTROL": control,
                                   "TIDEWELL_TEST_SCM_STATE": scm_state})
                else:
                    run = Run(manifest["registry"]["file"], self.tmp.name)
                log = run.wait_for(install, lambda m: any(t.startswith("File removed, remove from db")
                                                          for t in m), 60)
                self.assertIsNotNone(log)
                if by_service_manager:
                    send_control(control, CONTROL_STOP)
                else:
                    for sig in how:
                        run.process.send_signal(sig)
                self.assertEqual(run.process.wait(40), 0)
                if by_service_manager:
                    with open(scm_state, encoding="utf-8") as handle:
                        seen = json.load(handle)["run"]
                    # The stop was taken, and the service went through stop pending to stopped
                    # with exit code 0.
                    self.assertEqual(seen["controls"], [[CONTROL_STOP, 0]])
                    self.assertEqual(collapsed([s[0] for s in seen["statuses"]]),
                                     [SERVICE_START_PENDING, SERVICE_RUNNING,
                                      SERVICE_STOP_PENDING, SERVICE_STOPPED])
                    self.assertEqual(seen["statuses"][-1], [SERVICE_STOPPED, 0])
                lines = messages(log)
                self.assertEqual(lines[-2], STOPPED)
                self.assertTrue(lines[-1].startswith(CLOSING), lines[-1])
                self.assertEqual(lines.count(STOPPED), 1)
                # The stop came between two transactions: the cycle did not run to its end, no
                # other cycle began, and each deleted row's file was handled.
                self.assertFalse(any(t == "deleteFilesAndRecordBdOnSize begin" for t in lines))
                self.assertEqual(lines.count("deleteFilesAndRecordBdOnInterval begin"), 1)
                removed = [t for t in lines if t.startswith("File removed, remove from db")]
                handled = [t for t in lines if t.startswith("File to delete ")]
                self.assertLess(len(removed), 8000)
                self.assertEqual(len(removed), len(handled))
                # A clean stop leaves the journal file alone, without its rollback journal.
                state = os.path.join(install, "videolog", "Tidewell", "state")
                self.assertTrue(os.path.exists(os.path.join(state, "journal.db")))
                self.assertFalse(os.path.exists(os.path.join(state, "journal.db-journal")))
                self.assertEqual(journal_entries(install), [])
                # Each recording went whole (row and file) or stayed whole.
                rows = recordings(manifest)
                on_disk = files_on_disk(manifest)
                self.assertEqual(len(before) - len(rows), len(removed))
                for rid, (_protected, file_name, _folder) in before.items():
                    self.assertEqual(rid in rows, file_name in on_disk, "recording %d" % rid)

    def test_kill_at_random_points(self):
        rng = random.Random(1307)
        points = 0
        replay_killed = False
        installations = 0
        # A few dozen kill points, over as many installations as the machine's pace needs.
        while points < 24 and installations < 6:
            installations += 1
            done, replayed = self.crash_series(rng, "crash-%d" % installations, replay_killed)
            points += done
            replay_killed = replay_killed or replayed
        self.assertGreaterEqual(points, 24)
        self.assertTrue(replay_killed, "no kill fell into the journal's replay")

    def crash_series(self, rng, name, replay_killed):
        """Kills runs on one installation until a cycle completes, then checks one clean cycle."""
        out = os.path.join(self.tmp.name, name)
        manifest = generate(out, 6000, 4000)
        install = manifest["install_dir"]
        registry = manifest["registry"]["file"]
        before = recordings(manifest)
        files_before = files_on_disk(manifest)
        points = 0
        while points < 30:
            run = Run(registry, self.tmp.name)
            journal_waiting = bool(journal_entries(install))
            if journal_waiting and not replay_killed:
                # A crash in the middle of finishing the journal.
                log = run.wait_for(install, lambda m: any(t.startswith("Journal: ") for t in m), 30)
                replay_killed = log is not None
            else:
                log = run.wait_for(install, lambda m: any(
                    t.startswith("File removed, remove from db") or
                    t == "deleteFilesAndRecordBdOnSize end" for t in m), 30)
                time.sleep(rng.uniform(0, 0.1))
            run.process.kill()
            run.process.wait()
            points += 1
            rows = recordings(manifest)
            names = {r[1] for r in rows.values()}
            on_disk = files_on_disk(manifest)
            pending = {os.path.basename(f) for f in journal_entries(install)}
            for file_name, path in on_disk.items():
                # A file whose row went is one the journal still holds.
                self.assertTrue(file_name in names or file_name in pending,
                                "orphan %s at point %d" % (path, points))
            for rid, (protected, file_name, _folder) in before.items():
                if protected:
                    self.assertIn(rid, rows)
                    self.assertIn(file_name, on_disk)
            if log is not None and "deleteFilesAndRecordBdOnSize end" in messages(log):
                break

        # One undisturbed cycle finishes everything.
        run = Run(registry, self.tmp.name)
        log = run.wait_for(install, lambda m: "deleteFilesAndRecordBdOnSize end" in m, 120)
        self.assertIsNotNone(log)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(10), 0)
        rows = recordings(manifest)
        names = {r[1] for r in rows.values()}
        on_disk = files_on_disk(manifest)
        self.assertEqual(journal_entries(install), [])
        self.assertEqual(len(set(before) - set(rows)), manifest["totals"]["expired"])
        for rid, (protected, file_name, _folder) in before.items():
            if rid in rows:
                self.assertIn(file_name, on_disk, "kept recording %d lost its file" % rid)
            else:
                self.assertFalse(protected)
                self.assertNotIn(file_name, on_disk, "deleted recording %d kept its file" % rid)
        for file_name in on_disk:
            self.assertIn(file_name, names, "orphan " + file_name)
        # Emptied day folders went.
        for folder in manifest["folders"]:
            for root, dirs, files in os.walk(folder["local"]):
                if root.rstrip("/") != folder["local"].rstrip("/"):
                    self.assertTrue(files or dirs, "empty day folder left: " + root)
        self.assertTrue(set(files_before) >= set(on_disk))
        return points, replay_killed

if __name__ == "__main__":
    unittest.main(verbosity=2)

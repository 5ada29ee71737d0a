#!/usr/bin/env python3
"""The free-space watch and the retention a camera keeps, on the real executable and real tmpfs
volumes (skipped, saying so, where mounting is refused).

- A recorder stand-in (tools/floorwriter.py) fills the archive drive at 40 MiB/s for 30 s while
  the cycle timer waits ten minutes: the watch keeps the lowest free space above the floor less
  6 s of writing, the disk never fills, every cycle is one the watch announced, and every row
  left names a file that is there, every removed file's row is gone.
- With the watch off (FreeSpaceWatchSeconds=0) nothing runs before the timer, as before there
  was a watch; a drive that stays above the floor never starts a cycle; after an early cycle
  the timer's tick comes when it was due.
- A drive the cycle cannot lift (every recording protected, a disk that did not mount) starts
  one cycle, then none until its free space has been at the floor again.
- The line "Camera X keeps D of R days: the disk share deletes inside its retention" and the
  per-camera metrics when the disk share cuts into a camera's retention; no line when it takes
  only recordings of a camera without a retention, or nothing.

These are outcomes, not timings: each bound is the product's own (the floor, the writer's
measured rate), and waits are for log lines with generous limits.

Needs TIDEWELL_EXECUTABLE, TIDEWELL_CTL and the tools beside this tree (samplearchive.py,
floorwriter.py).
"""

import datetime
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
GENERATOR = os.path.join(TOOLS, "samplearchive.py")
WRITER = os.path.join(TOOLS, "floorwriter.py")
EXECUTABLE = os.environ.get("TIDEWELL_EXECUTABLE", "")
CTL = os.environ.get("TIDEWELL_CTL", "")
sys.path.insert(0, HERE)
import promtext  # noqa: E402 - the tests' reader of the metrics file, beside this one

MIB = 1048576
FLOOR = 1000 * MIB
FILE = 5 * MIB
OLE_EPOCH = datetime.datetime(1899, 12, 30)
TEN_MINUTES = 600000

SUMMARY = re.compile(r"^Cycle summary: ")
CYCLE_BEGIN = "deleteFilesAndRecordBdOnInterval begin"
WATCH_LINE = re.compile(r"^Disk D: has (\d+\.\d) megabytes free, below the floor of 1000 megabytes: "
                        r"a cleaning cycle starts now$")
HOLD_LINE = re.compile(r"^Disk D: is still below the floor after the cycle \(\d+\.\d megabytes free\) "
                       r"and the cycle could not lift it: the free-space watch starts no cycle for "
                       r"it until its free space has been at the floor again$")
UNREACHABLE = re.compile(r"^Disk D: cannot be brought within its limit: ")
ABSENT = re.compile(r"^Drive D: \(.*\) looks absent, nothing of it is deleted this cycle: ")


def ole_now():
    delta = datetime.datetime.now() - OLE_EPOCH
    return (delta.days * 86400 + delta.seconds + delta.microseconds / 1e6) / 86400


def entries(path):
    """(time of day in seconds, level, text) of every entry of a log file."""
    out = []
    with open(path, "rb") as handle:
        for raw in handle.read().decode("utf-8", "replace").splitlines():
            match = re.match(r"^\((\d\d):(\d\d):(\d\d):(\d{3})\) .{6}\|(.{5})\| (.*)$", raw)
            if match:
                h, m, s, ms = (int(x) for x in match.groups()[:4])
                out.append((h * 3600 + m * 60 + s + ms / 1000.0, match.group(5).strip(), match.group(6)))
    return out


def texts(path):
    return [text for _at, _level, text in entries(path)]


class Volume:
    """A tmpfs of `mib` MiB mounted below `parent`; the test is skipped where that is refused."""

    def __init__(self, parent, mib):
        self.path = os.path.join(parent, "volume")
        os.makedirs(self.path)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tidewell-test", self.path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise unittest.SkipTest("mounting a tmpfs was refused: " + done.stderr.strip())

    def free(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def fill_to(self, free_bytes):
        """Writes a file beside the archive so that `free_bytes` remain free."""
        filler = os.path.join(self.path, "filler-%d" % len(os.listdir(self.path)))
        with open(filler, "wb") as handle:
            left = self.free() - free_bytes
            while left > 0:
                handle.write(b"\0" * min(left, MIB))
                left -= MIB
        return filler

    def unmount(self):
        subprocess.run(["umount", self.path], check=False)


class Installation:
    """A generated installation whose drive D: is `volume`, with the ini lines `ini` added."""

    def __init__(self, root, volume, cameras, recordings, days=20, protected="0", interval=TEN_MINUTES,
                 ini=(), drive=None):
        self.root = root
        out = os.path.join(root, "sample")
        drive = drive or volume.path
        arguments = [sys.executable, GENERATOR, "generate", out, "--quiet", "--drive", "D=" + drive,
                     "--recordings", str(recordings), "--days", str(days), "--file-size", str(FILE),
                     "--size-spread", "0", "--content", "full", "--protected", protected,
                     "--share", "1.0", "--interval", str(interval)]
        for spec in cameras:
            arguments += ["--camera", spec]
        subprocess.run(arguments, check=True)
        with open(os.path.join(out, "manifest.json"), encoding="utf-8") as handle:
            self.manifest = json.load(handle)
        self.registry = self.manifest["registry"]["file"]
        self.install_dir = self.manifest["install_dir"]
        self.database = self.manifest["database"]
        with open(self.manifest["ini"]["file"], "a", encoding="utf-8") as handle:
            for line in ini:
                handle.write(line + "\n")

    def camera(self, name):
        return next(c for c in self.manifest["cameras"] if c["name"] == name)

    def rows(self):
        db = sqlite3.connect(self.database)
        try:
            return db.execute("SELECT ID, StartTime, FileName, GIndex, PathID, ProtectedRec, FileSize "
                              "FROM VideoEvents").fetchall()
        finally:
            db.close()


class Service:
    """`tidewell -e` on an installation, with its log."""

    def __init__(self, inst):
        self.inst = inst
        env = dict(os.environ, TIDEWELL_REGISTRY=inst.registry, LD_LIBRARY_PATH="")
        for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"):
            env.pop(name, None)
        self.process = subprocess.Popen([EXECUTABLE, "-e"], cwd=inst.root, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.log = None

    def find_log(self):
        base = os.path.join(self.inst.install_dir, "videolog", "Tidewell")
        for day in sorted(os.listdir(base), reverse=True) if os.path.isdir(base) else []:
            path = os.path.join(base, day, "%d.log" % self.process.pid)
            if os.path.exists(path):
                return path
        return None

    def wait_for(self, predicate, timeout):
        """Waits until `predicate(texts)` holds; the texts then, or None on a timeout or exit."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.log = self.log or self.find_log()
            if self.log:
                lines = texts(self.log)
                if predicate(lines):
                    return lines
            if self.process.poll() is not None:
                return None
            time.sleep(0.02)
        return None

    def started(self):
        return self.wait_for(lambda lines: any(l.startswith("CameraLoader loadCameras") for l in lines), 60)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=60)
        return texts(self.log or self.find_log())


def write(inst, camera, seconds, rate=40.0):
    """floorwriter.py into `camera`'s folder: what it saw."""
    out = os.path.join(inst.root, "writer-%d.json" % time.monotonic_ns())
    entry = inst.camera(camera)
    subprocess.run([sys.executable, WRITER, inst.database, entry["local_folder"], "--out", out,
                    "--rate", str(rate), "--seconds", str(seconds), "--gindex", str(entry["gindex"]),
                    "--path-id", str(entry["path_id"])], check=True, stdout=subprocess.DEVNULL)
    with open(out, encoding="utf-8") as handle:
        return json.load(handle)


def count(lines, pattern):
    return sum(1 for line in lines if (pattern.match(line) if hasattr(pattern, "match") else line == pattern))


class FreeSpaceWatch(unittest.TestCase):
    def setUp(self):
        if not EXECUTABLE or not CTL:
            self.fail("TIDEWELL_EXECUTABLE or TIDEWELL_CTL is not set")
        self.tmp = tempfile.TemporaryDirectory()
        self.volumes = []
        self.services = []

    def tearDown(self):
        for service in self.services:
            if service.process.poll() is None:
                service.process.kill()
                service.process.wait()
        for volume in self.volumes:
            volume.unmount()
        self.tmp.cleanup()

    def volume(self, mib):
        volume = Volume(os.path.join(self.tmp.name, "v%d" % len(self.volumes)), mib)
        self.volumes.append(volume)
        return volume

    def service(self, inst):
        service = Service(inst)
        self.services.append(service)
        self.assertIsNotNone(service.started(), "the service did not start")
        return service

    def test_writer_at_40_mib_s_keeps_the_floor(self):
        # The measured case: 1600 MiB with 1270 MiB free, 40 MiB/s, the timer 10 minutes away.
        volume = self.volume(1600)
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 66)
        self.assertEqual(volume.free(), 1270 * MIB)
        service = self.service(inst)
        seen = write(inst, "Gate", 30)
        lines = service.stop()

        six_seconds = 6 * seen["actual_rate_bytes_s"]
        self.assertFalse(seen["disk_full"], seen["write_errors"])
        self.assertGreaterEqual(seen["lowest_free_bytes"], FLOOR - six_seconds,
                                "lowest %.1f MiB at %.1f s; the series: %s" % (
                                    seen["lowest_free_bytes"] / MIB, seen["lowest_free_at_s"], seen["series"]))
        # More was written than the drive had free: the floor held because cycles deleted.
        self.assertGreater(seen["written_bytes"], 1270 * MIB - FLOOR + six_seconds)
        # Every cycle was started by the watch, after its one line naming the drive; the timer
        # started none.
        watch = [i for i, line in enumerate(lines) if WATCH_LINE.match(line)]
        begins = [i for i, line in enumerate(lines) if line == CYCLE_BEGIN]
        self.assertGreaterEqual(len(watch), 2, "\n".join(lines))
        self.assertEqual(len(begins), len(watch))
        for line_at, begin_at in zip(watch, begins):
            self.assertLess(line_at, begin_at)
            self.assertTrue(all(not SUMMARY.match(l) for l in lines[line_at:begin_at]))
            self.assertLess(float(WATCH_LINE.match(lines[line_at]).group(1)), 1000.0)
        self.assertEqual(count(lines, SUMMARY), len(watch))
        self.assertEqual([e for e in entries(service.log) if e[1] == "ERROR"], [])
        # What went, went whole: no row left without its file, no removed file's row left.
        folder = inst.camera("Gate")["local_folder"]
        rows = inst.rows()
        for _id, start, name, _g, _p, _prot, _size in rows:
            day = (OLE_EPOCH + datetime.timedelta(days=start)).strftime("%Y_%m_%d")
            self.assertTrue(os.path.exists(os.path.join(folder, day, name)), name)
        removed = sum(1 for l in lines if l.startswith("File to delete "))
        self.assertEqual(removed, count(lines, re.compile(r"^File removed, remove from db ")))
        self.assertEqual(len(rows), 66 + seen["rows"] - removed)
        # tidewellctl tells that the last cycle was the watch's.
        status = subprocess.run([CTL, "status", "--json"], capture_output=True, text=True,
                                env=dict(os.environ, TIDEWELL_REGISTRY=inst.registry), check=False)
        service = json.loads(status.stdout)["service"]
        self.assertEqual(service["last_cycle"]["trigger"], "free_space_watch", status.stdout)
        self.assertEqual(json.loads(status.stdout)["installation"]["watch_seconds"], 5)

    def test_watch_off_waits_for_the_timer(self):
        volume = self.volume(1100)
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 10,
                            ini=["FreeSpaceWatchSeconds=0"])
        service = self.service(inst)
        seen = write(inst, "Gate", 9)
        time.sleep(1)
        lines = service.stop()
        # Below the floor for longer than the default period, with no cycle: the floor waits
        # for the timer.
        below = [at for at, free in seen["series"] if free < FLOOR]
        self.assertTrue(below and seen["elapsed_s"] - below[0] > 6, seen["series"])
        self.assertEqual(count(lines, CYCLE_BEGIN), 0, "\n".join(lines))
        self.assertEqual(count(lines, WATCH_LINE), 0)
        self.assertEqual(lines[-2:-1], ["Service is stopped"])

    def test_drive_above_the_floor_never_starts_a_cycle(self):
        volume = self.volume(1600)
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 66,
                            ini=["FreeSpaceWatchSeconds=1"])
        service = self.service(inst)
        seen = write(inst, "Gate", 6)
        time.sleep(2)
        lines = service.stop()
        # The writer came close to the floor but stayed above it; a look every second saw it.
        self.assertGreater(seen["lowest_free_bytes"], FLOOR)
        self.assertLess(seen["lowest_free_bytes"], FLOOR + 100 * MIB)
        self.assertEqual(count(lines, CYCLE_BEGIN), 0, "\n".join(lines))
        self.assertEqual(count(lines, WATCH_LINE), 0)

    def test_a_drive_the_cycle_cannot_lift_starts_one_cycle(self):
        volume = self.volume(1100)
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 10,
                            protected="1", ini=["FreeSpaceWatchSeconds=1"])
        service = self.service(inst)
        filler = volume.fill_to(900 * MIB)
        lines = service.wait_for(lambda l: count(l, SUMMARY) >= 1, 60)
        self.assertIsNotNone(lines, "no cycle after the drive fell below the floor")
        # Four more looks: the drive is held, no cycle, no line.
        time.sleep(4.5)
        lines = texts(service.log)
        self.assertEqual(count(lines, WATCH_LINE), 1, "\n".join(lines))
        self.assertEqual(count(lines, SUMMARY), 1)
        self.assertEqual(count(lines, UNREACHABLE), 1)
        self.assertEqual(count(lines, HOLD_LINE), 1)
        self.assertGreater(lines.index(next(l for l in lines if HOLD_LINE.match(l))),
                           lines.index(next(l for l in lines if SUMMARY.match(l))))
        # Free again, then below the floor again: one more cycle.
        os.remove(filler)
        time.sleep(2.5)
        self.assertEqual(count(texts(service.log), SUMMARY), 1)
        volume.fill_to(900 * MIB)
        lines = service.wait_for(lambda l: count(l, SUMMARY) >= 2, 30)
        self.assertIsNotNone(lines, "no second cycle once the drive had been above the floor")
        lines = service.stop()
        self.assertEqual(count(lines, WATCH_LINE), 2)
        self.assertEqual(count(lines, SUMMARY), 2)
        self.assertEqual(len(inst.rows()), 10)

    def test_the_timer_keeps_its_schedule_after_an_early_cycle(self):
        interval = 20000
        volume = self.volume(1100)
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 10,
                            interval=interval, ini=["FreeSpaceWatchSeconds=1"])
        service = self.service(inst)
        started = next(at for at, _l, text in entries(service.log) if text.startswith("CameraLoader loadCameras"))
        # Below the floor a third of the way to the timer's tick: the watch's cycle deletes three
        # recordings of 5 MiB and lifts the drive above the floor.
        time.sleep(interval / 3000.0)
        volume.fill_to(988 * MIB)
        lines = service.wait_for(lambda l: count(l, SUMMARY) >= 2, 60)
        self.assertIsNotNone(lines, "no timer's cycle after the early one")
        lines = service.stop()
        self.assertEqual(count(lines, WATCH_LINE), 1, "\n".join(lines))
        begins = [at for at, _l, text in entries(service.log) if text == CYCLE_BEGIN]
        after_start = [(at - started) % 86400 for at in begins]
        # The early cycle came before the tick; the tick came when it was due from the start
        # (about 20 s), not an interval after the early cycle (about 27 s).
        self.assertLess(after_start[0], interval / 1000.0 * 0.9, after_start)
        self.assertGreaterEqual(after_start[1], interval / 1000.0 * 0.9, after_start)
        self.assertLess(after_start[1], interval / 1000.0 + 4, after_start)
        status = subprocess.run([CTL, "status", "--json"], capture_output=True, text=True,
                                env=dict(os.environ, TIDEWELL_REGISTRY=inst.registry), check=False)
        self.assertEqual(json.loads(status.stdout)["service"]["last_cycle"]["trigger"], "timer", status.stdout)

    def test_a_drive_that_looks_absent_starts_one_cycle(self):
        # D: is declared mounted at a folder of the volume where nothing is mounted: the disk did
        # not mount, and the recorder's folders on the bare mount point fill the volume under it.
        volume = self.volume(1100)
        mount_point = os.path.join(volume.path, "archive")
        inst = Installation(self.tmp.name, volume, ["name=Gate,days=30,folder=D:\\Video\\Gate"], 10,
                            ini=["FreeSpaceWatchSeconds=1"], drive=mount_point)
        with open(inst.registry, "a", encoding="utf-8") as handle:
            handle.write("\n[Mounts]\nD=%s\n" % mount_point)
        service = self.service(inst)
        volume.fill_to(900 * MIB)
        lines = service.wait_for(lambda l: count(l, HOLD_LINE) >= 1, 60)
        self.assertIsNotNone(lines, "no cycle, or no hold, after the drive fell below the floor")
        # Four more looks: the drive is held, no cycle.
        time.sleep(4.5)
        lines = service.stop()
        self.assertEqual(count(lines, WATCH_LINE), 1, "\n".join(lines))
        self.assertEqual(count(lines, SUMMARY), 1)
        self.assertEqual(count(lines, ABSENT), 1, "\n".join(lines))
        self.assertEqual(count(lines, HOLD_LINE), 1)
        self.assertEqual(len(inst.rows()), 10)

    def test_retention_line_and_camera_metrics(self):
        cases = {
            # Gate's oldest three recordings go to bring D: back to the floor, all inside its 30
            # days; the name needs escapes in a label.
            "inside the retention": (["name=Gate \"North\",days=30,folder=D:\\Video\\Gate"], 988, 3),
            # Only a camera without a retention loses recordings; the other lives on C:.
            "a camera without retention": (["name=Yard,days=0,folder=D:\\Video\\Yard",
                                            "name=Gate \"North\",days=30,folder=C:\\Video\\Gate"], 988, 0),
            "nothing to delete": (["name=Gate \"North\",days=30,folder=D:\\Video\\Gate"], None, 0),
        }
        for name, (cameras, free_mib, inside) in cases.items():
            with self.subTest(name):
                root = os.path.join(self.tmp.name, name.replace(" ", "-"))
                os.makedirs(root)
                volume = self.volume(1100)
                metrics = os.path.join(root, "tidewell.prom")
                inst = Installation(root, volume, cameras, 10 * len(cameras), interval=1500,
                                    ini=["FreeSpaceWatchSeconds=0", "MetricsFile=" + metrics])
                if free_mib is not None:
                    volume.fill_to(free_mib * MIB)
                before = {row[0]: row for row in inst.rows()}
                service = self.service(inst)
                lines = service.wait_for(lambda l: count(l, SUMMARY) >= 1, 60)
                self.assertIsNotNone(lines)
                at_end = ole_now()
                lines = service.stop()
                after = {row[0]: row for row in inst.rows()}
                deleted = [before[i] for i in before if i not in after]
                self.assertEqual(len(deleted), 3 if free_mib is not None else 0)

                keeps = [l for l in lines if " keeps " in l]
                with open(metrics, encoding="utf-8") as handle:
                    samples = promtext.parse(handle.read())
                gate = inst.camera('Gate "North"')
                labels = '{camera="Gate \\"North\\"",gindex="%d"}' % gate["gindex"]
                if inside:
                    rest = [r for r in after.values() if r[3] == gate["gindex"]]
                    oldest = min(r[1] for r in rest)
                    newest_deleted = max(r[1] for r in deleted)
                    kept = (at_end - max(oldest, newest_deleted)) * 86400
                    self.assertEqual(len(keeps), 1, "\n".join(lines))
                    match = re.match(r'^Camera Gate "North" keeps (\d+\.\d) of 30 days: the disk share '
                                     r'deletes inside its retention$', keeps[0])
                    self.assertIsNotNone(match, keeps[0])
                    self.assertLessEqual(abs(float(match.group(1)) - kept / 86400), 0.1 + 1e-9)
                    self.assertEqual(lines.index(keeps[0]) + 1,
                                     lines.index(next(l for l in lines if SUMMARY.match(l))))
                    self.assertEqual(samples["tidewell_camera_deleted_inside_retention_total" + labels], inside)
                    self.assertLessEqual(abs(samples["tidewell_camera_oldest_recording_age_seconds" + labels]
                                             - (at_end - oldest) * 86400), 30)
                else:
                    self.assertEqual(keeps, [], "\n".join(lines))
                    for key, value in samples.items():
                        if key.startswith("tidewell_camera_deleted_inside_retention_total"):
                            self.assertEqual(value, 0, key)
                mine = [r for r in after.values() if r[3] == gate["gindex"]]
                self.assertEqual(samples["tidewell_camera_recordings" + labels], len(mine))
                self.assertEqual(samples["tidewell_camera_bytes" + labels], sum(r[6] for r in mine))
                self.assertEqual(samples["tidewell_camera_retention_seconds" + labels], 30 * 86400)
                for camera in inst.manifest["cameras"]:
                    if camera["retention_days"] == 0:
                        key = '{camera="%s",gindex="%d"}' % (camera["name"], camera["gindex"])
                        self.assertEqual(samples["tidewell_camera_retention_seconds" + key], 0)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Tidewell's cleaning cycle at archive scale, against baselines measured in the same run.

`make bench` runs this script. It generates recorder installations with tools/samplearchive.py,
runs the real executable (`tidewell -e`) on them in the foreground, reads the program's phases
from its own log lines (millisecond timestamps), measures baselines on identical data (`du -sb`,
deletes in one transaction) with a recorder stand-in (tools/recorderwriter.py) writing the same
database, checks what every scenario measured, and repeats. It prints the configuration, the
machine and a table (figure, median, min, max, goal, result) on stdout, a line per phase on
stderr, and writes every raw figure as JSON. The temporary installations are removed afterwards,
also on failure or Ctrl-C. It depends only on the executable, its log lines, its files and the
database, never on the program's internals. See tools/README.md for what each figure means.

Exit code: 0 when every scenario ran and its checks held (goals met or not), 1 when a check
failed, 2 on a usage or setup error, 130 when interrupted.
"""

import argparse
import copy
import datetime
import glob
import hashlib
import json
import math
import os
import re
import select
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import benchfloor

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
GENERATOR = os.path.join(HERE, "samplearchive.py")
WRITER = os.path.join(HERE, "recorderwriter.py")

SCENARIOS = ("walk", "delete", "recorder", "memory", "idle", "stop", "curve", "soak", "floor")
# Scenarios whose figures are taken from other scenarios' runs.
NEEDS = {"recorder": ("delete",), "idle": ("walk",)}
INDEX_MODES = ("recorder", "none")
KEY_STYLES = ("plain", "rowid")
# What the blocks after the first run: the figures a recorder's schema can change.
SCHEMA_SCENARIOS = ("walk", "idle", "delete", "recorder")
# The growth curve: archive sizes (100 cameras, days scaled with the size), K = N / CURVE_SHARE
# expired (the default run's share), on a schema without the recorder's indexes.
CURVE_SIZES = (300000, 1000000, 3000000)
CURVE_SHARE = 20
CURVE_RATIO_GOAL = 1.15
# The soak: a writer adding recordings that are already past their retention beside a kept
# archive, cycles every second.
SOAK_SECONDS = 180
SOAK_KEPT = 200000
SOAK_RATE = 100
SOAK_MEMORY_GOAL_MB = 2.0
SOAK_ALONE_SECONDS = 20

CAMERAS = 100
RETENTION_DAYS = 30   # at 1,000,000 recordings; the curve scales it with the size
SHARE = 0.8
INTERVAL_MS = 1000
POLL_S = 0.02
STOP_ATTEMPTS = 3  # tries of the stop scenario, whose signal may come after a short cycle
MIB = 1048576.0
JSON_FORMAT = "tidewell-bench/1"

# The program's own log texts (src/app, src/cleaner, src/service_host, src/zv_util).
AGE_BEGIN = "deleteFilesAndRecordBdOnInterval begin"
AGE_END = "deleteFilesAndRecordBdOnInterval end"
SIZE_BEGIN = "deleteFilesAndRecordBdOnSize begin"
SIZE_END = "deleteFilesAndRecordBdOnSize end"
STOPPED = "Service is stopped"
CLOSING = "Close log file: "
ROW_DELETED = "File removed, remove from db "
FILE_DELETED = "File to delete "
FOLDER_DELETED = "Folder has been deleted "
DATE_FROM = "Date from "
WITHIN_SHARE = "Disk cleanup not performed, video archive size is valid"
ENTRY = re.compile(r"^\((\d\d):(\d\d):(\d\d):(\d{3})\) .{6}\|(.{5})\| (.*)$")
EVENTS_COUNT = re.compile(r"^Events count (-?\d+)")
START_DISK = re.compile(r"^Start disk cleaning - (.*)$")
DISK_SIZE = re.compile(r"^Disk (.*) has a size (-?[\d.]+)")
ARCHIVE_SIZE = re.compile(r"^Video Archive size (-?[\d.]+)")
TO_CLEAN = re.compile(r"^Megabytes to cleaning (-?[\d.]+)")

OLE_EPOCH = datetime.datetime(1899, 12, 30)


class SetupError(Exception):
    """The benchmark cannot run here (parameters, missing executable, full disk)."""


class Interrupted(BaseException):
    """SIGTERM or SIGHUP: treated as Ctrl-C."""


# ---------------------------------------------------------------------------------------------
# small helpers


class Progress:
    """A line per phase on stderr, with the time since the start."""

    def __init__(self, quiet=False):
        self.start = time.monotonic()
        self.quiet = quiet

    def elapsed(self):
        return time.monotonic() - self.start

    def __call__(self, text):
        if self.quiet:
            return
        seconds = int(self.elapsed())
        sys.stderr.write("bench [%02d:%02d] %s\n" % (seconds // 60, seconds % 60, text))
        sys.stderr.flush()


CHILDREN = []


def spawn(arguments, **options):
    process = subprocess.Popen(arguments, **options)
    CHILDREN.append(process)
    return process


def end_children():
    for process in CHILDREN:
        if process.poll() is None:
            try:
                process.kill()
            except OSError:
                pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def ole(moment):
    delta = moment - OLE_EPOCH
    return (delta.days * 86400 + delta.seconds + delta.microseconds / 1e6) / 86400


def from_ole(value):
    return OLE_EPOCH + datetime.timedelta(seconds=round(value * 86400))


def grouped(number):
    return "{:,}".format(number)


def env_int(name, default):
    text = os.environ.get(name)
    if text is None or text == "":
        return default
    try:
        return int(text.replace("_", "").replace(",", ""))
    except ValueError:
        raise SetupError("%s=%r is not a whole number" % (name, text)) from None


def env_float(name, default):
    text = os.environ.get(name)
    if text is None or text == "":
        return default
    try:
        return float(text)
    except ValueError:
        raise SetupError("%s=%r is not a number" % (name, text)) from None


def command_output(arguments):
    try:
        return subprocess.run(arguments, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


# ---------------------------------------------------------------------------------------------
# the machine


def machine_info(workdir, tidewell):
    info = {"cores": os.cpu_count(), "kernel": " ".join(os.uname()[2:4]), "machine": os.uname().machine}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as handle:
            models = [line.split(":", 1)[1].strip() for line in handle if line.startswith("model name")]
        info["cpu"] = models[0] if models else None
    except OSError:
        info["cpu"] = None
    try:
        with open("/proc/meminfo", encoding="utf-8") as handle:
            total = next(line for line in handle if line.startswith("MemTotal:"))
        info["memory_gib"] = round(int(total.split()[1]) / 1048576, 1)
    except (OSError, StopIteration):
        info["memory_gib"] = None
    found = command_output(["findmnt", "-n", "-o", "SOURCE,FSTYPE,OPTIONS,TARGET", "-T", workdir]).split()
    info["workdir"] = workdir
    info["filesystem"] = {"source": found[0], "type": found[1], "options": found[2], "mount": found[3]} \
        if len(found) >= 4 else None
    info["sqlite"] = {"version": sqlite3.sqlite_version, "library": sqlite_library_of_this_process(),
                      "qt_driver_library": sqlite_library_of_qt_driver()}
    info["load_average_start"] = os.getloadavg()
    program = {"path": os.path.abspath(tidewell), "build_type": build_type_of(tidewell)}
    head = command_output(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    if head:
        dirty = command_output(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"])
        program["commit"] = head + (" (with uncommitted changes)" if dirty else "")
        program["branch"] = command_output(["git", "-C", REPO, "rev-parse", "--abbrev-ref", "HEAD"])
    return info, program


def sqlite_library_of_this_process():
    try:
        with open("/proc/self/maps", encoding="utf-8") as handle:
            for line in handle:
                if "libsqlite3" in line:
                    return os.path.realpath(line.split()[-1])
    except OSError:
        pass
    return None


def sqlite_library_of_qt_driver():
    for plugin in glob.glob("/usr/lib/*/qt5/plugins/sqldrivers/libqsqlite.so"):
        for line in command_output(["ldd", plugin]).splitlines():
            if "libsqlite3" in line and "=>" in line:
                return os.path.realpath(line.split("=>")[1].split()[0])
    return None


def build_type_of(tidewell):
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tidewell))), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or None
    except OSError:
        pass
    return None


# ---------------------------------------------------------------------------------------------
# the program's log


class Entry:
    __slots__ = ("time", "level", "text")

    def __init__(self, when, level, text):
        self.time = when
        self.level = level
        self.text = text


def parse_log(data, day):
    """Entries of one log file's bytes; `day` is the date of its folder. The last entry of a
    file that is still being written may lack its line end: it is parsed all the same."""
    entries = []
    for raw in data.split(b"\n"):
        line = raw.rstrip(b"\r").decode("latin-1")
        match = ENTRY.match(line)
        if not match:
            continue
        hour, minute, second, milli = (int(g) for g in match.group(1, 2, 3, 4))
        moment = datetime.datetime(day.year, day.month, day.day, hour, minute, second, milli * 1000)
        entries.append(Entry(moment.timestamp(), match.group(5).strip(), match.group(6)))
    return entries


class LogFollower:
    """The log files of one process (one per day folder), read as they grow. Each entry starts
    with a line feed and its text goes out without one, so the newest entry has no line end
    until the next is written: it is handed out as provisional, to be read again."""

    def __init__(self, install_dir, pid):
        self.pattern = os.path.join(install_dir, "videolog", "Tidewell", "*", "%d.log" % pid)
        self.offsets = {}
        self.pending = {}

    def paths(self):
        return sorted(glob.glob(self.pattern))

    def poll(self):
        """(new complete entries, the provisional newest entry or None)."""
        fresh = []
        provisional = None
        paths = self.paths()
        for index, path in enumerate(paths):
            day = day_of(path)
            try:
                with open(path, "rb") as handle:
                    handle.seek(self.offsets.get(path, 0))
                    data = handle.read()
            except OSError:
                continue
            self.offsets[path] = self.offsets.get(path, 0) + len(data)
            data = self.pending.get(path, b"") + data
            # A file followed by the next day's is finished: its last entry is complete.
            cut = len(data) if index + 1 < len(paths) else data.rfind(b"\n")
            if cut >= 0:
                fresh += parse_log(data[:cut], day)
                data = data[cut + 1:]
            self.pending[path] = data
            tail = parse_log(data, day)
            provisional = tail[-1] if tail else None
        return fresh, provisional

    def entries(self):
        """Every entry, read afresh (for the analysis once the process has ended)."""
        entries = []
        for path in self.paths():
            try:
                with open(path, "rb") as handle:
                    entries += parse_log(handle.read(), day_of(path))
            except OSError:
                pass
        return entries


def day_of(path):
    return datetime.datetime.strptime(os.path.basename(os.path.dirname(path)), "%Y-%m-%d").date()


class Tracker:
    """What the running program has done so far, from the log entries fed to it in order:
    enough to decide when to act (the analysis afterwards reads the whole log)."""

    def __init__(self):
        self.cycles = 0
        self.first_begin = None
        self.first_age_end = None
        self.first_end = None
        self.first_deletions = 0
        self.first_files_removed = 0

    def feed(self, entry):
        text = entry.text
        if text == AGE_BEGIN:
            self.cycles += 1
            if self.cycles == 1:
                self.first_begin = entry.time
        elif self.cycles != 1:
            return
        elif text == AGE_END:
            self.first_age_end = entry.time
        elif text == SIZE_END:
            self.first_end = entry.time
        elif text.startswith(ROW_DELETED):
            self.first_deletions += 1
        elif text.startswith(FILE_DELETED):
            self.first_files_removed += 1

    def with_entry(self, entry):
        if entry is None:
            return self
        state = copy.copy(self)
        state.feed(entry)
        return state


class Cycle:
    """One cleaning cycle as the log tells it: from the age policy's begin to the next."""

    def __init__(self, begin):
        self.begin = begin
        self.age_end = None
        self.size_begin = None
        self.size_end = None
        self.deletions = []          # times of "File removed, remove from db" (a row deleted)
        self.deleted_paths = []      # their recordings' paths, as logged
        self.files_removed = 0
        self.removed_paths = []      # paths of "File to delete" (the file is gone)
        self.folders_removed = 0
        self.date_from = 0
        self.age_events = []
        self.roots = {}
        self.errors = []

    def deleted_before(self, moment):
        return sum(1 for t in self.deletions if t <= moment)


def cycles_of(entries):
    cycles = []
    current = None
    phase = None
    root = None
    previous = None
    for entry in entries:
        text = entry.text
        if text == AGE_BEGIN:
            current = Cycle(entry.time)
            cycles.append(current)
            phase = "age"
        elif current is None:
            previous = entry
            continue
        elif text == AGE_END:
            current.age_end = entry.time
            phase = None
        elif text == SIZE_BEGIN:
            current.size_begin = entry.time
            phase = "size"
        elif text == SIZE_END:
            current.size_end = entry.time
            phase = None
        elif text.startswith(ROW_DELETED):
            current.deletions.append(entry.time)
            current.deleted_paths.append(text[len(ROW_DELETED):])
        elif text.startswith(FILE_DELETED):
            current.files_removed += 1
            current.removed_paths.append(text[len(FILE_DELETED):])
        elif text.startswith(FOLDER_DELETED):
            current.folders_removed += 1
        elif phase == "age" and text.startswith(DATE_FROM):
            current.date_from += 1
        elif phase == "size" and START_DISK.match(text):
            root = current.roots.setdefault(START_DISK.match(text).group(1), {})
            root["started"] = entry.time
        elif EVENTS_COUNT.match(text):
            count = int(EVENTS_COUNT.match(text).group(1))
            if phase == "age":
                current.age_events.append(count)
            elif phase == "size" and root is not None:
                root["events"] = count
        elif phase == "size" and root is not None and DISK_SIZE.match(text):
            # The walk starts once the drive's cleaning does (after a read of its folder rows)
            # and runs beside the count of its recordings; this line comes when both are done.
            root["walk_s"] = max(0.0, entry.time - root.pop("started", previous.time))
        elif phase == "size" and root is not None and ARCHIVE_SIZE.match(text):
            root["archive_mb"] = float(ARCHIVE_SIZE.match(text).group(1))
        elif phase == "size" and root is not None and text == WITHIN_SHARE:
            root["within_share"] = True
        elif phase == "size" and root is not None and TO_CLEAN.match(text):
            root["to_clean_mb"] = float(TO_CLEAN.match(text).group(1))
        if entry.level == "ERROR":
            current.errors.append(text)
        previous = entry
    return cycles


# ---------------------------------------------------------------------------------------------
# installations


class Installation:
    """A generated recorder installation with the database variants the scenarios use, its
    expected end states and the means to reset it between runs."""

    def __init__(self, bench, name, recordings, expired, index_mode="recorder", keys="plain",
                 retention=RETENTION_DAYS):
        self.bench = bench
        self.name = name
        self.recordings = recordings
        self.expired = expired
        self.index_mode = index_mode
        self.keys = keys
        self.retention = retention
        self.kept_days = retention - 1
        self.cameras = min(CAMERAS, max(1, recordings // 10))
        self.root = os.path.join(bench.workdir, name)
        self.out = os.path.join(self.root, "install")
        self.variants_dir = os.path.join(self.root, "variants")
        self.variants = {}

    def generate(self, now):
        arguments = [sys.executable, GENERATOR, "generate", self.out, "--quiet", "--now", now.isoformat(),
                     "--cameras", str(self.cameras), "--uniform", str(self.retention),
                     "--recordings", str(self.recordings), "--expired", str(self.expired),
                     "--days", str(self.kept_days), "--protected", "0", "--content", "empty",
                     "--expired-content", "byte", "--share", str(SHARE), "--interval", str(INTERVAL_MS),
                     "--key-style", self.keys]
        if self.index_mode == "recorder":
            arguments.append("--recorder-indexes")
        result = subprocess.run(arguments, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise SetupError("samplearchive.py failed: %s" % (result.stderr.strip() or result.stdout.strip()))
        with open(os.path.join(self.out, "manifest.json"), encoding="utf-8") as handle:
            manifest = json.load(handle)
        self.manifest = manifest
        self.db = manifest["database"]
        self.install_dir = manifest["install_dir"]
        self.registry = manifest["registry"]["file"]
        self.ini = manifest["ini"]["file"]
        self.ini_values = manifest["ini"]["values"]
        self.folders = [c["local_folder"] for c in manifest["cameras"]]
        self.drive = manifest["registry"]["drives"]["D"]
        self.writer_camera = (manifest["cameras"][0]["gindex"], manifest["cameras"][0]["path_id"])
        self.indexes = manifest["indexes"]
        if manifest["totals"]["expired"] != self.expired or manifest["totals"]["recordings"] != self.recordings:
            raise SetupError("samplearchive.py wrote %d recordings (%d expired), not %d (%d)" % (
                manifest["totals"]["recordings"], manifest["totals"]["expired"], self.recordings, self.expired))

    def survey(self, now):
        """Reads the fresh installation: its rows, files and sizes, the recordings the age
        policy has to delete, and the oldest recording."""
        connection = sqlite3.connect(self.db)
        try:
            count, distinct, lowest, highest = connection.execute(
                "SELECT COUNT(*), COUNT(DISTINCT ID), MIN(ID), MAX(ID) FROM VideoEvents").fetchone()
            if (count, distinct, lowest, highest) != (self.recordings, self.recordings, 1, self.recordings):
                raise SetupError("%s: the database's IDs are not 1..%d" % (self.name, self.recordings))
            self.max_id = highest
            expired = []
            self.windows_paths = {}
            for camera in self.manifest["cameras"]:
                days = camera["retention_days"]
                if not days:
                    continue
                cutoff = ole(now - datetime.timedelta(days=days))
                for rid, start, name in connection.execute(
                        "SELECT ID, StartTime, FileName FROM VideoEvents WHERE GIndex=? AND StartTime<? "
                        "AND ProtectedRec IS NULL", (camera["gindex"], cutoff)):
                    day = from_ole(start).strftime("%Y_%m_%d")
                    expired.append((rid, os.path.join(camera["local_folder"], day), name))
                    self.windows_paths[camera["archive_path"] + day + "\\" + name] = rid
            oldest = connection.execute(
                "SELECT ID, StartTime, FileSize FROM VideoEvents WHERE ProtectedRec IS NULL "
                "ORDER BY StartTime, ID LIMIT 1").fetchone()
            self.oldest_ids = {rid for (rid,) in connection.execute(
                "SELECT ID FROM VideoEvents WHERE ProtectedRec IS NULL AND StartTime=?", (oldest[1],))}
            self.oldest_size = oldest[2]
        finally:
            connection.close()
        if len(expired) != self.expired:
            raise SetupError("%s: %d recordings are past their retention, not %d" % (
                self.name, len(expired), self.expired))
        self.expired_rows = expired
        self.expired_ids = {rid for rid, _, _ in expired}
        self.by_id = {rid: (directory, name) for rid, directory, name in expired}
        self.pristine = scan_names(self.folders)
        self.files = sum(len(names) for names in self.pristine.values())
        if self.files != self.recordings:
            raise SetupError("%s: %d files on disk for %d recordings" % (self.name, self.files, self.recordings))
        self.files_bytes = scan_bytes(self.folders)

    def make_variants(self, names):
        """Database copies for the scenarios, made once: every run starts from a fresh copy."""
        os.makedirs(self.variants_dir, exist_ok=True)
        base = os.path.join(self.variants_dir, "base.db")
        shutil.copyfile(self.db, base)
        self.variants["base"] = base
        plans = {
            # Everything protected: nothing is selected or deleted, the walk is all the size policy does.
            "walk": ["UPDATE VideoEvents SET ProtectedRec=1", retention_sql(self.retention, 0)],
            # Nothing is past twice the retention (the expired recordings lie at most two days past
            # it): every camera's age query runs and finds nothing.
            "idle": [retention_sql(self.retention, max(2 * self.retention, self.retention + 3))],
            # The age policy off: the disk-share policy alone, with every recording to choose from.
            "memory": [retention_sql(self.retention, 0)],
        }
        for name in names:
            path = os.path.join(self.variants_dir, name + ".db")
            shutil.copyfile(base, path)
            connection = sqlite3.connect(path)
            try:
                for statement in plans[name]:
                    changed = connection.execute(statement).rowcount
                    if statement.startswith("UPDATE Cameras") and changed != self.cameras:
                        raise SetupError("%s: the retention of %d cameras changed, not %d" % (
                            name, changed, self.cameras))
                connection.commit()
            finally:
                connection.close()
            self.variants[name] = path

    def use(self, variant, share):
        """Resets the database to a variant and writes the ini file for the next run. The
        installation's Tidewell folder goes too: the logs, and any state a killed run left (a
        deletion journal replayed over the fresh copy would delete files of rows now back)."""
        for suffix in ("-journal", "-wal", "-shm"):
            try:
                os.remove(self.db + suffix)   # a killed run's journal must not meet a fresh copy
            except FileNotFoundError:
                pass
        shutil.copyfile(self.variants[variant], self.db)
        shutil.rmtree(os.path.join(self.install_dir, "videolog"), ignore_errors=True)
        values = dict(self.ini_values)
        values["PercentageVideoArchiveOnDisk"] = repr(float(share))
        values["TimeAfterStartsDeletingFiles"] = str(INTERVAL_MS)
        lines = ["[Server]", "Port=8090", "", "[Tidewell]"] + [
            "%s=%s" % (key, value) for key, value in values.items() if value is not None]
        with open(self.ini, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines) + "\n")

    def memory_share(self):
        """A share that puts the archive just above what the drive may hold: short by less than
        the oldest recording's size, so the disk-share policy deletes exactly one."""
        volume = os.statvfs(self.drive)
        total = volume.f_blocks * volume.f_frsize
        target = min(self.files_bytes / 2.0, self.oldest_size / 2.0)
        if self.files_bytes <= 0 or target <= 0:
            raise SetupError("%s: the archive has no bytes to measure" % self.name)
        return (self.files_bytes - target) / total

    def restore(self):
        """Puts back every expired recording's file and day folder that a run removed."""
        made = 0
        ensured = set()
        for _, directory, name in self.expired_rows:
            path = os.path.join(directory, name)
            if os.path.lexists(path):
                continue
            if directory not in ensured:
                os.makedirs(directory, exist_ok=True)
                ensured.add(directory)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                os.write(fd, b"\0")
            finally:
                os.close(fd)
            made += 1
        return made

    def remaining_ids(self):
        connection = sqlite3.connect(self.db)
        try:
            return [rid for (rid,) in connection.execute("SELECT ID FROM VideoEvents WHERE ID<=?", (self.max_id,))]
        finally:
            connection.close()

    def expected_listing(self, deleted_ids):
        """The archive's folders as they must be once the given expired rows are gone: their
        files removed, and their day folders with them when emptied."""
        by_folder = {}
        for rid in deleted_ids:
            directory, name = self.by_id[rid]
            by_folder.setdefault(directory, set()).add(name)
        listing = dict(self.pristine)
        for directory, names in by_folder.items():
            kept = tuple(n for n in self.pristine[directory] if n not in names)
            if kept:
                listing[directory] = kept
            else:
                del listing[directory]
        return listing

    def ids_of(self, paths):
        """The expired recordings the program's log names by these paths (others are None)."""
        return [self.windows_paths.get(path) for path in paths]

    def check_end_state(self, must_delete, settled=None):
        """Compares the database and the archive with the state that deleting the rows gone
        from the database gives: their files removed, their day folders with them when emptied,
        nothing else touched. `must_delete`, when given, is exactly the set of rows that must be
        gone. `settled` (for a run killed half-way) holds the rows whose file removal the log
        reported: a deleted row outside it is in flight, its file and day folder may remain.
        Returns (problems, deleted ids, digest of the state)."""
        problems = []
        remaining = self.remaining_ids()
        remaining_set = set(remaining)
        if len(remaining_set) != len(remaining):
            problems.append("rows: duplicate IDs after the run")
        deleted = set(range(1, self.max_id + 1)) - remaining_set
        unexpected = deleted - self.expired_ids
        if unexpected:
            problems.append("rows: %d rows deleted that are not past their retention (IDs %s)" % (
                len(unexpected), sorted(unexpected)[:5]))
        if must_delete is not None and deleted != must_delete:
            problems.append("rows: %d deleted, expected %d (%d missing from the deletions, %d extra)" % (
                len(deleted), len(must_delete), len(must_delete - deleted), len(deleted - must_delete)))
        expected = self.expected_listing(deleted & self.expired_ids)
        actual = scan_names(self.folders)
        extra_files, missing_files, extra_folders, missing_folders = compare_listings(expected, actual)
        if missing_files:
            problems.append("files: %d missing that must stay (%s)" % (len(missing_files), missing_files[:3]))
        if missing_folders:
            problems.append("folders: %d missing that must stay (%s)" % (len(missing_folders), missing_folders[:3]))
        if settled is not None:
            in_flight = {self.by_id[rid] for rid in (deleted & self.expired_ids) - settled}
            in_flight_folders = {directory for directory, _ in in_flight}
            extra_files = [f for f in extra_files if os.path.split(f) not in in_flight]
            # The last settled recording's folder may be caught between its last file and its removal.
            extra_folders = [d for d in extra_folders if d not in in_flight_folders]
            if len(extra_folders) == 1:
                extra_folders = []
        if extra_files:
            problems.append("files: %d still there whose rows were deleted (%s)" % (len(extra_files), extra_files[:3]))
        if extra_folders:
            problems.append("folders: %d emptied day folders still there (%s)" % (
                len(extra_folders), extra_folders[:3]))
        return problems, deleted, listing_digest(actual, remaining)


def retention_sql(generated, days):
    return ("UPDATE Cameras SET Settings=replace(Settings, '<DaysInArchive>%d</DaysInArchive>', "
            "'<DaysInArchive>%d</DaysInArchive>')" % (generated, days))


def scan_names(folders):
    """{folder: sorted names of the files in it} for every folder below `folders` (links are
    listed, never followed)."""
    listing = {}
    stack = [f for f in folders if os.path.isdir(f)]
    while stack:
        directory = stack.pop()
        names = []
        with os.scandir(directory) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path)
                else:
                    names.append(entry.name)
        names.sort()
        listing[directory] = tuple(names)
    return listing


def scan_bytes(folders):
    """Bytes of the files below `folders` as the program counts them: every entry that is not
    a folder, by its own size, links not followed."""
    total = 0
    stack = [f for f in folders if os.path.isdir(f)]
    while stack:
        directory = stack.pop()
        with os.scandir(directory) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path)
                else:
                    total += entry.stat(follow_symlinks=False).st_size
    return total


def compare_listings(expected, actual):
    extra_files, missing_files = [], []
    for directory in expected.keys() & actual.keys():
        if expected[directory] != actual[directory]:
            want, have = set(expected[directory]), set(actual[directory])
            extra_files += [os.path.join(directory, n) for n in sorted(have - want)]
            missing_files += [os.path.join(directory, n) for n in sorted(want - have)]
    extra_folders = sorted(actual.keys() - expected.keys())
    missing_folders = sorted(expected.keys() - actual.keys())
    for directory in extra_folders:
        extra_files += [os.path.join(directory, n) for n in actual[directory]]
    for directory in missing_folders:
        missing_files += [os.path.join(directory, n) for n in expected[directory]]
    return extra_files, missing_files, extra_folders, missing_folders


def listing_digest(listing, ids):
    digest = hashlib.sha256()
    for directory in sorted(listing):
        digest.update(directory.encode("utf-8", "surrogateescape") + b"\0")
        digest.update("\0".join(listing[directory]).encode("utf-8", "surrogateescape") + b"\1")
    digest.update(b"rows")
    digest.update(",".join(str(i) for i in sorted(ids)).encode("ascii"))
    return digest.hexdigest()


# ---------------------------------------------------------------------------------------------
# running the program and the recorder stand-in


class Run:
    """One foreground run of `tidewell -e` on an installation, followed through its log."""

    def __init__(self, bench, inst, label):
        self.bench = bench
        self.inst = inst
        self.label = label
        self.limited = False
        self.timed_out = False
        self.exited_early = False
        self.hwm_kb = None
        self.ended = None
        self.ended_at = None
        self.exit_code = None

    def start(self):
        env = dict(os.environ, TIDEWELL_REGISTRY=self.inst.registry)
        self.output = os.path.join(self.bench.workdir, "tidewell-%s.out" % self.label)
        with open(self.output, "wb") as output:
            self.process = spawn([self.bench.tidewell, "-e"], env=env, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT, cwd=self.bench.workdir)
        self.started = time.time()
        self.log = LogFollower(self.inst.install_dir, self.process.pid)
        self.tracker = Tracker()

    def poll(self):
        """Reads what the log gained; returns the state including the provisional entry."""
        fresh, provisional = self.log.poll()
        for entry in fresh:
            self.tracker.feed(entry)
        return self.tracker.with_entry(provisional)

    def read_hwm(self):
        try:
            with open("/proc/%d/status" % self.process.pid, encoding="utf-8") as handle:
                for line in handle:
                    if line.startswith("VmHWM:"):
                        self.hwm_kb = int(line.split()[1])
        except OSError:
            pass

    def kill(self, why):
        if self.process.poll() is None:
            self.process.kill()
        self.exit_code = self.process.wait()
        self.ended = why
        self.ended_at = self.ended_at or time.time()

    def follow(self, until, limit=None, report=None):
        """Polls the log until `until(state)` holds, the process exits, the time limit (from
        the first cycle's start) passes, or the run times out. Returns the last state."""
        deadline = time.monotonic() + self.bench.run_timeout
        next_report = time.monotonic() + 10
        while True:
            state = self.poll()
            if until(state):
                return state
            if self.process.poll() is not None:
                self.exited_early = True
                self.exit_code = self.process.returncode
                return self.poll()
            now = time.monotonic()
            if limit and state.first_begin is not None and time.time() - state.first_begin > limit:
                self.limited = True
                return state
            if now > deadline:
                self.timed_out = True
                return state
            if report and now > next_report:
                report(state)
                next_report = now + 10
            time.sleep(POLL_S)

    def first_cycle(self, limit=None, report=None):
        """Runs until the first cycle has ended (or the limit), reads the peak memory, then
        ends the run: SIGTERM when it sits idle until the next cycle, SIGKILL when the next
        cycle has already begun (it would run to its end first) or the limit was reached.
        Returns the first cycle as the whole log tells it."""
        self.start()
        self.follow(lambda state: state.first_end is not None, limit, report)
        self.read_hwm()
        self.ended_at = time.time()
        if self.exited_early:
            self.ended = "exited by itself with %s" % self.exit_code
        elif self.limited or self.timed_out:
            self.kill("killed at the time limit" if self.limited else "killed: timed out")
        elif self.poll().cycles > 1:
            self.kill("killed: the next cycle had begun")
        else:
            self.process.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 5
            while self.process.poll() is None and time.monotonic() < deadline:
                if self.poll().cycles > 1:
                    break
                time.sleep(POLL_S)
            if self.process.poll() is None:
                self.kill("killed: the next cycle had begun after SIGTERM")
            else:
                self.exit_code = self.process.returncode
                self.ended = "stopped by SIGTERM, exit code %d" % self.exit_code
        cycles = cycles_of(self.log.entries())
        return cycles[0] if cycles else None

    def stash_log(self):
        """Reads the run's log files while they are there: the next run of the installation
        removes them, and a check that fails afterwards (against the baseline) still keeps them."""
        self.stashed = []
        for path in self.log.paths():
            with open(path, "rb") as handle:
                self.stashed.append(handle.read())

    def keep_log(self, why):
        """Copies the run's log next to the results, for a failed check."""
        if getattr(self, "stashed", None) is None:
            self.stash_log()
        os.makedirs(self.bench.out, exist_ok=True)
        for number, data in enumerate(self.stashed):
            target = os.path.join(self.bench.out, "%s-%s%s.log" % (
                self.bench.stamp, self.label, "-%d" % (number + 1) if number else ""))
            with open(target, "wb") as handle:
                handle.write(data)
            self.bench.kept_logs.append({"run": self.label, "why": why, "log": target})


class Writer:
    """tools/recorderwriter.py on an installation's database."""

    def __init__(self, bench, inst, label, expired_days=None, period_ms=None):
        """`expired_days`: rows past a retention, with their files in the first camera's
        folder (the soak), one every `period_ms`."""
        self.bench = bench
        self.out = os.path.join(bench.workdir, "writer-%s.json" % label)
        gindex, path_id = inst.writer_camera
        self.errors_path = os.path.join(bench.workdir, "writer-%s.err" % label)
        arguments = [sys.executable, WRITER, inst.db, "--out", self.out, "--first-id", str(inst.max_id + 1),
                     "--gindex", str(gindex), "--path-id", str(path_id), "--synchronous", bench.config.recorder_sync]
        if expired_days is not None:
            arguments += ["--expired-days", repr(float(expired_days)), "--folder", inst.folders[0]]
        if period_ms is not None:
            arguments += ["--period-ms", repr(float(period_ms))]
        with open(self.errors_path, "wb") as errors:
            self.process = spawn(arguments, stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        if not ready or self.process.stdout.readline().strip() != b"ready":
            self.process.kill()
            raise RuntimeError("the recorder stand-in did not start: %s" % self.error_text())
        self.result = None

    def error_text(self):
        try:
            with open(self.errors_path, encoding="utf-8", errors="replace") as handle:
                return handle.read().strip()[-500:]
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=180)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        try:
            with open(self.out, encoding="utf-8") as handle:
                self.result = json.load(handle)
        except (OSError, ValueError):
            raise RuntimeError("the recorder stand-in left no samples: %s" % self.error_text()) from None
        if self.bench.config.keep_logs:
            os.makedirs(self.bench.out, exist_ok=True)
            shutil.copyfile(self.out, os.path.join(self.bench.out, "%s-%s" % (
                self.bench.stamp, os.path.basename(self.out))))
        return self.result

    def window(self, begin, end):
        """Inserts that were under way between `begin` and `end` (seconds since the epoch):
        (worst wait in ms, a summary for the JSON, failed inserts)."""
        inside = [(seconds, ok) for start, seconds, ok in self.result["samples"]
                  if start <= end and start + seconds >= begin]
        if not inside:
            return None, {"inserts": 0}, 0
        waits = sorted(s * 1000.0 for s, _ in inside)
        failed = sum(1 for _, ok in inside if not ok)
        summary = {"inserts": len(waits), "failed": failed, "worst_ms": waits[-1],
                   "median_ms": statistics.median(waits), "p99_ms": waits[min(len(waits) - 1, int(len(waits) * 0.99))],
                   "over_50_ms": sum(1 for w in waits if w > 50), "synchronous": self.result.get("synchronous")}
        return waits[-1], summary, failed


# ---------------------------------------------------------------------------------------------
# the benchmark


FIGURES = (
    # id, scenario, label, format, goal text, goal test
    ("walk_program", "walk", "walk: program, files/s", "rate", None, None),
    ("walk_du", "walk", "walk: du -sb (warm), files/s", "rate", None, None),
    ("walk_ratio", "walk", "walk: program / du", "ratio", ">= 1.20", lambda v: v >= 1.2),
    ("delete_program", "delete", "delete: program, rows/s", "rate", None, None),
    ("delete_baseline", "delete", "delete: baseline, rows/s", "rate", None, None),
    ("delete_ratio", "delete", "delete: program / baseline", "ratio", ">= 0.80", lambda v: v >= 0.8),
    ("recorder_delete", "recorder", "recorder: worst insert wait, delete cycle, ms", "ms", "<= 50",
     lambda v: v <= 50),
    ("recorder_baseline", "recorder", "recorder: worst insert wait, baseline, ms", "ms", "reference", None),
    ("memory_n", "memory", "memory: peak RSS at N, MB", "mb", "<= 64", lambda v: v <= 64),
    ("memory_n5", "memory", "memory: peak RSS at N/5, MB", "mb", "<= 64", lambda v: v <= 64),
    ("memory_ratio", "memory", "memory: peak at N / peak at N/5", "ratio", "<= 1.10", lambda v: v <= 1.1),
    ("idle_cycle", "idle", "idle: cycle, s", "seconds", None, None),
    ("idle_ratio", "idle", "idle: cycle / (1.1 x walk + 0.3 s)", "ratio", "<= 1.00", lambda v: v <= 1.0),
    ("stop", "stop", "stop: SIGTERM to closing entry, s", "seconds", "<= 1 s, exit 0, no cycle after", None),
)


class Value:
    """One repetition's figure: a number, or the failed checks that replace it."""

    def __init__(self, number=None, failed=None, note=None, met=None):
        self.number = number
        self.failed = failed or []
        self.note = note
        self.met = met


# Figures a point of the curve does not measure.
CURVE_WITHOUT = ("delete_baseline", "delete_ratio", "recorder_baseline", "memory_n5", "memory_ratio")
INDEX_TITLES = {"recorder": "the recorder's indexes (StartTime; GIndex, StartTime; PathID)",
                 "none": "no index of the recorder's (ID only)"}
KEY_TITLES = {"plain": "ID an INTEGER column with its index", "rowid": "ID INTEGER PRIMARY KEY (the rowid)"}


class Block:
    """One installation's part of the table: a schema (the recorder's indexes or none; the ID a
    column beside the rowid or the rowid itself) at one size, the scenarios run on it and their
    figures. A point of the growth curve measures its program alone (no baseline, no N/5)."""

    def __init__(self, key, index_mode, keys, scale, delete, scenarios, reps, retention=RETENTION_DAYS,
                 curve=False):
        self.key = key
        self.index_mode = index_mode
        self.keys = keys
        self.scale = scale
        self.delete = delete
        self.scenarios = scenarios
        self.reps = reps
        self.retention = retention
        self.curve = curve
        self.values = {f[0]: [] for f in FIGURES}
        self.walk_seconds = {}
        self.large = None
        self.small = None
        self.root = None

    def title(self):
        return "%s, %s" % (INDEX_TITLES[self.index_mode], KEY_TITLES[self.keys])


def blocks_of(config):
    """The blocks a configuration asks for: the first schema with every scenario asked for, each
    further schema with those a schema changes, then the curve's sizes."""
    blocks = []
    asked = [s for s in ("walk", "idle", "memory", "delete", "stop") if s in config.scenarios]
    schemas = [(i, k) for k in config.keys for i in config.indexes]
    for number, (index_mode, keys) in enumerate(schemas):
        scenarios = asked if number == 0 else [s for s in asked if s in SCHEMA_SCENARIOS]
        if scenarios:
            blocks.append(Block("%s-%s" % (index_mode, keys), index_mode, keys, config.scale, config.delete,
                                scenarios, config.reps))
    if "curve" in config.scenarios:
        for size in config.curve_sizes:
            retention = max(2, int(round(RETENTION_DAYS * size / 1000000.0)))
            reps = config.reps if size <= config.scale else min(config.reps, config.curve_large_reps)
            blocks.append(Block("curve-%d" % size, "none", "plain", size, max(1, size // CURVE_SHARE),
                                ["walk", "idle", "memory", "delete"], reps, retention, curve=True))
    return blocks


class Bench:
    def __init__(self, config):
        self.config = config
        self.tidewell = config.tidewell
        self.out = config.out
        self.run_timeout = config.run_timeout
        self.progress = Progress(config.quiet)
        self.blocks = blocks_of(config)
        self.block = None
        self.soak_values = {}
        self.floor_values = {}
        self.runs = []
        self.kept_logs = []
        self.notes = []
        self.stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        self.workdir = None

    # The block being run: the scenarios measure its installations and record its figures.
    @property
    def large(self):
        return self.block.large

    @property
    def small(self):
        return self.block.small

    @property
    def walk_seconds(self):
        return self.block.walk_seconds

    def say(self, text):
        self.progress("%s: %s" % (self.block.key, text))

    def label(self, name, rep):
        return "%s-%s-%d" % (self.block.key, name, rep)

    def add_run(self, facts):
        self.runs.append(dict(facts, block=self.block.key if self.block else None))

    # -- setup ----------------------------------------------------------------------------

    def setup(self):
        config = self.config
        if not (os.path.isfile(self.tidewell) and os.access(self.tidewell, os.X_OK)):
            raise SetupError("no executable at %s (make bench builds it)" % self.tidewell)
        parent = config.workdir or tempfile.gettempdir()
        os.makedirs(parent, exist_ok=True)
        self.workdir = tempfile.mkdtemp(prefix="tidewell-bench.", dir=parent)
        self.machine, self.program = machine_info(self.workdir, self.tidewell)
        if not self.blocks and "soak" not in config.scenarios:
            return  # the floor brings its own drives
        volume = os.statvfs(self.workdir)
        free_mb = volume.f_bfree * volume.f_frsize / MIB
        # One block at a time: the database in five copies, the files, the one-byte files'
        # blocks, above the program's floor.
        largest = max([b.scale for b in self.blocks] + [config.soak_kept if "soak" in config.scenarios else 0])
        need_mb = 1200 + largest * 1.1 / 1024 * (1.25 if "memory" in config.scenarios else 1)
        if free_mb < need_mb:
            raise SetupError("the work folder's volume has %.0f MB free; the benchmark needs about %.0f MB "
                             "(and the program deletes whenever fewer than 1000 MB are free): set BENCH_WORKDIR"
                             % (free_mb, need_mb))
        self.now = datetime.datetime.now().replace(microsecond=0)

    def setup_block(self, block):
        now = self.now
        block.root = os.path.join(self.workdir, block.key)
        os.makedirs(block.root)
        block.large = Installation(self, os.path.join(block.key, "n"), block.scale, block.delete, block.index_mode,
                                   block.keys, block.retention)
        names = [n for n in ("walk", "idle", "memory") if n in block.scenarios]
        self.say("generating %s recordings (%d cameras, %d days, %s expired; %s) in %s" % (
            grouped(block.scale), block.large.cameras, block.retention, grouped(block.delete), block.title(),
            self.workdir))
        block.large.generate(now)
        self.say("surveying the archive and making the database variants")
        block.large.survey(now)
        block.large.make_variants(names)
        if "memory" in block.scenarios and not block.curve:
            block.small = Installation(self, os.path.join(block.key, "n5"), max(1, block.scale // 5),
                                       max(1, block.delete // 5), block.index_mode, block.keys, block.retention)
            self.say("generating %s recordings for the memory scenario at N/5" % grouped(block.small.recordings))
            block.small.generate(now)
            block.small.survey(now)
            block.small.make_variants(["memory"])

    # -- scenarios ------------------------------------------------------------------------

    def record(self, figure, value):
        self.block.values[figure].append(value)

    def keep(self, run, checks):
        failed = [text for ok, text in checks if not ok]
        if run is not None and (failed or self.config.keep_logs):
            run.keep_log("; ".join(failed) or "kept as asked")
        return failed

    def du(self, inst):
        began = time.perf_counter()
        result = subprocess.run(["du", "-sb", "--"] + inst.folders, capture_output=True, text=True, check=False)
        seconds = time.perf_counter() - began
        if result.returncode != 0:
            raise RuntimeError("du failed: %s" % result.stderr.strip()[-300:])
        return seconds, sum(int(line.split("\t", 1)[0]) for line in result.stdout.splitlines() if line)

    def walk(self, rep):
        inst = self.large
        inst.use("walk", SHARE)
        self.say("rep %d walk: du -sb to warm the cache, then tidewell over %s files" % (
            rep, grouped(inst.files)))
        self.du(inst)
        run = Run(self, inst, self.label("walk", rep))
        cycle = run.first_cycle()
        self.say("rep %d walk: du -sb, timed" % rep)
        du_seconds, du_bytes = self.du(inst)
        checks = cycle_checks(run, cycle)
        inst.restore()  # what a failed check deleted, for the runs after this one
        walk_s = None
        logged = None
        if cycle is not None and cycle.size_end is not None:
            checks.append((cycle.deletions == [], "nothing is deleted (%d rows were)" % len(cycle.deletions)))
            checks.append((list(cycle.roots) == ["D:"], "the size policy measures drive D: alone (%s)" % (
                ", ".join(cycle.roots) or "no drive")))
            root = cycle.roots.get("D:", {})
            checks.append((root.get("events") == 0, "no recording is selected (Events count %s)" % root.get("events")))
            logged = root.get("archive_mb")
            real = inst.files_bytes / MIB
            checks.append((logged is not None and abs(logged - real) <= 1e-6,
                           "the logged archive size %s MB is the real size %.6f MB" % (logged, real)))
            walk_s = root.get("walk_s")
            checks.append((walk_s is not None, "the walk is timed from the log"))
        failed = self.keep(run, checks)
        self.add_run({"scenario": "walk", "rep": rep, "walk_s": walk_s, "files": inst.files,
                          "logged_archive_mb": logged, "real_archive_bytes": inst.files_bytes, "du_s": du_seconds,
                          "du_bytes": du_bytes, **run_facts(run, cycle), "checks": checks_json(checks)})
        if failed:
            for figure in ("walk_program", "walk_du", "walk_ratio"):
                self.record(figure, Value(failed=failed))
            return
        self.walk_seconds[rep] = walk_s
        resolution = "the walk took less than the log's 1-ms resolution"
        self.record("walk_program", Value(inst.files / walk_s) if walk_s > 0 else Value(note=resolution))
        self.record("walk_du", Value(inst.files / du_seconds))
        self.record("walk_ratio", Value(du_seconds / walk_s) if walk_s > 0 else Value(note=resolution))

    def idle(self, rep):
        inst = self.large
        inst.use("idle", SHARE)
        self.say("rep %d idle: a whole cycle with nothing to delete" % rep)
        run = Run(self, inst, self.label("idle", rep))
        cycle = run.first_cycle()
        checks = cycle_checks(run, cycle)
        seconds = None
        if cycle is not None and cycle.size_end is not None:
            checks.append((cycle.deletions == [], "nothing is deleted (%d rows were)" % len(cycle.deletions)))
            checks.append((cycle.date_from == inst.cameras and cycle.age_events == [0] * inst.cameras,
                           "every camera's age query runs and finds nothing (%d queries, %d found)" % (
                               cycle.date_from, sum(cycle.age_events))))
            root = cycle.roots.get("D:", {})
            checks.append((root.get("within_share") is True, "drive D: is within its share"))
            seconds = cycle.size_end - cycle.begin
        inst.restore()  # what a failed check deleted, for the runs after this one
        failed = self.keep(run, checks)
        self.add_run({"scenario": "idle", "rep": rep, "cycle_s": seconds, **run_facts(run, cycle),
                          "checks": checks_json(checks)})
        if failed:
            self.record("idle_cycle", Value(failed=failed))
            self.record("idle_ratio", Value(failed=failed))
            return
        self.record("idle_cycle", Value(seconds))
        walk_s = self.walk_seconds.get(rep)
        if walk_s is None:
            self.record("idle_ratio", Value(failed=["this repetition has no walk figure to compare with"]))
        else:
            self.record("idle_ratio", Value(seconds / (1.1 * walk_s + 0.3)))

    def memory(self, rep):
        peaks = {}
        for inst, figure in ((self.large, "memory_n"), (self.small, "memory_n5")):
            if inst is None:
                continue  # a point of the curve: its own size only
            inst.use("memory", inst.memory_share())
            self.say("rep %d memory: the disk-share policy with %s recordings to choose from" % (
                rep, grouped(inst.recordings)))
            run = Run(self, inst, self.label(figure, rep))
            cycle = run.first_cycle()
            checks = cycle_checks(run, cycle)
            if cycle is not None and cycle.size_end is not None:
                root = cycle.roots.get("D:", {})
                checks.append((root.get("events") == inst.recordings, "all %s recordings are there to choose "
                               "from (Events count %s)" % (grouped(inst.recordings), root.get("events"))))
                checks.append((len(cycle.deletions) == 1 and cycle.files_removed == 1,
                               "exactly one recording is deleted (%d rows, %d files)" % (
                                   len(cycle.deletions), cycle.files_removed)))
                remaining = set(inst.remaining_ids())
                gone = set(range(1, inst.max_id + 1)) - remaining
                checks.append((len(gone) == 1 and gone <= inst.oldest_ids,
                               "the database lost exactly the oldest recording (%d rows gone: %s)" % (
                                   len(gone), sorted(gone)[:3])))
                files_gone = [rid for rid in gone if rid in inst.by_id
                              and not os.path.lexists(os.path.join(*inst.by_id[rid]))]
                checks.append((len(files_gone) == len(gone), "its file is gone"))
            inst.restore()
            failed = self.keep(run, checks)
            self.add_run({"scenario": figure, "rep": rep, "recordings": inst.recordings,
                              **run_facts(run, cycle), "checks": checks_json(checks)})
            if failed or run.hwm_kb is None:
                self.record(figure, Value(failed=failed or ["the peak memory could not be read"]))
                continue
            peaks[figure] = run.hwm_kb / 1024.0
            self.record(figure, Value(peaks[figure]))
        if self.small is None:
            return
        if len(peaks) == 2:
            self.record("memory_ratio", Value(peaks["memory_n"] / peaks["memory_n5"]))
        else:
            self.record("memory_ratio", Value(failed=["a memory run's check failed"]))

    def delete(self, rep):
        inst = self.large
        expected = inst.expired_ids
        inst.use("base", SHARE)
        # Both sides remove files that are on the disk: a file removed before its data was ever
        # written costs next to nothing, which would measure the disk's write-back, not a side.
        os.sync()
        limit = self.config.delete_limit or None
        self.say("rep %d delete: tidewell deleting %s expired recordings%s, the recorder stand-in writing" % (
            rep, grouped(len(expected)), " (time limit %d s)" % limit if limit else ""))
        writer = Writer(self, inst, self.label("delete", rep))
        run = Run(self, inst, self.label("delete", rep))

        def report(state):
            if state.first_begin is not None:
                self.say("rep %d delete: %s of %s rows deleted" % (
                    rep, grouped(state.first_deletions), grouped(len(expected))))

        try:
            cycle = run.first_cycle(limit=limit, report=report)
        finally:
            writer.stop()
        partial = run.limited
        checks = cycle_checks(run, cycle, partial_ok=partial)
        rate = worst = program_digest = recorder = None
        deleted = set()
        note = None
        if cycle is not None and (cycle.size_end is not None or partial):
            self.say("rep %d delete: checking the end state" % rep)
            logged_rows = inst.ids_of(cycle.deleted_paths)
            logged_files = inst.ids_of(cycle.removed_paths)
            settled = set(logged_files) if partial else None
            problems, deleted, digest = inst.check_end_state(None if partial else expected, settled)
            checks += [(False, p) for p in problems] or [(True, "end state: the expected rows, files and folders")]
            logged = len(cycle.deletions)
            # Every row and file the log reports deleted is gone; a whole run reports every one.
            reported = set(logged_rows) | set(logged_files)
            checks.append((None not in reported and reported <= deleted and
                           (partial or set(logged_rows) == set(logged_files) == deleted),
                           "the log reports exactly the deletions made (%d rows and %d files logged, %d rows "
                           "deleted)" % (len(logged_rows), len(logged_files), len(deleted))))
            if partial:
                # Up to the last deletion logged; without one, the whole time the run was given.
                seconds = (cycle.deletions[-1] if cycle.deletions else run.ended_at) - cycle.begin
                note = "partial: %s of %s rows deleted within the %g-s limit" % (
                    grouped(logged), grouped(len(expected)), limit)
            else:
                seconds = cycle.age_end - cycle.begin
                program_digest = digest
            if seconds:
                rate = logged / seconds
            else:
                checks.append((False, "the deletions took less than the log's 1-ms resolution"))
            end = cycle.size_end if cycle.size_end is not None else run.ended_at
            worst, recorder, errors = writer.window(cycle.begin, end)
            checks.append((errors == 0, "the recorder stand-in's inserts all committed (%d failed)" % errors))
        restored = inst.restore()
        run.stash_log()  # the baseline's reset of the installation removes the log
        baseline = baseline_digest = None
        if not self.block.curve:
            baseline, baseline_digest = self.baseline(rep)
        if program_digest is not None and baseline_digest is not None:
            checks.append((program_digest == baseline_digest, "the end state is identical to the baseline's"))
        failed = self.keep(run, checks)
        self.add_run({"scenario": "delete", "rep": rep, "partial": partial, "rows_deleted": len(deleted),
                          "rows_per_s": rate, "recorder": recorder, "restored_files": restored,
                          **run_facts(run, cycle), "checks": checks_json(checks)})
        if failed:
            self.record("delete_program", Value(failed=failed))
            self.record("recorder_delete", Value(failed=failed))
            if not self.block.curve:
                self.record("delete_ratio", Value(failed=failed))
            return
        self.record("delete_program", Value(rate, note=note))
        self.record("recorder_delete", Value(worst, note=note and ("partial: the first %g s of the cycle, its "
                                                                   "closing reads not included" % limit)))
        if self.block.curve:
            pass  # the curve's rate stands alone
        elif baseline is None:
            self.record("delete_ratio", Value(failed=["the baseline's check failed"]))
        else:
            self.record("delete_ratio", Value(rate / baseline, note=note and "from partial runs"))

    def baseline(self, rep):
        """The same rows deleted in one transaction, then the files and emptied day folders.
        Returns the rate and the end state's digest, (None, None) when a check failed."""
        inst = self.large
        inst.use("base", SHARE)
        os.sync()  # as before the program's cycle: the restored files reach the disk first
        rows = sorted(inst.expired_rows)
        self.say("rep %d delete baseline: one transaction for %s rows, then the files, the recorder "
                      "stand-in writing" % (rep, grouped(len(rows))))
        writer = Writer(self, inst, self.label("baseline", rep))
        try:
            began_wall = time.time()
            began = time.perf_counter()
            connection = sqlite3.connect(inst.db, timeout=600, isolation_level=None)
            try:
                connection.execute("BEGIN IMMEDIATE")
                connection.executemany("DELETE FROM VideoEvents WHERE ID=?", ((rid,) for rid, _, _ in rows))
                connection.execute("COMMIT")
            finally:
                connection.close()
            folders = []
            next_report = time.monotonic() + 10
            for done, (_, directory, name) in enumerate(rows):
                os.unlink(os.path.join(directory, name))
                if not folders or folders[-1] != directory:
                    folders.append(directory)
                if done % 1000 == 0 and time.monotonic() > next_report:
                    self.say("rep %d delete baseline: %s of %s files unlinked" % (
                        rep, grouped(done), grouped(len(rows))))
                    next_report = time.monotonic() + 10
            for directory in dict.fromkeys(folders):
                try:
                    os.rmdir(directory)
                except OSError:
                    pass   # still holds files of recordings that stay
            seconds = time.perf_counter() - began
            ended_wall = time.time()
        finally:
            writer.stop()
        self.say("rep %d delete baseline: checking the end state" % rep)
        problems, deleted, digest = inst.check_end_state(inst.expired_ids)
        checks = [(False, p) for p in problems] or [(True, "end state: the expected rows, files and folders")]
        worst, recorder, errors = writer.window(began_wall, ended_wall)
        checks.append((errors == 0, "the recorder stand-in's inserts all committed (%d failed)" % errors))
        inst.restore()
        failed = [text for ok, text in checks if not ok]
        self.add_run({"scenario": "baseline", "rep": rep, "rows": len(rows), "seconds": seconds,
                          "recorder": recorder, "checks": checks_json(checks)})
        if failed:
            self.record("delete_baseline", Value(failed=failed))
            self.record("recorder_baseline", Value(failed=failed))
            return None, None
        rate = len(rows) / seconds
        self.record("delete_baseline", Value(rate))
        self.record("recorder_baseline", Value(worst))
        return rate, digest

    def stop(self, rep):
        # A small archive can be deleted between two looks at the log: the signal then finds
        # nothing to interrupt. Such a try says nothing about the program; it is made again.
        for attempt in range(1, STOP_ATTEMPTS + 1):
            if self.stop_once(rep, attempt == STOP_ATTEMPTS):
                return

    def stop_once(self, rep, last):
        """One SIGTERM while deleting. False when the signal came after the deleting ended and
        another try is left (nothing recorded then)."""
        inst = self.large
        inst.use("base", SHARE)
        wait = self.config.stop_wait
        self.say("rep %d stop: SIGTERM while tidewell is deleting, waiting up to %g s" % (rep, wait))
        run = Run(self, inst, self.label("stop", rep))
        run.start()
        state = run.follow(lambda st: st.first_files_removed > 0 or st.first_age_end is not None)
        checks = []
        sent = None
        if state.first_files_removed > 0 and state.first_age_end is None and run.process.poll() is None:
            sent = time.time()
            run.process.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + wait
            while run.process.poll() is None and time.monotonic() < deadline:
                time.sleep(POLL_S)
            if run.process.poll() is None:
                run.kill("killed %g s after SIGTERM" % wait)
            else:
                run.exit_code = run.process.returncode
                run.ended = "exited with %d" % run.exit_code
        else:
            run.kill("killed: no deletion to interrupt")
        entries = run.log.entries()
        cycles = cycles_of(entries)
        cycle = cycles[0] if cycles else None
        checks.append((sent is not None and cycle is not None and cycle.deleted_before(sent) > 0
                       and (cycle.age_end is None or cycle.age_end > sent),
                       "SIGTERM reached the program while it was deleting"))
        if not checks[-1][0] and not last:
            self.say("rep %d stop: the signal found no deleting to interrupt, once more" % rep)
            inst.restore()
            return False
        seconds = met = None
        parts = {}
        if sent is not None:
            stopped = [e for e in entries if e.text == STOPPED and e.time >= sent - 0.001]
            closing = [e for e in entries if e.text.startswith(CLOSING) and e.time >= sent - 0.001]
            later = [c for c in cycles if c.begin > sent]
            seconds = max(0.0, closing[0].time - sent) if closing else math.inf
            parts = {"exit_code": run.exit_code, "service_is_stopped": bool(stopped),
                     "closing_entry_s": None if math.isinf(seconds) else seconds, "cycles_after": len(later),
                     "ended": run.ended}
            met = (run.exit_code == 0 and bool(stopped) and seconds <= 1.0 and not later)
        inst.restore()
        failed = self.keep(run, checks)
        self.add_run({"scenario": "stop", "rep": rep, "sigterm_at": sent, **parts, **run_facts(run, cycle),
                          "checks": checks_json(checks)})
        if failed:
            self.record("stop", Value(failed=failed))
        else:
            self.record("stop", Value(seconds, met=met, note=stop_note(parts, wait)))
        return True

    def floor(self, rep):
        """The recorder fills a drive at a set rate with the cycle timer ten minutes away: the
        lowest free space with the watch on, against the same run with the watch off."""
        config = self.config
        seen = {}
        for label, watch in (("watch", config.floor_watch), ("baseline", 0)):
            try:
                seen[label] = benchfloor.measure(
                    self.workdir, self.tidewell, "%s-%d" % (label, rep), config.floor_rate, config.floor_seconds,
                    config.floor_headroom, watch, lambda text: self.progress("rep %d floor %s" % (rep, text)))
            except benchfloor.Skipped as why:
                self.progress("rep %d floor: skipped: %s" % (rep, why))
                for figure, *_ in FLOOR_FIGURES:
                    self.record_floor(figure, Value(note="skipped: %s" % why))
                self.add_run({"scenario": "floor", "rep": rep, "skipped": str(why), "checks": []})
                return
            checks = seen[label].pop("checks")
            seen[label]["checks"] = checks_json(checks)
            if seen[label]["log"]:
                self.kept_logs.append({"run": "floor-%s-%d" % (label, rep), "log": seen[label]["log"],
                                       "why": "; ".join(t for ok, t in checks if not ok)})
            self.add_run({"scenario": "floor_" + label, "rep": rep, **seen[label]})
        watch, baseline = seen["watch"], seen["baseline"]
        failed = ["watch on: " + c["check"] for c in watch["checks"] if not c["ok"]] + \
                 ["watch off: " + c["check"] for c in baseline["checks"] if not c["ok"]]
        if failed:
            for figure, *_ in FLOOR_FIGURES:
                self.record_floor(figure, Value(failed=failed))
            return
        goal = benchfloor.FLOOR_MIB * MIB - 6 * watch["actual_rate_bytes_s"]
        note = "watch on: %d cycles, all started by the watch%s; watch off: %s" % (
            watch["cycles"], ", the disk filled" if watch["disk_full"] else ", the disk never full",
            "the disk filled %.1f s in" % baseline["disk_full_at_s"] if baseline["disk_full"] else
            "the disk did not fill in %g s" % config.floor_seconds)
        self.record_floor("floor_watch", Value(watch["lowest_free_bytes"] / MIB, note=note))
        self.record_floor("floor_baseline", Value(baseline["lowest_free_bytes"] / MIB))
        self.record_floor("floor_ratio", Value(watch["lowest_free_bytes"] / goal if goal > 0 else math.inf))

    def record_floor(self, figure, value):
        self.floor_values.setdefault(figure, []).append(value)

    # -- the whole run --------------------------------------------------------------------

    def run(self):
        self.setup()
        for block in self.blocks:
            self.block = block
            try:
                self.setup_block(block)
                for rep in range(1, block.reps + 1):
                    for name in ("walk", "idle", "memory", "delete", "stop"):
                        if name in block.scenarios:
                            try:
                                getattr(self, name)(rep)
                            except (RuntimeError, OSError, sqlite3.Error) as error:
                                self.fail_scenario(name, rep, "%s: %s" % (type(error).__name__, error))
            finally:
                # One installation at a time on the disk.
                if block.root:
                    shutil.rmtree(block.root, ignore_errors=True)
                block.large = block.small = None
        self.block = None
        if "soak" in self.config.scenarios:
            try:
                run_soak(self)
            except (RuntimeError, OSError, sqlite3.Error) as error:
                reason = "%s: %s" % (type(error).__name__, error)
                self.say("failed: %s" % reason)
                self.add_run({"scenario": "soak", "rep": 1, "checks": [{"ok": False, "check": reason}]})
                for fid, *_ in SOAK_FIGURES:
                    self.soak_values[fid] = [Value(failed=[reason])]
            finally:
                if self.block is not None and self.block.root:
                    shutil.rmtree(self.block.root, ignore_errors=True)
                self.block = None
        if "floor" in self.config.scenarios:
            for rep in range(1, self.config.reps + 1):
                try:
                    self.floor(rep)
                except (RuntimeError, OSError) as error:
                    reason = "%s: %s" % (type(error).__name__, error)
                    self.progress("rep %d floor: failed: %s" % (rep, reason))
                    self.add_run({"scenario": "floor", "rep": rep, "checks": [{"ok": False, "check": reason}]})
                    for fid, *_ in FLOOR_FIGURES:
                        if len(self.floor_values.get(fid, [])) < rep:
                            self.record_floor(fid, Value(failed=[reason]))

    def fail_scenario(self, name, rep, reason):
        self.say("rep %d %s: failed: %s" % (rep, name, reason))
        for figure, scenario, *_ in FIGURES:
            owner = {"recorder_delete": "delete", "recorder_baseline": "delete"}.get(figure, scenario)
            if self.block.curve and figure in CURVE_WITHOUT:
                continue
            if owner == name and len(self.block.values[figure]) < rep:
                self.record(figure, Value(failed=[reason]))
        self.add_run({"scenario": name, "rep": rep, "checks": [{"ok": False, "check": reason}]})
        for inst in (self.large, self.small):
            if inst is not None:
                try:
                    inst.restore()
                except OSError:
                    pass


class Soak:
    """What the soak watched: the program's memory and descriptors each second, the cycles."""

    def __init__(self):
        self.samples = []   # (seconds since the epoch, VmRSS kB, open descriptors), twice a second


def process_status(pid):
    """(VmRSS in kB, open descriptors) of a running process, or None."""
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as handle:
            rss = next(int(line.split()[1]) for line in handle if line.startswith("VmRSS:"))
        return rss, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration, ValueError):
        return None


def run_soak(bench):
    """The soak: a kept archive, a writer adding recordings already past their retention, the
    program cleaning every second for minutes. Records the soak's figures on `bench`."""
    config = bench.config
    block = Block("soak", "none", "plain", config.soak_kept, 0, [], 1)
    bench.block = block
    block.root = os.path.join(bench.workdir, block.key)
    os.makedirs(block.root)
    inst = block.large = Installation(bench, os.path.join(block.key, "n"), config.soak_kept, 0, block.index_mode,
                                      block.keys)
    bench.say("generating %s kept recordings (%s)" % (grouped(config.soak_kept), block.title()))
    inst.generate(bench.now)
    inst.survey(bench.now)
    inst.make_variants([])
    inst.use("base", SHARE)
    bench.say("%d s of a writer adding %d expired recordings a second, a cycle every second" % (
        config.soak_seconds, config.soak_rate))
    soak = Soak()
    writer = Writer(bench, inst, "soak", expired_days=inst.retention + 1, period_ms=1000.0 / config.soak_rate)
    # The writer alone first: what the machine makes it wait without the program, for reference.
    alone_from = time.time()
    time.sleep(min(SOAK_ALONE_SECONDS, config.soak_seconds / 6.0))
    alone_to = time.time()
    run = Run(bench, inst, "soak")
    run.start()
    began = time.monotonic()
    next_report = began + 30
    try:
        while time.monotonic() - began < config.soak_seconds and run.process.poll() is None:
            status = process_status(run.process.pid)
            if status:
                soak.samples.append((time.time(), status[0], status[1]))
            if time.monotonic() > next_report:
                bench.say("%d s, %d cycles so far" % (time.monotonic() - began, len(cycles_of(run.log.entries()))))
                next_report += 30
            time.sleep(0.5)
    finally:
        writer.stop()
    stopped = time.time()
    # A whole cycle begun after the writer stopped takes what it wrote last.
    deadline = time.monotonic() + min(600.0, bench.run_timeout)
    while run.process.poll() is None and time.monotonic() < deadline:
        if any(c.begin > stopped and c.size_end is not None for c in cycles_of(run.log.entries())):
            break
        time.sleep(0.2)
    exited_early = run.process.poll() is not None
    run.read_hwm()
    if exited_early:
        run.exit_code = run.process.returncode
        run.ended = "exited by itself with %s" % run.exit_code
    else:
        run.process.send_signal(signal.SIGTERM)
        try:
            run.exit_code = run.process.wait(timeout=config.stop_wait + 60)
            run.ended = "stopped by SIGTERM, exit code %d" % run.exit_code
        except subprocess.TimeoutExpired:
            run.kill("killed: no exit after SIGTERM")
    cycles = cycles_of(run.log.entries())
    written = writer.result.get("inserted", 0)

    bench.say("checking what the soak left")
    checks = [(not exited_early, "the program ran throughout (%s)" % run.ended),
              (run.exit_code == 0, "SIGTERM ended it with exit code 0 (%s)" % run.exit_code),
              (writer.result.get("errors") == 0, "the writer's inserts all committed (%s failed)" %
               writer.result.get("errors")),
              (any(c.begin > stopped and c.size_end is not None for c in cycles),
               "a whole cycle ran after the writer stopped")]
    connection = sqlite3.connect(inst.db)
    try:
        left = connection.execute("SELECT COUNT(*) FROM VideoEvents WHERE ID > ?", (inst.max_id,)).fetchone()[0]
        kept = connection.execute("SELECT COUNT(*) FROM VideoEvents WHERE ID <= ?", (inst.max_id,)).fetchone()[0]
    finally:
        connection.close()
    checks.append((left == 0, "every recording written was deleted (%d of %d rows left)" % (left, written)))
    checks.append((kept == inst.recordings, "every kept recording stays (%d of %d rows)" % (kept, inst.recordings)))
    extra, missing, extra_folders, missing_folders = compare_listings(inst.pristine, scan_names(inst.folders))
    checks.append((not (extra or missing or extra_folders or missing_folders),
                   "the archive on disk is the kept one: %d files left of those written, %d kept files missing, "
                   "%d day folders left (%s)" % (len(extra), len(missing), len(extra_folders), (extra + missing)[:3])))
    logged = sum(len(c.deleted_paths) for c in cycles)
    checks.append((logged == written, "the log reports every recording written deleted (%d of %d)" % (
        logged, written)))
    errors = [e for c in cycles for e in c.errors]
    checks.append((not errors, "no ERROR line (%d: %s)" % (len(errors), errors[:2])))
    failed = bench.keep(run, checks)

    # Memory and descriptors from the end of the first cycle on, the first half against the second.
    first_end = next((c.size_end for c in cycles if c.size_end is not None), None)
    settled = [x for x in soak.samples if first_end is not None and x[0] > first_end]
    half = len(settled) // 2
    growth_mb = fds = None
    if half >= 2:
        growth_mb = (max(x[1] for x in settled[half:]) - max(x[1] for x in settled[:half])) / 1024.0
        fds = min(x[2] for x in settled[half:]) - min(x[2] for x in settled[:half])
    else:
        failed = failed + ["too few samples of the program's memory (%d)" % len(settled)]
    worst, summary, _ = writer.window(alone_to, math.inf)
    alone, _, _ = writer.window(alone_from, alone_to)
    bench.add_run({"scenario": "soak", "rep": 1, "written": written, "cycles": len(cycles),
                   "writer": summary, "samples": soak.samples, "growth_mb": growth_mb, "fds_growth": fds,
                   **run_facts(run, cycles[0] if cycles else None), "checks": checks_json(checks)})
    values = {"soak_cycles": len(cycles), "soak_written": written, "soak_worst": worst,
              "soak_p99": summary.get("p99_ms"), "soak_alone": alone, "soak_memory": growth_mb, "soak_fds": fds}
    for fid, number in values.items():
        bench.soak_values[fid] = [Value(failed=failed)] if failed else [Value(number)]


def cycle_checks(run, cycle, partial_ok=False):
    checks = []
    if run.timed_out:
        checks.append((False, "the cycle did not end within %d s" % run.bench.run_timeout))
    elif run.exited_early:
        checks.append((False, "tidewell exited with %s before the cycle ended (%s)" % (
            run.exit_code, tail_of(run.output))))
    elif cycle is None:
        checks.append((False, "no cleaning cycle began"))
    elif cycle.size_end is None and not partial_ok:
        checks.append((False, "the cycle did not end"))
    else:
        checks.append((True, "a whole cycle ran" if cycle.size_end is not None else "the cycle ran until the limit"))
    return checks


def tail_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read().strip()[-300:] or "no output"
    except OSError:
        return "no output"


def run_facts(run, cycle):
    facts = {"pid": run.process.pid, "ended": run.ended, "exit_code": run.exit_code, "peak_rss_kb": run.hwm_kb}
    if cycle is not None:
        facts.update({
            "cycle_begin": cycle.begin, "age_end": cycle.age_end, "size_begin": cycle.size_begin,
            "size_end": cycle.size_end, "rows_deleted_logged": len(cycle.deletions),
            "files_removed_logged": cycle.files_removed, "folders_removed_logged": cycle.folders_removed,
            "roots": cycle.roots, "error_lines": cycle.errors[:20], "error_line_count": len(cycle.errors)})
    return facts


def checks_json(checks):
    return [{"ok": ok, "check": text} for ok, text in checks]


def stop_note(parts, wait):
    if not parts:
        return None
    said = []
    if parts["closing_entry_s"] is None:
        said.append("no closing entry within %g s (%s)" % (wait, parts["ended"]))
    if parts["exit_code"] != 0:
        said.append("exit code %s" % parts["exit_code"])
    if not parts["service_is_stopped"]:
        said.append('no "Service is stopped"')
    if parts["cycles_after"]:
        said.append("%d cycle(s) began after SIGTERM" % parts["cycles_after"])
    return "; ".join(said) or None


# ---------------------------------------------------------------------------------------------
# the report


def formatted(kind, number):
    if number is None:
        return "n/a"
    if math.isinf(number):
        return "inf"
    if kind == "rate":
        return grouped(int(round(number)))
    if kind == "ratio":
        return "%.3f" % number if number < 10 else "%.1f" % number
    if kind in ("ms", "mb"):
        return "%.1f" % number
    if kind == "count":
        return grouped(int(round(number)))
    return "%.3f" % number


# Figures judged on their worst repetition rather than the median: what a recorder's buffer
# must absorb is its worst wait.
WORST_JUDGED = ("recorder_delete",)

FLOOR_FIGURES = (
    # id, label, format, goal text, goal test
    ("floor_watch", "floor: lowest free space, watch on, MB", "mb", None, None),
    ("floor_baseline", "floor: lowest free space, watch off, MB", "mb", "reference", None),
    ("floor_ratio", "floor: lowest free / (floor - 6 s of writing)", "ratio", ">= 1.00", lambda v: v >= 1.0),
)

SOAK_FIGURES = (
    # id, label, format, goal text, goal test
    ("soak_cycles", "soak: cycles", "count", None, None),
    ("soak_written", "soak: recordings written, each deleted with its file", "count", None, None),
    ("soak_worst", "soak: writer's worst insert wait, ms", "ms", "<= 50", lambda v: v <= 50),
    ("soak_p99", "soak: writer's insert wait, 99th percentile, ms", "ms", None, None),
    ("soak_alone", "soak: writer's worst insert wait alone, before the program starts, ms", "ms", "reference", None),
    ("soak_memory", "soak: memory growth, second half - first, MB", "mb", "<= %g" % SOAK_MEMORY_GOAL_MB,
     lambda v: v <= SOAK_MEMORY_GOAL_MB),
    ("soak_fds", "soak: open descriptors, second half - first", "count", "<= 0", lambda v: v <= 0),
)


def summary_row(fid, label, kind, goal, test, values, worst=False, stop=False):
    """A row of the table: median, min and max over the repetitions, and the verdict (on the
    median, or on the worst repetition)."""
    row = {"id": fid, "label": label, "kind": kind, "goal": goal, "values": [v.number for v in values],
           "notes": [v.note for v in values], "failed": [f for v in values for f in v.failed],
           "judged_on": "worst" if worst else "median"}
    numbers = [v.number for v in values if v.number is not None]
    if row["failed"]:
        row["result"] = "CHECK FAILED"
    elif not numbers:
        row["result"] = "n/a"
    else:
        row["median"] = statistics.median(numbers)
        row["min"] = min(numbers)
        row["max"] = max(numbers)
        if stop:
            row["result"] = "met" if all(v.met for v in values) else "not met"
        elif test is None:
            row["result"] = ""
        else:
            row["result"] = "met" if test(row["max"] if worst else row["median"]) else "not met"
    return row


def curve_rows(bench):
    """The growth curve: per size the cost per recording (and the peak memory), then the cost
    at the largest size against the smallest, repetition by repetition."""
    points = [b for b in bench.blocks if b.curve]
    if not points:
        return []
    rows = []
    costs = {}   # (kind, size) -> [Value per rep]

    def per_rep(block, fid, convert):
        out = []
        for value in block.values[fid]:
            if value.failed or value.number is None or convert(value.number) is None:
                out.append(Value(failed=value.failed, note=value.note))
            else:
                out.append(Value(convert(value.number), note=value.note))
        return out

    for block in points:
        size = block.scale
        costs[("walk", size)] = per_rep(block, "walk_program", lambda r: 1e6 / r if r else None)
        costs[("idle", size)] = per_rep(block, "idle_cycle", lambda s, n=size: s * 1e6 / n)
        costs[("delete", size)] = per_rep(block, "delete_program", lambda r: 1e6 / r if r else None)
        peaks = []
        for rep in range(1, block.reps + 1):
            kb = [r.get("peak_rss_kb") for r in bench.runs
                  if r.get("block") == block.key and r.get("rep") == rep and r.get("peak_rss_kb")]
            memory = block.values["memory_n"][rep - 1] if len(block.values["memory_n"]) >= rep else None
            if memory is not None and memory.failed:
                peaks.append(Value(failed=memory.failed))
            else:
                peaks.append(Value(max(kb) / 1024.0) if kb else Value(failed=["no peak memory read"]))
        costs[("memory", size)] = peaks
    smallest, largest = points[0].scale, points[-1].scale
    for kind, label, unit in (("walk", "walk", "us per file"), ("idle", "idle cycle", "us per recording"),
                              ("delete", "delete", "us per row deleted")):
        for block in points:
            rows.append(summary_row("curve_%s_%d" % (kind, block.scale), "curve %s: %s, %s" % (
                grouped(block.scale), label, unit), "seconds", None, None, costs[(kind, block.scale)]))
        ratios = []
        for low, high in zip(costs[(kind, smallest)], costs[(kind, largest)]):
            if low.failed or high.failed or low.number is None or high.number is None:
                ratios.append(Value(failed=low.failed + high.failed))
            else:
                ratios.append(Value(high.number / low.number))
        rows.append(summary_row("curve_%s_ratio" % kind, "curve: %s per recording, %s / %s" % (
            label, grouped(largest), grouped(smallest)), "ratio", "<= %.2f" % CURVE_RATIO_GOAL,
            lambda v: v <= CURVE_RATIO_GOAL, ratios))
    for block in points:
        rows.append(summary_row("curve_memory_%d" % block.scale, "curve %s: peak RSS of its runs, MB" % grouped(
            block.scale), "mb", "<= 64", lambda v: v <= 64, costs[("memory", block.scale)], worst=True))
    for row in rows:
        row["section"] = "curve"
    return rows


def summarise(bench):
    """The table's rows, block by block, then the curve, the soak and the floor."""
    rows = []
    for block in bench.blocks:
        if block.curve:
            continue
        for fid, scenario, label, kind, goal, test in FIGURES:
            values = block.values[fid]
            if not values:
                continue
            row = summary_row(fid, label, kind, goal, test, values, worst=fid in WORST_JUDGED, stop=fid == "stop")
            row["id"] = fid if block is bench.blocks[0] else "%s/%s" % (block.key, fid)
            row["scenario"] = scenario
            row["section"] = block.key
            row["block"] = block.key
            rows.append(row)
    rows += curve_rows(bench)
    for fid, label, kind, goal, test in SOAK_FIGURES:
        if fid in bench.soak_values:
            row = summary_row(fid, label, kind, goal, test, bench.soak_values[fid], worst=True)
            row["section"] = "soak"
            rows.append(row)
    for fid, label, kind, goal, test in FLOOR_FIGURES:
        if fid in bench.floor_values:
            row = summary_row(fid, label, kind, goal, test, bench.floor_values[fid])
            row["section"] = "floor"
            rows.append(row)
    return rows


def section_title(bench, section):
    config = bench.config
    if section == "curve":
        points = [b for b in bench.blocks if b.curve]
        return ("Growth curve: %s recordings (100 cameras; %s days), K = N / %d, %s; repetitions %s" % (
            " / ".join(grouped(b.scale) for b in points), " / ".join(str(b.retention) for b in points),
            CURVE_SHARE, points[0].title(), ", ".join("%d at %s" % (b.reps, grouped(b.scale)) for b in points)))
    if section == "soak":
        return ("Soak: %s kept recordings (%s), a writer adding %d a second already past their retention "
                "for %d s, a cycle every second" % (grouped(config.soak_kept), "no index of the recorder's, "
                                                    "ID an INTEGER column", config.soak_rate, config.soak_seconds))
    if section == "floor":
        return ("Floor: a tmpfs drive %d MiB above the floor of %d MiB, a writer at %g MiB/s for %g s, the cycle "
                "timer 10 min away; the watch on (%s) against the watch off" % (
                    config.floor_headroom, benchfloor.FLOOR_MIB, config.floor_rate, config.floor_seconds,
                    "every %d s" % config.floor_watch if config.floor_watch else "its default period"))
    block = next(b for b in bench.blocks if b.key == section)
    return "%s: N = %s, K = %s, %d repetition%s" % (
        block.title()[0].upper() + block.title()[1:], grouped(block.scale), grouped(block.delete), block.reps,
        "" if block.reps == 1 else "s")


def render(bench, rows, duration):
    config = bench.config
    lines = []
    if bench.blocks:
        lines.append("Tidewell benchmark: N = %s recordings (%d cameras x %d days), K = %s expired, %d repetition%s"
                     % (grouped(config.scale), min(CAMERAS, max(1, config.scale // 10)), RETENTION_DAYS,
                        grouped(config.delete), config.reps, "" if config.reps == 1 else "s"))
        lines.append("  schemas: %s" % "; ".join(b.title() for b in bench.blocks if not b.curve))
    else:
        lines.append("Tidewell benchmark: %s, %d repetition%s" % (
            " and ".join(s for s in ("soak", "floor") if s in config.scenarios) or "no scenario",
            config.reps, "" if config.reps == 1 else "s"))
    lines.append("  scenarios: %s; delete time limit: %s; stop wait: %g s; recorder stand-in: an insert every 5 ms, "
                 "synchronous=%s" % (", ".join(s for s in SCENARIOS if s in config.scenarios),
                                     "%g s" % config.delete_limit if config.delete_limit else "none",
                                     config.stop_wait, config.recorder_sync))
    program = bench.program
    lines.append("  program: %s (%s build%s)" % (
        program["path"], program.get("build_type") or "unknown",
        ", commit %s on %s" % (program["commit"], program["branch"]) if program.get("commit") else ""))
    machine = bench.machine
    fs = machine.get("filesystem") or {}
    lines.append("Machine: %s cores (%s), %s GiB, kernel %s" % (
        machine["cores"], machine.get("cpu") or "?", machine.get("memory_gib"), machine["kernel"]))
    lines.append("  work folder: %s on %s %s (%s)" % (machine["workdir"], fs.get("type", "?"), fs.get("source", "?"),
                                                     fs.get("options", "?")))
    sqlite_info = machine["sqlite"]
    same = sqlite_info["library"] and sqlite_info["library"] == sqlite_info["qt_driver_library"]
    lines.append("  SQLite %s (%s%s)" % (sqlite_info["version"], sqlite_info["library"] or "library not found",
                                         ", also the Qt driver's" if same else
                                         "; Qt driver: %s" % sqlite_info["qt_driver_library"]))
    lines.append("  load average: %s at the start, %s at the end" % (
        " ".join("%.2f" % x for x in machine["load_average_start"]),
        " ".join("%.2f" % x for x in machine.get("load_average_end", ()))))
    headers = ("figure", "median", "min", "max", "goal", "result")
    table = []
    for row in rows:
        if row["result"] in ("CHECK FAILED", "n/a"):
            cells = [row["label"], "-", "-", "-", row["goal"] or "", row["result"]]
        else:
            cells = [row["label"]] + [stop_cell(row[k], config) if row["id"] == "stop" else formatted(row["kind"], row[k])
                                      for k in ("median", "min", "max")] + [row["goal"] or "", row["result"]]
        table.append((row["section"], cells))
    widths = [max(len(str(c[i])) for c in [cells for _, cells in table] + [headers]) for i in range(len(headers))]

    def line(cells):
        return "  ".join(str(c).ljust(w) if i in (0, 4, 5) else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    section = None
    for name, cells in table:
        if name != section:
            section = name
            lines.append("")
            lines.append(section_title(bench, section))
            lines.append(line(headers))
            lines.append(line(["-" * w for w in widths]))
        lines.append(line(cells))
    notes = []
    for row in rows:
        distinct = list(dict.fromkeys(n for n in row["notes"] if n))
        label = row["label"]
        if row.get("block") and row["block"] != bench.blocks[0].key:
            label = "%s [%s]" % (row["label"], row["block"])
        if len(distinct) == 1 and all(row["notes"]):
            notes.append("  %s: %s" % (label, distinct[0]))
        else:
            notes += ["  %s, repetition %d: %s" % (label, i + 1, n) for i, n in enumerate(row["notes"]) if n]
        for failure in dict.fromkeys(row["failed"]):
            notes.append("  %s: check failed: %s" % (label, failure))
    if notes:
        lines.append("")
        lines.append("Notes:")
        lines += notes
    if bench.kept_logs:
        lines.append("  logs of runs whose checks failed: %s" % ", ".join(k["log"] for k in bench.kept_logs))
    lines.append("")
    lines.append("Goals are judged on the median, the recorder's waits, the soak and the peak memory on the worst "
                 "repetition (the stop goal on every repetition). Ratios compare the program with a baseline of the "
                 "same repetition.")
    lines.append("The run took %d min %02d s; raw figures: %s" % (duration // 60, duration % 60, bench.json_path))
    return "\n".join(lines) + "\n"


def stop_cell(number, config):
    return "> %g" % config.stop_wait if math.isinf(number) else "%.3f" % number


# ---------------------------------------------------------------------------------------------
# command line


def parse_arguments(argv):
    scale = env_int("BENCH_SCALE", 1000000)
    parser = argparse.ArgumentParser(
        prog="bench.py", description="Measures Tidewell's cleaning cycle at archive scale against baselines "
                                     "taken in the same run (see tools/README.md).")
    parser.add_argument("--scale", type=int, default=scale, metavar="N",
                        help="recordings in the archive (BENCH_SCALE, default 1000000)")
    parser.add_argument("--delete", type=int, default=None, metavar="K",
                        help="expired recordings the delete scenario deletes (BENCH_DELETE, default 50000, at most "
                             "N/2)")
    parser.add_argument("--reps", type=int, default=env_int("BENCH_REPS", 3), metavar="R",
                        help="repetitions (BENCH_REPS, default 3)")
    parser.add_argument("--scenarios", default=os.environ.get("BENCH_SCENARIOS") or "all", metavar="LIST",
                        help="comma-separated, from %s, or all (BENCH_SCENARIOS, default all)" % ",".join(SCENARIOS))
    parser.add_argument("--indexes", default=os.environ.get("BENCH_INDEXES") or "recorder,none", metavar="LIST",
                        help="comma-separated schemas of indexes, each a block of the table: recorder, the indexes a "
                             "recorder keeps (StartTime; GIndex, StartTime; PathID); none, none of them "
                             "(BENCH_INDEXES, default recorder,none); the ID's own index stays")
    parser.add_argument("--keys", default=os.environ.get("BENCH_KEYS") or "plain,rowid", metavar="LIST",
                        help="comma-separated key styles, each with every --indexes: plain, ID an INTEGER column "
                             "with an index; rowid, ID INTEGER PRIMARY KEY (BENCH_KEYS, default plain,rowid)")
    parser.add_argument("--curve-sizes", default=os.environ.get("BENCH_CURVE_SIZES") or
                        ",".join(str(n) for n in CURVE_SIZES), metavar="LIST",
                        help="archive sizes of the growth curve, smallest first (BENCH_CURVE_SIZES, default %s)" %
                             ",".join(str(n) for n in CURVE_SIZES))
    parser.add_argument("--curve-large-reps", type=int, default=env_int("BENCH_CURVE_LARGE_REPS", 1), metavar="R",
                        help="repetitions of the curve's sizes above N (BENCH_CURVE_LARGE_REPS, default 1)")
    parser.add_argument("--soak-seconds", type=float, default=env_float("BENCH_SOAK_SECONDS", SOAK_SECONDS),
                        metavar="S", help="length of the soak (BENCH_SOAK_SECONDS, default %d)" % SOAK_SECONDS)
    parser.add_argument("--soak-kept", type=int, default=env_int("BENCH_SOAK_KEPT", SOAK_KEPT), metavar="N",
                        help="kept recordings beside the soak's writer (BENCH_SOAK_KEPT, default %d)" % SOAK_KEPT)
    parser.add_argument("--soak-rate", type=int, default=env_int("BENCH_SOAK_RATE", SOAK_RATE), metavar="R",
                        help="expired recordings the soak's writer adds a second (BENCH_SOAK_RATE, default %d)" %
                             SOAK_RATE)
    parser.add_argument("--delete-limit", type=float, default=env_float("BENCH_DELETE_LIMIT", 60), metavar="S",
                        help="seconds the program's delete run may take before it is measured on what it did "
                             "(BENCH_DELETE_LIMIT, default 60; 0: no limit)")
    parser.add_argument("--recorder-sync", default=(os.environ.get("BENCH_RECORDER_SYNC") or "OFF").upper(),
                        choices=("OFF", "NORMAL", "FULL"),
                        help="SQLite synchronous setting of the recorder stand-in's commits (BENCH_RECORDER_SYNC, "
                             "default OFF: its wait is then what the cleaner makes it wait, not the disk's flush)")
    parser.add_argument("--stop-wait", type=float, default=env_float("BENCH_STOP_WAIT", 5), metavar="S",
                        help="seconds to wait for the program to exit after SIGTERM (BENCH_STOP_WAIT, default 5)")
    parser.add_argument("--run-timeout", type=float, default=env_float("BENCH_RUN_TIMEOUT", 3600), metavar="S",
                        help="a run whose cycle has not ended after this long fails (default 3600)")
    parser.add_argument("--floor-rate", type=float, default=env_float("BENCH_FLOOR_RATE", 40), metavar="MIB",
                        help="floor: MiB the writer writes per second (BENCH_FLOOR_RATE, default 40)")
    parser.add_argument("--floor-seconds", type=float, default=env_float("BENCH_FLOOR_SECONDS", 35), metavar="S",
                        help="floor: seconds the writer writes (BENCH_FLOOR_SECONDS, default 35: the baseline's "
                             "disk fills)")
    parser.add_argument("--floor-headroom", type=int, default=env_int("BENCH_FLOOR_HEADROOM", 270), metavar="MIB",
                        help="floor: MiB free above the floor at the start (BENCH_FLOOR_HEADROOM, default 270)")
    parser.add_argument("--floor-watch", type=int, default=env_int("BENCH_FLOOR_WATCH", 0), metavar="S",
                        help="floor: FreeSpaceWatchSeconds of the watched run (BENCH_FLOOR_WATCH; default: left "
                             "out, the program's default of 5 s)")
    parser.add_argument("--tidewell", default=os.environ.get("BENCH_TIDEWELL") or
                        os.path.join(REPO, "build-bench", "bin", "tidewell"),
                        help="the executable (default build-bench/bin/tidewell, the Release build of make bench)")
    parser.add_argument("--out", default=os.path.join(REPO, "build", "bench"),
                        help="folder for the JSON and text results (default build/bench)")
    parser.add_argument("--workdir", default=os.environ.get("BENCH_WORKDIR") or None,
                        help="folder in which the temporary installations are made (BENCH_WORKDIR, default $TMPDIR "
                             "or /tmp); it decides the file system measured")
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--keep-logs", action="store_true",
                        help="copy every run's log and the recorder stand-in's samples next to the results, not "
                             "only those of failed checks")
    config = parser.parse_args(argv)
    if config.delete is None:
        config.delete = env_int("BENCH_DELETE", min(50000, config.scale // 2))
    names = [s.strip() for s in config.scenarios.split(",") if s.strip()]
    if names == ["all"]:
        names = list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown or not names:
        raise SetupError("unknown scenario %s (known: %s, all)" % (", ".join(unknown) or "''", ", ".join(SCENARIOS)))
    for name in list(names):
        for needed in NEEDS.get(name, ()):
            if needed not in names:
                names.append(needed)
    config.scenarios = set(names)
    config.tidewell = os.path.abspath(config.tidewell)
    config.indexes = [i.strip() for i in config.indexes.split(",") if i.strip()]
    config.keys = [k.strip() for k in config.keys.split(",") if k.strip()]
    if not config.indexes or any(i not in INDEX_MODES for i in config.indexes):
        raise SetupError("--indexes takes %s, separated by commas" % " or ".join(INDEX_MODES))
    if not config.keys or any(k not in KEY_STYLES for k in config.keys):
        raise SetupError("--keys takes %s, separated by commas" % " or ".join(KEY_STYLES))
    try:
        config.curve_sizes = sorted(int(n.replace("_", "")) for n in config.curve_sizes.split(",") if n.strip())
    except ValueError:
        raise SetupError("--curve-sizes takes whole numbers separated by commas") from None
    if "curve" in config.scenarios and (len(config.curve_sizes) < 2 or config.curve_sizes[0] < 40):
        raise SetupError("the curve needs two sizes or more, each at least 40")
    if config.curve_large_reps < 1 or config.soak_seconds <= 0 or config.soak_kept < 10 or config.soak_rate < 1:
        raise SetupError("--curve-large-reps, --soak-seconds, --soak-kept and --soak-rate must be above 0 "
                         "(--soak-kept at least 10)")
    if config.scale < 10:
        raise SetupError("BENCH_SCALE must be at least 10")
    if not 1 <= config.delete <= config.scale // 2:
        raise SetupError("BENCH_DELETE must lie between 1 and N/2 (%d)" % (config.scale // 2))
    if config.reps < 1:
        raise SetupError("BENCH_REPS must be at least 1")
    if config.delete_limit < 0 or config.stop_wait <= 0:
        raise SetupError("the delete limit must not be negative and the stop wait must be above 0")
    if config.floor_rate <= 0 or config.floor_seconds <= 0 or config.floor_headroom < 0 or config.floor_watch < 0:
        raise SetupError("the floor's rate and seconds must be above 0, its headroom and watch period not negative")
    config.floor_watch = config.floor_watch or None
    return config


def main(argv=None):
    def interrupt(signum, frame):  # noqa: ARG001 - signal handler signature
        raise Interrupted()

    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    bench = None
    status = 0
    try:
        config = parse_arguments(argv)
        bench = Bench(config)
        bench.run()
        bench.machine["load_average_end"] = os.getloadavg()
        rows = summarise(bench)
        duration = int(bench.progress.elapsed())
        os.makedirs(bench.out, exist_ok=True)
        bench.json_path = os.path.join(bench.out, "bench-%s.json" % bench.stamp)
        text = render(bench, rows, duration)
        document = {"format": JSON_FORMAT, "started": bench.stamp, "duration_s": duration,
                    "config": {"scale": config.scale, "delete": config.delete, "reps": config.reps,
                               "scenarios": sorted(config.scenarios), "index_modes": config.indexes,
                               "key_styles": config.keys,
                               "blocks": [{"key": b.key, "indexes": b.index_mode, "keys": b.keys, "scale": b.scale,
                                           "delete": b.delete, "reps": b.reps, "retention_days": b.retention,
                                           "scenarios": b.scenarios, "curve": b.curve} for b in bench.blocks],
                               "curve_sizes": config.curve_sizes, "soak_seconds": config.soak_seconds,
                               "soak_kept": config.soak_kept, "soak_rate": config.soak_rate,
                               "delete_limit_s": config.delete_limit,
                               "stop_wait_s": config.stop_wait, "interval_ms": INTERVAL_MS,
                               "recorder_period_ms": 5, "recorder_synchronous": config.recorder_sync,
                               "cameras": CAMERAS, "retention_days": RETENTION_DAYS,
                               "floor_rate_mib_s": config.floor_rate, "floor_seconds": config.floor_seconds,
                               "floor_headroom_mib": config.floor_headroom, "floor_watch_s": config.floor_watch},
                    "machine": bench.machine, "program": bench.program, "figures": rows, "runs": bench.runs,
                    "kept_logs": bench.kept_logs,
                    "checks_held": all(not row["failed"] for row in rows)}
        with open(bench.json_path, "w", encoding="utf-8") as handle:
            json.dump(document, handle, indent=1, default=str)
        shutil.copyfile(bench.json_path, os.path.join(bench.out, "latest.json"))
        with open(os.path.join(bench.out, "bench-%s.txt" % bench.stamp), "w", encoding="utf-8") as handle:
            handle.write(text)
        sys.stdout.write(text)
        status = 0 if document["checks_held"] else 1
    except SetupError as error:
        sys.stderr.write("bench: %s\n" % error)
        status = 2
    except (KeyboardInterrupt, Interrupted):
        sys.stderr.write("bench: interrupted; removing the temporary installations\n")
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        end_children()
        if bench is not None and bench.workdir:
            shutil.rmtree(bench.workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

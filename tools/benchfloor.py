"""The benchmark's floor scenario (tools/bench.py runs it): a recorder filling a drive faster
than the cycle timer fires, with Tidewell's free-space watch on, then off as the baseline.

Each run mounts a tmpfs of its own as drive D: (its size sets the free space at the start: the
floor plus `headroom` MiB), generates one camera on it (66 recordings of 5 MiB, 30-day
retention, share 1.0 so that only the floor matters, the cycle timer ten minutes away), starts
`tidewell -e`, runs tools/floorwriter.py (files and rows at a set rate) and stops the program
with SIGTERM. The writer's own sampler gives the lowest free space seen. The program is read
only through its log, its files and the database; the tmpfs is unmounted afterwards.

Only the Python standard library, `mount` and `umount` are used.
"""

import datetime
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "samplearchive.py")
FLOOR_WRITER = os.path.join(HERE, "floorwriter.py")

MIB = 1048576
FLOOR_MIB = 1000           # the program's free-space floor (DeleteFilesToSize::kFloorMegabytes)
RECORDINGS = 66
RECORDING_MIB = 5
TIMER_MS = 600000          # ten minutes: no timer cycle during a run
OLE_EPOCH = datetime.datetime(1899, 12, 30)

WATCH_LINE = re.compile(r"^Disk D: has (\d+\.\d) megabytes free, below the floor of 1000 megabytes: "
                        r"a cleaning cycle starts now$")
ENTRY = re.compile(r"^\((\d\d):(\d\d):(\d\d):(\d{3})\) .{6}\|(.{5})\| (.*)$")


class Skipped(Exception):
    """The scenario cannot run here (no tmpfs can be mounted, too little memory)."""


def memory_available_mib():
    try:
        with open("/proc/meminfo", encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def log_entries(install_dir, pid):
    """(level, text) of every entry of the run's log files, in order."""
    base = os.path.join(install_dir, "videolog", "Tidewell")
    entries = []
    for day in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        path = os.path.join(base, day, "%d.log" % pid)
        if os.path.isfile(path):
            with open(path, "rb") as handle:
                for raw in handle.read().split(b"\n"):
                    match = ENTRY.match(raw.rstrip(b"\r").decode("latin-1"))
                    if match:
                        entries.append((match.group(5).strip(), match.group(6)))
    return entries


def measure(workdir, tidewell, label, rate, seconds, headroom, watch_seconds, progress):
    """One run. `watch_seconds` None leaves FreeSpaceWatchSeconds out of the ini file (the
    program's default), 0 turns the watch off. Returns what the run saw and its checks:
    {"lowest_free_bytes", "start_free_bytes", "actual_rate_bytes_s", "written_bytes",
     "disk_full", "disk_full_at_s", "cycles", "watch_lines", "timer_cycles", "rows_deleted",
     "files_removed", "errors", "checks": [(ok, text)], "log": path of a kept copy or None}.
    Raises Skipped when the scenario cannot run here."""
    root = os.path.join(workdir, "floor-%s" % label)
    volume = os.path.join(root, "volume")
    os.makedirs(volume)
    size = RECORDINGS * RECORDING_MIB + FLOOR_MIB + headroom
    available = memory_available_mib()
    if available is not None and available < size + 512:
        raise Skipped("a tmpfs of %d MiB needs more memory than the %.0f MiB available" % (size, available))
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size, "tidewell-bench", volume],
                             capture_output=True, text=True, check=False)
    if mounted.returncode != 0:
        raise Skipped("no tmpfs can be mounted here: %s" % (mounted.stderr.strip() or "mount failed"))
    process = None
    try:
        out = os.path.join(root, "install")
        generated = subprocess.run(
            [sys.executable, GENERATOR, "generate", out, "--quiet", "--drive", "D=" + volume,
             "--camera", "name=Gate,days=30,folder=D:\\Video\\Gate", "--recordings", str(RECORDINGS),
             "--days", "20", "--file-size", str(RECORDING_MIB * MIB), "--size-spread", "0",
             "--content", "full", "--protected", "0", "--share", "1.0", "--interval", str(TIMER_MS)],
            capture_output=True, text=True, check=False)
        if generated.returncode != 0:
            raise RuntimeError("samplearchive.py failed: %s" % generated.stderr.strip()[-300:])
        with open(os.path.join(out, "manifest.json"), encoding="utf-8") as handle:
            manifest = json.load(handle)
        camera = manifest["cameras"][0]
        if watch_seconds is not None:
            with open(manifest["ini"]["file"], "a", encoding="utf-8") as handle:
                handle.write("FreeSpaceWatchSeconds=%d\n" % watch_seconds)

        env = dict(os.environ, TIDEWELL_REGISTRY=manifest["registry"]["file"])
        output = open(os.path.join(root, "tidewell.out"), "wb")
        process = subprocess.Popen([os.path.abspath(tidewell), "-e"], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
        output.close()
        deadline = time.monotonic() + 60
        while not any(t.startswith("CameraLoader loadCameras") for _, t in
                      log_entries(manifest["install_dir"], process.pid)):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("tidewell did not start (exit %s)" % process.poll())
            time.sleep(0.02)

        progress("%s: writing %g MiB/s for %g s, %d MiB above the floor, the watch %s" % (
            label, rate, seconds, headroom,
            "off" if watch_seconds == 0 else "every %d s" % (watch_seconds or 5)))
        seen_path = os.path.join(root, "writer.json")
        written = subprocess.run(
            [sys.executable, FLOOR_WRITER, manifest["database"], camera["local_folder"], "--out", seen_path,
             "--rate", str(rate), "--seconds", str(seconds), "--gindex", str(camera["gindex"]),
             "--path-id", str(camera["path_id"])],
            capture_output=True, text=True, check=False)
        if written.returncode != 0:
            raise RuntimeError("floorwriter.py failed: %s" % written.stderr.strip()[-300:])
        with open(seen_path, encoding="utf-8") as handle:
            seen = json.load(handle)
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

        entries = log_entries(manifest["install_dir"], process.pid)
        texts = [t for _, t in entries]
        watch_at = [i for i, t in enumerate(texts) if WATCH_LINE.match(t)]
        begins = [i for i, t in enumerate(texts) if t == "deleteFilesAndRecordBdOnInterval begin"]
        announced = sum(1 for b in begins if any(w < b and not any(
            texts[k].startswith("Cycle summary: ") for k in range(w, b)) for w in watch_at))
        result = {
            "label": label, "watch_seconds": watch_seconds, "volume_mib": size,
            "lowest_free_bytes": seen["lowest_free_bytes"], "start_free_bytes": seen["start_free_bytes"],
            "lowest_free_at_s": seen["lowest_free_at_s"], "actual_rate_bytes_s": writing_rate(seen),
            "written_bytes": seen["written_bytes"], "rows_written": seen["rows"],
            "disk_full": seen["disk_full"], "disk_full_at_s": seen["disk_full_at_s"],
            "cycles": len(begins), "watch_lines": len(watch_at), "timer_cycles": len(begins) - announced,
            "rows_deleted": sum(1 for t in texts if t.startswith("File removed, remove from db ")),
            "files_removed": sum(1 for t in texts if t.startswith("File to delete ")),
            "errors": [t for level, t in entries if level == "ERROR"][:20],
            "series": seen["series"], "exit_code": process.returncode, "log": None,
        }
        checks = [
            (writing_rate(seen) >= 0.8 * rate * MIB,
             "the writer kept at least 80%% of its rate (%.1f MiB/s)" % (writing_rate(seen) / MIB)),
            (seen["row_errors"] == 0, "every recording written was listed (%d inserts failed)" % seen["row_errors"]),
            (result["timer_cycles"] == 0, "no cycle but the watch's ran (%d did)" % result["timer_cycles"]),
            (not result["errors"], "no ERROR line (%s)" % "; ".join(result["errors"][:3])),
            (process.returncode == 0, "tidewell stopped with exit code 0 (%s)" % process.returncode),
        ]
        if watch_seconds == 0:
            checks.append((len(begins) == 0, "no cycle ran with the watch off (%d did)" % len(begins)))
        else:
            checks.append((seen["lowest_free_bytes"] < FLOOR_MIB * MIB and result["watch_lines"] > 0,
                           "the drive fell below the floor and the watch started a cycle"))
        checks += end_state_checks(manifest, camera, texts, seen)
        result["checks"] = checks
        if any(not ok for ok, _ in checks):
            for path in sorted(os.listdir(os.path.join(manifest["install_dir"], "videolog", "Tidewell"))):
                candidate = os.path.join(manifest["install_dir"], "videolog", "Tidewell", path,
                                         "%d.log" % process.pid)
                if os.path.isfile(candidate):
                    kept = os.path.join(workdir, "floor-%s.log" % label)
                    shutil.copyfile(candidate, kept)
                    result["log"] = kept
        return result
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        subprocess.run(["umount", volume], capture_output=True, check=False)
        shutil.rmtree(root, ignore_errors=True)


def writing_rate(seen):
    """Bytes per second the writer wrote until it stopped or met a full disk."""
    until = seen["disk_full_at_s"] if seen["disk_full"] else seen["elapsed_s"]
    return seen["written_bytes"] / until if until else 0.0


def end_state_checks(manifest, camera, texts, seen):
    """Whatever went, went whole: every row left names a file that is there, every row the log
    deleted had its file removed, and the rows add up."""
    connection = sqlite3.connect(manifest["database"])
    try:
        rows = connection.execute("SELECT StartTime, FileName FROM VideoEvents").fetchall()
    finally:
        connection.close()
    missing = 0
    for start, name in rows:
        day = (OLE_EPOCH + datetime.timedelta(days=start)).strftime("%Y_%m_%d")
        if not os.path.exists(os.path.join(camera["local_folder"], day, name)):
            missing += 1
    deleted = sum(1 for t in texts if t.startswith("File removed, remove from db "))
    removed = sum(1 for t in texts if t.startswith("File to delete "))
    return [
        (missing == 0, "every row left names a file on the drive (%d do not)" % missing),
        (removed == deleted, "every deleted row's file was removed (%d rows, %d files)" % (deleted, removed)),
        (len(rows) == RECORDINGS + seen["rows"] - deleted,
         "the rows add up: %d at the start + %d written - %d deleted = %d left" % (
             RECORDINGS, seen["rows"], deleted, len(rows))),
    ]

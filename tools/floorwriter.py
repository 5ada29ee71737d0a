#!/usr/bin/env python3
"""Stands in for a video recorder filling its archive drive at a set rate, and watches the drive.

Writes recording files into one camera's archive folder, in the day folder of each file's start
(yyyy_MM_dd, local time), at --rate mebibytes per second, paced by the clock in chunks of 1 MiB,
and, once a file is complete, lists it in VideoArchive.db as the recorder does: one unprotected
VideoEvents row per file (IDs after the table's highest), each insert its own transaction. A
thread samples the drive's free space (statvfs, the space an unprivileged writer can fill) every
10 ms. It prints "ready" on stdout once it has begun, runs for --seconds (or until SIGTERM or
SIGINT), then writes what it saw to --out as JSON:

    {"rate_mib_s": 40.0, "seconds": 30.0, "elapsed_s": ..., "written_bytes": n, "files": n,
     "rows": n, "row_errors": n, "actual_rate_bytes_s": ..., "start_free_bytes": n,
     "lowest_free_bytes": n, "lowest_free_at_s": ..., "final_free_bytes": n, "samples": n,
     "disk_full": bool, "disk_full_at_s": ..., "write_errors": [...], "series": [[t, free], ...]}

`disk_full` is true when a write met ENOSPC (a recorder losing footage); the writer then retries
every 100 ms without catching up what it could not write. `series` holds the free space every
0.5 s. Times are seconds since the writer began. A writer that falls behind (a loaded machine)
catches up at most one second of writing at once. Only the Python standard library is used.
"""

import argparse
import datetime
import errno
import json
import os
import sqlite3
import sys
import threading
import time

from recorderwriter import stop_requests  # beside this file

MIB = 1048576
CHUNK = MIB
OLE_EPOCH = datetime.datetime(1899, 12, 30)
INSERT = ("INSERT INTO VideoEvents (ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID, ProtectedRec) "
          "VALUES (?,?,?,?,?,?,?,NULL)")
KEPT_ERRORS = 20
SAMPLE_S = 0.01
SERIES_S = 0.5


def ole(moment):
    delta = moment - OLE_EPOCH
    return (delta.days * 86400 + delta.seconds + delta.microseconds / 1e6) / 86400


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Sampler(threading.Thread):
    """The drive's free space every SAMPLE_S seconds: the lowest seen and a coarse series."""

    def __init__(self, path, begun):
        super().__init__(daemon=True)
        self.path = path
        self.begun = begun
        self.stop = threading.Event()
        self.lowest = None
        self.lowest_at = None
        self.last = None
        self.samples = 0
        self.series = []

    def sample(self):
        free = free_bytes(self.path)
        at = time.monotonic() - self.begun
        self.samples += 1
        self.last = free
        if self.lowest is None or free < self.lowest:
            self.lowest = free
            self.lowest_at = at
        if not self.series or at - self.series[-1][0] >= SERIES_S:
            self.series.append((round(at, 3), free))

    def run(self):
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(SAMPLE_S)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="floorwriter.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("database", help="VideoArchive.db to list the recordings in")
    parser.add_argument("folder", help="local archive folder of the camera (its day folders go below)")
    parser.add_argument("--out", required=True, help="JSON file for what the writer saw")
    parser.add_argument("--rate", type=float, default=40.0, help="MiB written per second (default 40)")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to write (default 30)")
    parser.add_argument("--file-mib", type=int, default=8, help="MiB per recording file (default 8)")
    parser.add_argument("--gindex", type=int, default=1, help="camera of the rows (default 1)")
    parser.add_argument("--path-id", type=int, default=1, help="VideoArchive row of the folder (default 1)")
    parser.add_argument("--busy-timeout", type=float, default=60.0,
                        help="seconds an insert waits for a lock before it fails (default 60)")
    args = parser.parse_args(argv)
    if args.rate <= 0 or args.seconds <= 0 or args.file_mib <= 0:
        parser.error("--rate, --seconds and --file-mib must be above 0")

    stopping = stop_requests()

    connection = sqlite3.connect(args.database, timeout=args.busy_timeout, isolation_level=None)
    next_id = (connection.execute("SELECT MAX(ID) FROM VideoEvents").fetchone()[0] or 0) + 1
    os.makedirs(args.folder, exist_ok=True)

    begun = time.monotonic()
    start_free = free_bytes(args.folder)
    sampler = Sampler(args.folder, begun)
    sampler.sample()
    sampler.start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    chunk = b"\0" * CHUNK
    seconds_per_chunk = CHUNK / (args.rate * MIB)
    chunks_per_file = args.file_mib
    written = files = rows = row_errors = 0
    write_errors = []
    full_at = None
    next_tick = begun
    handle = None
    file_start = None
    file_name = None
    file_bytes = 0
    try:
        while not stopping and time.monotonic() - begun < args.seconds:
            if handle is None:
                file_start = datetime.datetime.now()
                day = os.path.join(args.folder, file_start.strftime("%Y_%m_%d"))
                os.makedirs(day, exist_ok=True)
                file_name = "rec%02d_%s_%d.mp4" % (args.gindex, file_start.strftime("%H%M%S"), next_id)
                handle = open(os.path.join(day, file_name), "wb", buffering=0)
                file_bytes = 0
            try:
                handle.write(chunk)
                written += CHUNK
                file_bytes += CHUNK
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                if full_at is None:
                    full_at = time.monotonic() - begun
                if len(write_errors) < KEPT_ERRORS:
                    write_errors.append(str(error))
                time.sleep(0.1)
                next_tick = time.monotonic()
                continue
            if file_bytes >= chunks_per_file * CHUNK:
                handle.close()
                handle = None
                try:
                    connection.execute(INSERT, (next_id, ole(file_start), ole(datetime.datetime.now()),
                                                file_name, file_bytes, args.gindex, args.path_id))
                    rows += 1
                except sqlite3.Error as error:
                    row_errors += 1
                    if len(write_errors) < KEPT_ERRORS:
                        write_errors.append("insert: %s" % error)
                next_id += 1
                files += 1
            next_tick += seconds_per_chunk
            now = time.monotonic()
            if next_tick > now:
                time.sleep(next_tick - now)
            elif now - next_tick > 1.0:
                next_tick = now - 1.0
    finally:
        if handle is not None:
            handle.close()
        connection.close()
        sampler.stop.set()
        sampler.join()
        sampler.sample()
        elapsed = time.monotonic() - begun
        with open(args.out, "w", encoding="utf-8") as out:
            json.dump({"rate_mib_s": args.rate, "seconds": args.seconds, "elapsed_s": round(elapsed, 3),
                       "written_bytes": written, "files": files, "rows": rows, "row_errors": row_errors,
                       "actual_rate_bytes_s": written / elapsed if elapsed > 0 else 0.0,
                       "start_free_bytes": start_free, "lowest_free_bytes": sampler.lowest,
                       "lowest_free_at_s": round(sampler.lowest_at, 3), "final_free_bytes": sampler.last,
                       "samples": sampler.samples, "disk_full": full_at is not None,
                       "disk_full_at_s": None if full_at is None else round(full_at, 3),
                       "write_errors": write_errors, "series": sampler.series}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Stands in for the video recorder writing its database while Tidewell cleans it.

Inserts one VideoEvents row every --period-ms milliseconds into VideoArchive.db, each insert its
own transaction (as the recorder commits a finished recording), and records how long every
insert took, waits for locks included. It prints "ready" on stdout once the first insert has
committed, runs until SIGTERM or SIGINT, then writes its samples to --out as JSON:

    {"period_ms": 5, "synchronous": "OFF", "first_id": ..., "inserted": n, "errors": n, "error_texts": [...],
     "samples": [[start, seconds, ok], ...]}

`start` is the insert's start in seconds since the epoch (time.time()), `seconds` its duration
and `ok` whether it committed. Commits are not flushed to the disk by default
(`--synchronous OFF`): the wait measured is then what other connections make the writer wait,
not the disk's own flush latency, which on a busy machine exceeds the 5-ms period by itself and
would leave the writer holding the database all the time. The rows are protected
(ProtectedRec = 1) and newer than anything else, so no cleaning policy ever chooses them and a
benchmark's expected end state (rows up to the archive's own highest ID) is not disturbed. Only
the Python standard library is used.

With --expired-days D it stands in for a recorder whose recordings are already past a retention
of fewer than D days (the soak of `make bench`): each row starts D days before now, is
unprotected, and its file (one byte) is written into --folder's day folder of that start before
the row is inserted, as a recorder writes the file first. The folder given is the archive
folder's local path; a day folder removed by the cleaner meanwhile is made again.
"""

import argparse
import datetime
import errno
import json
import os
import signal
import sqlite3
import sys
import time

OLE_EPOCH = datetime.datetime(1899, 12, 30)
INSERT = ("INSERT INTO VideoEvents (ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID, ProtectedRec) "
          "VALUES (?,?,?,?,?,?,?,?)")
# Error texts kept in the output; the count covers the rest.
KEPT_ERRORS = 20


def ole_of(moment):
    delta = moment - OLE_EPOCH
    return (delta.days * 86400 + delta.seconds + delta.microseconds / 1e6) / 86400


def ole_now():
    return ole_of(datetime.datetime.now())


def write_file(folder, moment, name):
    """The recording's one-byte file in its day folder below `folder`, made again when the
    cleaner has just removed the emptied folder."""
    directory = os.path.join(folder, moment.strftime("%Y_%m_%d"))
    for _ in range(100):
        os.makedirs(directory, exist_ok=True)
        try:
            fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileNotFoundError:
            continue
        try:
            os.write(fd, b"\0")
        finally:
            os.close(fd)
        return
    raise OSError(errno.ENOENT, "the day folder kept vanishing", directory)


def stop_requests():
    """A list that SIGTERM and SIGINT append their number to from now on, so that a loop can end
    at its next step."""
    stopping = []

    def stop(signum, frame):  # noqa: ARG001 - signal handler signature
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    return stopping


def main(argv=None):
    parser = argparse.ArgumentParser(prog="recorderwriter.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("database", help="VideoArchive.db to write into")
    parser.add_argument("--out", required=True, help="JSON file for the samples")
    parser.add_argument("--period-ms", type=float, default=5.0, help="one insert every this many ms (default 5)")
    parser.add_argument("--first-id", type=int, required=True, help="ID of the first inserted row (then +1)")
    parser.add_argument("--gindex", type=int, default=1, help="camera of the rows (default 1)")
    parser.add_argument("--path-id", type=int, default=1, help="archive folder of the rows (default 1)")
    parser.add_argument("--synchronous", choices=("OFF", "NORMAL", "FULL"), default="OFF",
                        help="SQLite's synchronous setting for the writer's commits (default OFF)")
    parser.add_argument("--busy-timeout", type=float, default=120.0,
                        help="seconds an insert waits for a lock before it fails (default 120)")
    parser.add_argument("--expired-days", type=float,
                        help="rows start this many days before now, unprotected, each with its file (see above)")
    parser.add_argument("--folder", help="with --expired-days: the archive folder's local path")
    args = parser.parse_args(argv)
    if args.expired_days is not None and not args.folder:
        parser.error("--expired-days needs --folder")

    stopping = stop_requests()

    connection = sqlite3.connect(args.database, timeout=args.busy_timeout, isolation_level=None)
    connection.execute("PRAGMA synchronous=%s" % args.synchronous)
    period = args.period_ms / 1000.0
    samples = []
    errors = []
    error_count = 0
    next_id = args.first_id
    ready = False
    next_tick = time.monotonic()
    try:
        while not stopping:
            name = "rec%02d_%d.mp4" % (args.gindex, next_id)
            protected = 1
            if args.expired_days is None:
                start = ole_now()
            else:
                moment = datetime.datetime.now() - datetime.timedelta(days=args.expired_days)
                start = ole_of(moment)
                protected = None
                write_file(args.folder, moment, name)
            wall = time.time()
            begun = time.perf_counter()
            ok = True
            try:
                connection.execute(INSERT, (next_id, start, start + 5.0 / 86400, name, 1048576, args.gindex,
                                            args.path_id, protected))
            except sqlite3.Error as error:
                ok = False
                error_count += 1
                if len(errors) < KEPT_ERRORS:
                    errors.append(str(error))
            samples.append((round(wall, 6), round(time.perf_counter() - begun, 6), ok))
            if ok:
                next_id += 1
                if not ready:
                    ready = True
                    sys.stdout.write("ready\n")
                    sys.stdout.flush()
            # One insert per period, never a burst to catch up after a long wait.
            next_tick += period
            now = time.monotonic()
            if next_tick > now:
                time.sleep(next_tick - now)
            else:
                next_tick = now
    finally:
        connection.close()
        with open(args.out, "w", encoding="utf-8") as handle:
            json.dump({"period_ms": args.period_ms, "synchronous": args.synchronous, "first_id": args.first_id,
                       "inserted": next_id - args.first_id, "errors": error_count, "error_texts": errors,
                       "samples": samples}, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Sample installations of the video recorder, for Tidewell's tests, demo and benchmarks.

`generate` writes a whole recorder installation into an empty output folder: the registry
stand-in with its drive map, the recorder's ini file, VideoArchive.db (VideoEvents,
VideoArchive, Cameras), camera settings in plain and encrypted form, and the recordings as
files in day folders. `summary` reads an installation through its registry stand-in and
prints, per camera and per drive, the recordings and bytes in the database and on disk.

Only the Python standard library and the `openssl` command are used. Everything written is
deterministic for a given --seed and --now. See tools/README.md and `--help` of each command.
"""

import argparse
import base64
import datetime
import hashlib
import json
import math
import os
import random
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import urllib.parse
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

FIRST_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz"
FALLBACK_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz"
DRIVES_SECTION = "Drives"
INI_NAME = "zarelraduzoraz.ini"
DB_NAME = "VideoArchive.db"
MANIFEST_NAME = "manifest.json"
REGISTRY_NAME = "registry.ini"
MANIFEST_FORMAT = "tidewell-sample-archive/1"

# OLE automation dates count days from this local midnight; the fraction is the time of day.
OLE_EPOCH = datetime.datetime(1899, 12, 30)
SECONDS_PER_DAY = 86400

INI_KEYS = {
    "share": "PercentageVideoArchiveOnDisk",
    "interval": "TimeAfterStartsDeletingFiles",
    "passphrase": "SettingsPassphrase",
    "camera-password": "DefaultCameraPassword",
}

SETTINGS_KINDS = ("plain", "encrypted", "empty", "null", "garbage")
# empty: no bytes; sparse: the recorded size without blocks; full: the recorded size in zero
# bytes; byte: one zero byte whatever the recorded size (a real file that frees a block).
CONTENT_KINDS = ("empty", "sparse", "full", "byte")

# Characters a folder name of the recorder may not hold; the recorder drops them from the
# default folder it builds from a camera's name.
FORBIDDEN_CHARS = re.compile(r'[:*?"<>|]')
DRIVE_PREFIX = re.compile(r"[A-Za-z]:[\\/]")

# The ID columns in the two styles a recorder may declare them: "plain", an INTEGER column beside
# SQLite's own rowid (with a plain index, below), or "rowid", INTEGER PRIMARY KEY, which makes the
# ID the rowid itself (unique, and the table ordered by it).
KEY_STYLES = ("plain", "rowid")
ID_COLUMN = {"plain": "ID INTEGER", "rowid": "ID INTEGER PRIMARY KEY"}


def schema(key_style):
    return (
        "CREATE TABLE VideoArchive (%s, Path TEXT, ObjType INTEGER, GIndex INTEGER, "
        "CreateTime REAL, Param INTEGER)" % ID_COLUMN[key_style],
        "CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)",
        "CREATE TABLE VideoEvents (%s, StartTime REAL, EndTime REAL, FileName TEXT, "
        "FileSize INTEGER, GIndex INTEGER, PathID INTEGER, ProtectedRec INTEGER)" % ID_COLUMN[key_style],
    )


# A plain (non-unique) index: it makes deleting by ID cheap without adding a constraint that
# would stop tests from storing hostile IDs afterwards. The "rowid" style needs none.
ID_INDEX = "CREATE INDEX VideoEvents_ID ON VideoEvents (ID)"
# The indexes a recorder plausibly keeps for its own queries: by time, by camera and time, and
# by folder. The benchmarks measure with and without them.
RECORDER_INDEXES = (
    "CREATE INDEX VideoEvents_StartTime ON VideoEvents (StartTime)",
    "CREATE INDEX VideoEvents_GIndex_StartTime ON VideoEvents (GIndex, StartTime)",
    "CREATE INDEX VideoEvents_PathID ON VideoEvents (PathID)",
)

BATCH_ROWS = 20000


class ToolError(Exception):
    """A problem with the parameters or the output folder; reported without a traceback."""


# ---------------------------------------------------------------------------------------------
# Windows path texts


def clean_path(text):
    """Cleans a folder text as the settings reader does on Windows: backslashes become slashes,
    repeated separators and "." parts go, ".." parts are resolved, a trailing slash is dropped."""
    text = text.replace("\\", "/")
    if not text:
        return ""
    prefix = "//" if text.startswith("//") else ("/" if text.startswith("/") else "")
    parts = []
    for part in text[len(prefix):].split("/"):
        if part in ("", "."):
            continue
        if part == ".." and parts and parts[-1] != ".." and not parts[-1].endswith(":"):
            parts.pop()
            continue
        parts.append(part)
    cleaned = prefix + "/".join(parts)
    if re.fullmatch(r"[A-Za-z]:", cleaned):
        cleaned += "/"
    return cleaned or prefix or "."


def native(text):
    return text.replace("/", "\\")


def drop_forbidden(text):
    """Removes the characters a folder may not hold, keeping the colon of a drive designator
    (text in front of the first drive designator is dropped)."""
    match = DRIVE_PREFIX.search(text)
    if not match:
        return FORBIDDEN_CHARS.sub("", text)
    return match.group(0) + FORBIDDEN_CHARS.sub("", text[match.end():])


def default_folder(program_dir, camera_name):
    """The camera's default archive folder: the Video folder beside the program, then the
    camera's name, in the cleaned Windows form without a trailing backslash (cleaned again once
    the forbidden characters are gone: "Gate/?" gives ...\\Video\\Gate, ".<." climbs like "..")."""
    video_root = native(clean_path(program_dir + "\\" + "Video"))
    return native(clean_path(drop_forbidden(clean_path(video_root + "\\" + camera_name))))


def camera_folder(program_dir, camera_name, folder_text):
    """The archive folder the camera uses: its ArchiveFolder text as the settings reader stores
    it, or the default folder when there is none (or when the text names the default)."""
    default = default_folder(program_dir, camera_name)
    if folder_text is None:
        return default, True
    stored = native(clean_path(folder_text))
    if not stored or native(clean_path(drop_forbidden(clean_path(stored)))) == default:
        return default, True
    return stored, False


def drive_letter(win_path):
    match = re.match(r"([A-Za-z]):", win_path)
    return match.group(1).upper() if match else None


def to_local(win_path, drives):
    """The local form of a Windows path through the drive map; None when it has none
    (a UNC path, or a drive that is not mapped)."""
    if win_path.startswith("\\\\") or win_path.startswith("//"):
        return None
    letter = drive_letter(win_path)
    if letter is not None:
        root = drives.get(letter)
        if root is None:
            return None
        rest = win_path[2:].replace("\\", "/").lstrip("/")
        return os.path.join(root, rest) if rest else root
    return win_path.replace("\\", "/")


# ---------------------------------------------------------------------------------------------
# Dates


def ole_seconds(moment):
    """Whole seconds from the OLE epoch to a naive local date-time."""
    delta = moment - OLE_EPOCH
    return delta.days * SECONDS_PER_DAY + delta.seconds


def ole_from_seconds(seconds):
    return seconds / SECONDS_PER_DAY


def from_ole(value):
    """The naive local date-time of an OLE automation date, to the nearest second."""
    return OLE_EPOCH + datetime.timedelta(seconds=round(value * SECONDS_PER_DAY))


def day_folder_of_seconds(seconds):
    return (OLE_EPOCH + datetime.timedelta(days=seconds // SECONDS_PER_DAY)).strftime("%Y_%m_%d")


# ---------------------------------------------------------------------------------------------
# Camera settings


def settings_key(passphrase):
    return hashlib.sha256(passphrase.encode("utf-8")).hexdigest()


def run_openssl(arguments, data):
    try:
        result = subprocess.run(["openssl"] + arguments, input=data, capture_output=True, check=False)
    except OSError as error:
        raise ToolError("cannot run openssl: %s" % error) from error
    if result.returncode != 0:
        raise ToolError("openssl failed: %s" % result.stderr.decode("utf-8", "replace").strip())
    return result.stdout


def encrypt_settings(xml_text, passphrase):
    """Base64 of the AES-256-ECB ciphertext of the UTF-8 text, zero-padded to whole blocks,
    keyed with the SHA-256 of the passphrase."""
    data = xml_text.encode("utf-8")
    data += b"\0" * (-len(data) % 16)
    cipher = run_openssl(["enc", "-aes-256-ecb", "-nopad", "-nosalt", "-K", settings_key(passphrase)], data)
    return base64.b64encode(cipher).decode("ascii")


def decrypt_settings(text, passphrase):
    """The settings text behind an encrypted value, cut at its first zero byte; None when it
    cannot be decoded."""
    try:
        cipher = base64.b64decode(re.sub(r"[^A-Za-z0-9+/=]", "", text))
    except ValueError:
        return None
    cipher += b"\0" * (-len(cipher) % 16)
    if not cipher:
        return None
    plain = run_openssl(["enc", "-d", "-aes-256-ecb", "-nopad", "-nosalt", "-K", settings_key(passphrase)], cipher)
    return plain.split(b"\0", 1)[0].decode("utf-8", "replace")


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def settings_xml(camera):
    """A camera settings document as the recorder writes it (root element Camera)."""
    g = camera["gindex"]
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        "<Camera>",
        "  <Brand>%s</Brand>" % escape(camera["brand"]),
        "  <Model>%s</Model>" % escape(MODELS.get(camera["brand"], "IPC-2000")),
        "  <DeviceType>IPC</DeviceType>",
        "  <Network>",
        "    <IP>192.168.%d.%d</IP>" % (10 + g // 250, 1 + g % 250),
        "    <HttpPort>80</HttpPort>",
        "    <RtspPort>554</RtspPort>",
        "    <SSL>false</SSL>",
        "    <SubnetMask>255.255.255.0</SubnetMask>",
        "  </Network>",
        "  <SpecialAccount>",
        "    <UserName>%s</UserName>" % b64("operator%d" % g),
        "    <Password>%s</Password>" % b64("Cam%d-%s" % (g, hashlib.sha1(camera["name"].encode()).hexdigest()[:8])),
        "  </SpecialAccount>",
        "  <RecordParams>",
        "    <Codec>H.264</Codec>",
        "    <Resolution>1920x1080</Resolution>",
        "    <RequiredFPS>25</RequiredFPS>",
        "  </RecordParams>",
        "  <Archive>",
    ]
    if camera["days_text"] is not None:
        lines.append("    <DaysInArchive>%s</DaysInArchive>" % escape(camera["days_text"]))
    if camera["folder_text"] is not None:
        lines.append("    <ArchiveFolder>%s</ArchiveFolder>" % escape(camera["folder_text"]))
    lines += [
        "    <RecordingFragmentLength>5</RecordingFragmentLength>",
        "    <RecordOnAlarm>true</RecordOnAlarm>",
        "  </Archive>",
    ]
    if camera["brand"].lower() == "tarvo":
        lines += ["  <ONVIF>", "    <Enabled>true</Enabled>", "  </ONVIF>"]
    lines.append("</Camera>")
    return "\n".join(lines) + "\n"


def retention_of(days_text):
    """Days in archive as the settings reader takes them: 30 when missing or empty, the integer
    when the text is one, 0 otherwise."""
    if days_text is None or days_text == "":
        return 30
    return int(days_text) if re.fullmatch(r"[+-]?[0-9]+", days_text) else 0


# ---------------------------------------------------------------------------------------------
# Cameras: the built-in plan and --camera specifications

PLAN = (
    # name, days text (None: no element), own folder (None: default folder), settings, brand
    ("Cam 1", "7", "{d}:\\Video\\Cam1", "plain", "Dahua"),
    ("Cam 2", "14", "{d}:\\Archive\\cam2", "encrypted", "Hikvision"),
    ("Entrance", "0", None, "plain", "Axis"),
    ("Yard", None, None, "encrypted", "Tarvo"),
)
PLAN_EXTRA_DAYS = ("7", "14", "0", "3", "30")
MODELS = {"Dahua": "IPC-HFW2431S", "Hikvision": "DS-2CD2143G2", "Axis": "P3245-V", "Tarvo": "TV-IP400"}

SPEC_KEYS = ("name", "gindex", "days", "folder", "path", "settings", "brand", "recordings")


def plan_cameras(count, archive_drives, nested):
    cameras = []
    for i in range(count):
        drive = archive_drives[i % len(archive_drives)]
        if i < len(PLAN):
            name, days, folder, settings, brand = PLAN[i]
        else:
            name = "Cam %d" % (i + 1)
            days = PLAN_EXTRA_DAYS[i % len(PLAN_EXTRA_DAYS)]
            folder = "{d}:\\Video\\Cam%d" % (i + 1)
            settings = "encrypted" if i % 2 else "plain"
            brand = ("Dahua", "Hikvision", "Axis")[i % 3]
        cameras.append({
            "name": name, "gindex": i + 1, "days_text": days,
            "folder_text": folder.format(d=drive) if folder else None,
            "path": None, "settings": settings, "brand": brand, "recordings": None,
        })
    if nested:
        # A folder that holds the folder of "Cam 2" (or a sibling of it when the plan is short).
        cameras.append({
            "name": "Overview", "gindex": count + 1, "days_text": "30",
            "folder_text": "%s:\\Archive" % archive_drives[1 % len(archive_drives)],
            "path": None, "settings": "plain", "brand": "Axis", "recordings": None,
        })
    return cameras


def uniform_cameras(count, days, archive_drives):
    """Cameras that differ only in name and folder: the same retention, plain settings, each on
    a folder of its own. Benchmarks use them so that every camera costs the same."""
    return [{
        "name": "Cam %d" % (i + 1), "gindex": i + 1, "days_text": str(days),
        "folder_text": "%s:\\Video\\Cam%d" % (archive_drives[i % len(archive_drives)], i + 1),
        "path": None, "settings": "plain", "brand": ("Dahua", "Hikvision", "Axis")[i % 3], "recordings": None,
    } for i in range(count)]


def parse_camera_spec(spec, position):
    camera = {
        "name": "Cam %d" % (position + 1), "gindex": position + 1, "days_text": None,
        "folder_text": None, "path": None, "settings": "plain", "brand": "Dahua", "recordings": None,
    }
    for item in spec.split(","):
        if "=" not in item:
            raise ToolError("camera spec %r: %r is not key=value" % (spec, item))
        key, value = item.split("=", 1)
        key = key.strip()
        if key not in SPEC_KEYS:
            raise ToolError("camera spec %r: unknown key %r (known: %s)" % (spec, key, ", ".join(SPEC_KEYS)))
        if key == "name":
            camera["name"] = value
        elif key == "gindex":
            camera["gindex"] = parse_int(value, "gindex")
        elif key == "days":
            camera["days_text"] = value
        elif key == "folder":
            camera["folder_text"] = value
        elif key == "path":
            camera["path"] = value
        elif key == "settings":
            if value not in SETTINGS_KINDS:
                raise ToolError("camera spec %r: settings must be one of %s" % (spec, ", ".join(SETTINGS_KINDS)))
            camera["settings"] = value
        elif key == "brand":
            camera["brand"] = value
        elif key == "recordings":
            camera["recordings"] = parse_int(value, "recordings", minimum=0)
    return camera


def parse_int(text, what, minimum=None):
    try:
        value = int(text)
    except ValueError:
        raise ToolError("%s: %r is not an integer" % (what, text)) from None
    if minimum is not None and value < minimum:
        raise ToolError("%s: %d is below %d" % (what, value, minimum))
    return value


def share_out(total, cameras):
    """Recordings per camera: explicit counts stay, the rest of the total is spread evenly."""
    free = [c for c in cameras if c["recordings"] is None]
    remaining = max(0, total - sum(c["recordings"] for c in cameras if c["recordings"] is not None))
    for index, camera in enumerate(free):
        camera["recordings"] = remaining // len(free) + (1 if index < remaining % len(free) else 0)


def share_out_expired(total, cameras, days):
    """Expired recordings per camera: the total spread evenly over the cameras whose settings
    load with a retention above 0 (the others are never cleaned by age), each taking at most its
    own recordings. The remaining recordings must stay inside the retention, with a day to spare."""
    for camera in cameras:
        camera["expired"] = 0
    if total <= 0:
        return
    eligible = [c for c in cameras if c["retention_days"] and c["retention_days"] > 0]
    if not eligible:
        raise ToolError("--expired needs a camera whose settings load with a retention above 0")
    left = total
    while left > 0:
        open_ = [c for c in eligible if c["expired"] < c["recordings"]]
        if not open_:
            raise ToolError("--expired %d is more than the %d recordings of the cameras cleaned by age" % (
                total, sum(c["recordings"] for c in eligible)))
        share = max(1, left // len(open_))
        for camera in open_:
            take = min(share, camera["recordings"] - camera["expired"], left)
            camera["expired"] += take
            left -= take
            if left == 0:
                break
    for camera in eligible:
        if camera["expired"] and days >= camera["retention_days"]:
            raise ToolError("--days %d reaches the %d-day retention of %s: its kept recordings would expire "
                            "too (use fewer days)" % (days, camera["retention_days"], camera["name"]))


# ---------------------------------------------------------------------------------------------
# generate


def prepare_output(out, replace):
    if os.path.isdir(out) and os.listdir(out):
        manifest = os.path.join(out, MANIFEST_NAME)
        ours = False
        if os.path.isfile(manifest):
            try:
                with open(manifest, encoding="utf-8") as handle:
                    ours = json.load(handle).get("format") == MANIFEST_FORMAT
            except (OSError, ValueError):
                ours = False
        if not replace:
            raise ToolError("output folder %s is not empty (--replace removes an earlier sample)" % out)
        if not ours:
            raise ToolError("output folder %s holds no sample manifest; not removing it" % out)
        shutil.rmtree(out)
    elif os.path.exists(out) and not os.path.isdir(out):
        raise ToolError("output %s exists and is not a folder" % out)
    os.makedirs(out, exist_ok=True)


def parse_now(text):
    if text is None:
        return datetime.datetime.now().replace(microsecond=0)
    try:
        return datetime.datetime.fromisoformat(text).replace(tzinfo=None, microsecond=0)
    except ValueError:
        raise ToolError("--now: %r is not YYYY-MM-DDTHH:MM:SS" % text) from None


def write_registry(path, key_mode, install_path, drives, unmapped):
    lines = []
    if key_mode == "first":
        lines += ["[%s]" % FIRST_KEY, "Installpath=%s" % install_path, "Version=7.4.2", ""]
    elif key_mode == "fallback":
        lines += ["[%s]" % FALLBACK_KEY, "Installpath=%s" % install_path, "Version=7.4.2", ""]
    else:
        lines += ["[%s]" % FIRST_KEY, "Version=7.4.2", ""]
    lines.append("[%s]" % DRIVES_SECTION)
    for letter in sorted(drives):
        if letter not in unmapped:
            lines.append("%s=%s" % (letter, drives[letter]))
    with open(path, "w", encoding="utf-8", newline="\n") as handle:
        handle.write("\n".join(lines) + "\n")


def ini_values(args):
    values = {
        "share": args.share,
        "interval": args.interval,
        "passphrase": args.passphrase,
        "camera-password": args.camera_password,
    }
    for name in args.omit or ():
        values[name] = None
    return values


def write_ini(path, values):
    lines = ["[Server]", "Port=8090", "", "[Tidewell]"]
    for name, key in INI_KEYS.items():
        if values[name] is not None:
            lines.append("%s=%s" % (key, values[name]))
    with open(path, "w", encoding="utf-8", newline="\n") as handle:
        handle.write("\n".join(lines) + "\n")


def create_file(directory_fd, name, size, content, zeros):
    """Writes one recording's file into the open day folder; returns the bytes written."""
    if content == "empty":
        # One call instead of open and close: a million empty files are mostly this.
        os.mknod(name, 0o644 | stat.S_IFREG, dir_fd=directory_fd)
        return 0
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=directory_fd)
    try:
        if content == "sparse":
            if size:
                os.ftruncate(fd, size)
            return size
        if content == "byte":
            os.write(fd, b"\0")
            return 1
        left = size
        while left > 0:
            left -= os.write(fd, zeros[:min(left, len(zeros))])
        return size
    finally:
        os.close(fd)


def generate(args):
    out = os.path.abspath(args.out)
    install_path = args.install_path
    program_dir = install_path.rstrip("\\")
    if drive_letter(program_dir) is None or len(program_dir) < 2:
        raise ToolError("--install-path must start with a drive letter, such as C:\\Recorder")
    if args.days <= 0:
        raise ToolError("--days must be greater than 0")
    if not 0.0 <= args.protected <= 1.0:
        raise ToolError("--protected must lie between 0 and 1")
    if args.file_size < 0 or not 0.0 <= args.size_spread <= 1.0:
        raise ToolError("--file-size must not be negative and --size-spread must lie between 0 and 1")
    archive_drives = [d.strip().upper() for d in args.archive_drives.split(",") if d.strip()]
    if not archive_drives or any(not re.fullmatch(r"[A-Z]", d) for d in archive_drives):
        raise ToolError("--archive-drives takes drive letters separated by commas, such as D,E")
    drive_overrides = {}
    for item in args.drive or ():
        letter, sep, local = item.partition("=")
        if not sep or not re.fullmatch(r"[A-Za-z]", letter) or not local:
            raise ToolError("--drive takes LETTER=DIRECTORY, not %r" % item)
        drive_overrides[letter.upper()] = os.path.abspath(local)
    unmapped = {u.strip().upper() for u in (args.unmapped or ())}

    if args.camera and args.uniform is not None:
        raise ToolError("--uniform and --camera exclude each other")
    if args.camera:
        cameras = [parse_camera_spec(spec, i) for i, spec in enumerate(args.camera)]
    else:
        if args.cameras < 1:
            raise ToolError("--cameras must be at least 1")
        if args.uniform is not None:
            if args.uniform < 0:
                raise ToolError("--uniform takes a retention of 0 days or more")
            cameras = uniform_cameras(args.cameras, args.uniform, archive_drives)
        else:
            cameras = plan_cameras(args.cameras, archive_drives, args.nested)
    gindexes = [c["gindex"] for c in cameras]
    if len(set(gindexes)) != len(gindexes):
        raise ToolError("two cameras share a GIndex")
    share_out(args.recordings, cameras)

    values = ini_values(args)
    ini_passphrase = values["passphrase"]
    encrypt_passphrase = args.encrypt_passphrase
    if encrypt_passphrase is None:
        encrypt_passphrase = ini_passphrase if ini_passphrase is not None else "Pelto47"
    for camera in cameras:
        kind = camera["settings"]
        camera["loads"] = kind == "plain" or (kind == "encrypted" and ini_passphrase == encrypt_passphrase)
        camera["retention_days"] = retention_of(camera["days_text"]) if camera["loads"] else None
    if args.expired < 0:
        raise ToolError("--expired must not be negative")
    share_out_expired(args.expired, cameras, args.days)

    # Each camera's folder and the VideoArchive rows (one per distinct folder path).
    folders = []
    folder_ids = {}
    for camera in cameras:
        folder, is_default = camera_folder(program_dir, camera["name"], camera["folder_text"])
        camera["archive_folder"] = folder
        camera["default_folder"] = is_default
        camera["archive_path"] = camera["path"] if camera["path"] is not None else folder + "\\"
        if camera["archive_path"] not in folder_ids:
            folder_ids[camera["archive_path"]] = len(folders) + 1
            folders.append({"id": len(folders) + 1, "path": camera["archive_path"], "gindex": camera["gindex"]})
        camera["path_id"] = folder_ids[camera["archive_path"]]

    letters = {drive_letter(program_dir)} | set(drive_overrides)
    letters |= {drive_letter(f["path"]) for f in folders if drive_letter(f["path"])}
    drives = {}
    for letter in sorted(letters):
        drives[letter] = drive_overrides.get(letter, os.path.join(out, "drives", letter))
    if drive_letter(program_dir) in unmapped:
        raise ToolError("the installation's drive cannot be unmapped")

    prepare_output(out, args.replace)
    for letter, local in drives.items():
        if letter not in unmapped:
            os.makedirs(local, exist_ok=True)
    visible = {l: d for l, d in drives.items() if l not in unmapped}
    install_local = to_local(program_dir, visible)
    os.makedirs(install_local, exist_ok=True)

    registry_path = os.path.join(out, REGISTRY_NAME)
    write_registry(registry_path, args.registry_key, install_path, drives, unmapped)
    ini_path = os.path.join(install_local, INI_NAME)
    if not args.no_ini:
        write_ini(ini_path, values)
    db_path = os.path.join(install_local, DB_NAME)

    now = parse_now(args.now)
    expired_content = args.expired_content or args.content
    now_seconds = ole_seconds(now)
    # The folders were created before the oldest recording, expired ones included.
    oldest_days = max([args.days] + [c["retention_days"] + 2 for c in cameras if c["expired"]])
    begin_seconds = now_seconds - oldest_days * SECONDS_PER_DAY

    connection = sqlite3.connect(db_path)
    try:
        connection.execute("PRAGMA synchronous=OFF")
        connection.execute("PRAGMA journal_mode=MEMORY")
        for statement in schema(args.key_style):
            connection.execute(statement)
        connection.execute("BEGIN")
        connection.executemany(
            "INSERT INTO VideoArchive (ID, Path, ObjType, GIndex, CreateTime, Param) VALUES (?,?,?,?,?,?)",
            [(f["id"], f["path"], 1, f["gindex"], ole_from_seconds(begin_seconds - SECONDS_PER_DAY), 0)
             for f in folders])

        camera_rows = []
        for camera in cameras:
            kind = camera["settings"]
            xml_text = settings_xml(camera)
            if kind == "plain":
                stored = xml_text
            elif kind == "encrypted":
                stored = encrypt_settings(xml_text, encrypt_passphrase)
            elif kind == "empty":
                stored = ""
            elif kind == "null":
                stored = None
            else:
                stored = "Settings-not-readable=" + camera["name"]
            camera_rows.append((camera["gindex"], camera["name"], stored))
        connection.executemany("INSERT INTO Cameras (GIndex, Name, Settings) VALUES (?,?,?)", camera_rows)

        zeros = bytes(min(max(args.file_size * 2, 1), 1 << 20)) if "full" in (args.content, expired_content) \
            else b""
        next_id = 1
        insert = ("INSERT INTO VideoEvents (ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID, "
                  "ProtectedRec) VALUES (?,?,?,?,?,?,?,?)")
        for index, camera in enumerate(cameras):
            next_id = write_recordings(connection, insert, camera, index, len(cameras), next_id, args,
                                       now_seconds, visible, zeros, expired_content)
        connection.execute("COMMIT")
        indexes = ([] if args.no_index or args.key_style == "rowid" else [ID_INDEX]) + \
            (list(RECORDER_INDEXES) if args.recorder_indexes else [])
        for statement in indexes:
            connection.execute(statement)
    finally:
        connection.close()

    manifest = build_manifest(args, out, registry_path, install_path, install_local, ini_path, values,
                              db_path, drives, unmapped, cameras, folders, now, encrypt_passphrase, visible,
                              [statement.split()[2] for statement in indexes])
    manifest_path = args.manifest or os.path.join(out, MANIFEST_NAME)
    with open(manifest_path, "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, indent=2, ensure_ascii=False)
        handle.write("\n")
    if not args.quiet:
        totals = manifest["totals"]
        print("Generated %d recordings (%d protected, %d bytes) for %d cameras in %s" % (
            totals["recordings"], totals["protected"], totals["bytes"], len(cameras), out))
        print("Registry stand-in: %s" % registry_path)
        print("Manifest: %s" % manifest_path)
    return 0


def write_recordings(connection, insert, camera, index, camera_count, next_id, args, now_seconds, drives,
                     zeros, expired_content):
    """Writes one camera's recordings, oldest first, and returns the next free ID. The kept
    recordings spread evenly over the last --days days; the camera's expired ones (if any) over
    the day that ends one day before its retention does, so they stay expired and the kept ones
    stay inside the retention for about a day after generation."""
    count = camera["recordings"]
    expired = camera["expired"]
    gindex = camera["gindex"]
    local_folder = to_local(camera["archive_path"], drives)
    camera.update(local_folder=local_folder, protected=0, bytes=0, file_bytes=0, files=0,
                  first_id=next_id, oldest=None, newest=None, day_folders=0)
    if count == 0:
        return next_id
    kept = count - expired
    span = args.days * SECONDS_PER_DAY
    kept_step = span / kept if kept else float(span)
    expired_step = SECONDS_PER_DAY / expired if expired else float(SECONDS_PER_DAY)
    duration = max(1, min(300, int(min(kept_step, expired_step)) - 1))
    kept_phase = int(kept_step * index / camera_count)
    expired_phase = int(expired_step * index / camera_count)
    kept_begin = now_seconds - span
    expired_begin = now_seconds - (camera["retention_days"] or 0) * SECONDS_PER_DAY - 2 * SECONDS_PER_DAY
    # Rounded up, so a small sample with a share above 0 still has a protected recording. Expired
    # recordings are never protected: every one of them is the age policy's to delete.
    protected_total = min(kept, math.ceil(kept * args.protected - 1e-9))
    protected_at = {k * kept // protected_total for k in range(protected_total)} if protected_total else set()
    rng = random.Random(args.seed * 1000003 + gindex)
    low = args.file_size * (1.0 - args.size_spread)
    width = args.file_size * 2.0 * args.size_spread
    day_names = {}
    open_day = None
    day_fd = None
    rows = []
    try:
        for i in range(count):
            if i < expired:
                start = expired_begin + min(expired_phase + int(i * expired_step), SECONDS_PER_DAY - duration - 1)
                content = expired_content
            else:
                k = i - expired
                start = kept_begin + min(kept_phase + int(k * kept_step), span - duration - 1)
                content = args.content
            if i == 0:
                first_start = start
            day = start // SECONDS_PER_DAY
            day_name = day_names.get(day)
            if day_name is None:
                day_name = day_names[day] = day_folder_of_seconds(start)
            tod = start - day * SECONDS_PER_DAY
            file_name = "ch%02d_%02d%02d%02d_%d.mp4" % (gindex, tod // 3600, tod // 60 % 60, tod % 60, next_id)
            size = int(low + width * rng.random()) if width else int(low)
            protected = 1 if i >= expired and (i - expired) in protected_at else None
            rows.append((next_id, ole_from_seconds(start), ole_from_seconds(start + duration), file_name, size,
                         gindex, camera["path_id"], protected))
            if local_folder is not None:
                if day_name != open_day:
                    if day_fd is not None:
                        os.close(day_fd)
                        day_fd = None
                    directory = os.path.join(local_folder, day_name)
                    os.makedirs(directory, exist_ok=True)
                    day_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
                    open_day = day_name
                camera["file_bytes"] += create_file(day_fd, file_name, size, content, zeros)
                camera["files"] += 1
            camera["bytes"] += size
            if protected:
                camera["protected"] += 1
            next_id += 1
            if len(rows) >= BATCH_ROWS:
                connection.executemany(insert, rows)
                rows = []
    finally:
        if day_fd is not None:
            os.close(day_fd)
    if rows:
        connection.executemany(insert, rows)
    camera["oldest"] = (OLE_EPOCH + datetime.timedelta(seconds=first_start)).isoformat()
    camera["newest"] = (OLE_EPOCH + datetime.timedelta(seconds=start)).isoformat()
    camera["day_folders"] = len(day_names)
    return next_id


def build_manifest(args, out, registry_path, install_path, install_local, ini_path, values, db_path,
                   drives, unmapped, cameras, folders, now, encrypt_passphrase, visible, indexes):
    camera_entries = []
    for camera in cameras:
        camera_entries.append({
            "gindex": camera["gindex"],
            "name": camera["name"],
            "settings": camera["settings"],
            "encrypted": camera["settings"] == "encrypted",
            "settings_load": camera["loads"],
            "days_text": camera["days_text"],
            "retention_days": camera["retention_days"],
            "folder_text": camera["folder_text"],
            "default_folder": camera["default_folder"],
            "archive_folder": camera["archive_folder"],
            "archive_path": camera["archive_path"],
            "path_id": camera["path_id"],
            "local_folder": camera["local_folder"],
            "recordings": camera["recordings"],
            "protected": camera["protected"],
            "bytes": camera["bytes"],
            "files": camera["files"],
            "file_bytes": camera["file_bytes"],
            "day_folders": camera.get("day_folders", 0),
            "expired": camera["expired"],
            "first_id": camera["first_id"],
            "oldest": camera["oldest"],
            "newest": camera["newest"],
        })
    drive_entries = {}
    for letter in sorted(drives):
        drive_entries[letter] = {"local": drives[letter], "mapped": letter not in unmapped,
                                 "folders": [], "recordings": 0, "protected": 0, "bytes": 0}
    drive_entries_other = {"folders": [], "recordings": 0, "protected": 0, "bytes": 0}
    for folder in folders:
        letter = drive_letter(folder["path"])
        entry = drive_entries.get(letter, drive_entries_other)
        entry["folders"].append(folder["path"])
        for camera in cameras:
            if camera["path_id"] == folder["id"]:
                entry["recordings"] += camera["recordings"]
                entry["protected"] += camera["protected"]
                entry["bytes"] += camera["bytes"]
    if drive_entries_other["folders"]:
        drive_entries[""] = drive_entries_other
    return {
        "format": MANIFEST_FORMAT,
        "output": out,
        "now": now.isoformat(),
        "days": args.days,
        "seed": args.seed,
        "content": args.content,
        "expired_content": args.expired_content or args.content,
        "indexes": indexes,
        "key_style": args.key_style,
        "registry": {
            "file": registry_path,
            "key": {"first": FIRST_KEY, "fallback": FALLBACK_KEY, "none": FIRST_KEY}[args.registry_key],
            "installpath": None if args.registry_key == "none" else install_path,
            "drives": {l: d for l, d in sorted(visible.items())},
        },
        "install_path": install_path,
        "install_dir": install_local,
        "ini": {
            "file": None if args.no_ini else ini_path,
            "values": {INI_KEYS[name]: value for name, value in values.items()},
        },
        "encrypt_passphrase": encrypt_passphrase,
        "database": db_path,
        "folders": [{"id": f["id"], "path": f["path"], "local": to_local(f["path"], visible)} for f in folders],
        "cameras": camera_entries,
        "drives": drive_entries,
        "totals": {
            "cameras": len(cameras),
            "recordings": sum(c["recordings"] for c in cameras),
            "protected": sum(c["protected"] for c in cameras),
            "expired": sum(c["expired"] for c in cameras),
            "bytes": sum(c["bytes"] for c in cameras),
            "files": sum(c["files"] for c in cameras),
            "file_bytes": sum(c["file_bytes"] for c in cameras),
        },
    }


# ---------------------------------------------------------------------------------------------
# summary


def read_registry(path):
    """Sections of the registry stand-in as {section: {name: value}}, values verbatim."""
    sections = {}
    current = None
    try:
        with open(path, encoding="utf-8") as handle:
            for raw in handle:
                line = raw.rstrip("\r\n")
                stripped = line.strip()
                if not stripped or stripped[0] in ";#":
                    continue
                if stripped.startswith("[") and stripped.endswith("]"):
                    current = sections.setdefault(stripped[1:-1], {})
                elif current is not None and "=" in line:
                    name, value = line.split("=", 1)
                    current[name.strip()] = value
    except OSError as error:
        raise ToolError("cannot read the registry stand-in %s: %s" % (path, error)) from None
    return sections


def find_section(sections, name):
    for key, values in sections.items():
        if key.lower() == name.lower():
            return values
    return None


def find_value(values, name):
    for key, value in values.items():
        if key.lower() == name.lower():
            return value
    return None


def read_ini_group(path, group):
    values = {}
    current = None
    try:
        with open(path, encoding="utf-8") as handle:
            for raw in handle:
                stripped = raw.strip()
                if stripped.startswith("[") and stripped.endswith("]"):
                    current = stripped[1:-1]
                elif current == group and "=" in stripped:
                    name, value = stripped.split("=", 1)
                    values[name.strip()] = value.strip()
    except OSError:
        return None
    return values


def camera_retention(settings, passphrase):
    """(days, folder text) from a Settings value, or (None, None) when it does not read."""
    if not settings:
        return None, None
    try:
        root = ElementTree.fromstring(settings)
    except ElementTree.ParseError:
        if passphrase is None:
            return None, None
        try:
            text = decrypt_settings(settings, passphrase)
            root = ElementTree.fromstring(text) if text else None
        except (ToolError, ElementTree.ParseError):
            root = None
    if root is None or root.tag != "Camera":
        return None, None
    days = root.find("Archive/DaysInArchive")
    folder = root.find("Archive/ArchiveFolder")
    return retention_of(days.text or "" if days is not None else None), (folder.text if folder is not None else None)


def summarize(registry_path):
    sections = read_registry(registry_path)
    key = find_section(sections, FIRST_KEY)
    if key is None:
        key = find_section(sections, FALLBACK_KEY) or {}
    installpath = find_value(key, "Installpath") or ""
    drives = {k.upper(): v for k, v in (find_section(sections, DRIVES_SECTION) or {}).items()}
    install_folder = installpath + "\\"
    install_local = to_local(install_folder, drives)
    if install_local is None:
        raise ToolError("the installation folder %s has no local form in the drive map" % install_folder)
    db_path = os.path.join(install_local, DB_NAME)
    if not os.path.isfile(db_path):
        raise ToolError("no database at %s" % db_path)
    ini = read_ini_group(os.path.join(install_local, INI_NAME), "Tidewell") or {}
    passphrase = ini.get("SettingsPassphrase")

    connection = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(db_path), uri=True)
    try:
        camera_rows = connection.execute("SELECT GIndex, Name, Settings FROM Cameras").fetchall()
        folder_rows = connection.execute("SELECT ID, Path FROM VideoArchive").fetchall()
        events = connection.execute(
            "SELECT StartTime, FileName, FileSize, GIndex, PathID, ProtectedRec FROM VideoEvents")
        cameras = {}
        for gindex, name, settings in camera_rows:
            days, folder_text = camera_retention(settings, passphrase)
            cameras.setdefault(gindex, {"gindex": gindex, "name": name, "retention_days": days,
                                        "folder_text": folder_text, "rows": 0, "protected": 0, "bytes": 0,
                                        "files": 0, "file_bytes": 0, "oldest": None, "newest": None})
        folder_paths = {fid: path for fid, path in folder_rows}
        roots = {}
        for path in folder_paths.values():
            root = (path or "").split("\\")[0]
            roots.setdefault(root, {"drive": root, "folders": [], "rows": 0, "protected": 0, "bytes": 0,
                                    "files_on_disk": 0, "bytes_on_disk": 0, "day_folders": 0})
            roots[root]["folders"].append(path)
        for start, file_name, size, gindex, path_id, protected in events:
            camera = cameras.get(gindex)
            if camera is None:
                camera = cameras.setdefault(gindex, {"gindex": gindex, "name": None, "retention_days": None,
                                                     "folder_text": None, "rows": 0, "protected": 0, "bytes": 0,
                                                     "files": 0, "file_bytes": 0, "oldest": None, "newest": None})
            size = size if isinstance(size, int) else 0
            camera["rows"] += 1
            camera["bytes"] += size
            path = folder_paths.get(path_id)
            drive = roots.get((path or "").split("\\")[0]) if path is not None else None
            if drive is not None:
                drive["rows"] += 1
                drive["bytes"] += size
            if protected is not None:
                camera["protected"] += 1
                if drive is not None:
                    drive["protected"] += 1
            if not isinstance(start, (int, float)):
                continue
            moment = from_ole(start)
            day = moment.date().isoformat()
            camera["oldest"] = day if camera["oldest"] is None or day < camera["oldest"] else camera["oldest"]
            camera["newest"] = day if camera["newest"] is None or day > camera["newest"] else camera["newest"]
            if path is None or not isinstance(file_name, str):
                continue
            local = to_local(path + moment.strftime("%Y_%m_%d") + "\\" + file_name, drives)
            if local is None:
                continue
            try:
                info = os.lstat(local)
            except OSError:
                continue
            camera["files"] += 1
            camera["file_bytes"] += info.st_size
    finally:
        connection.close()

    for drive in roots.values():
        measure_drive(drive, drives)
    return {
        "registry": os.path.abspath(registry_path),
        "install_folder": install_folder,
        "install_dir": install_local,
        "database": db_path,
        "cameras": [cameras[k] for k in sorted(cameras, key=lambda g: (g is None, g if isinstance(g, int) else 0))],
        "drives": [roots[k] for k in sorted(roots)],
        "totals": {
            "rows": sum(c["rows"] for c in cameras.values()),
            "protected": sum(c["protected"] for c in cameras.values()),
            "bytes": sum(c["bytes"] for c in cameras.values()),
            "files_on_disk": sum(d["files_on_disk"] for d in roots.values()),
            "bytes_on_disk": sum(d["bytes_on_disk"] for d in roots.values()),
        },
    }


def measure_drive(drive, drives):
    """Counts the files below the drive's archive folders on disk, each file once even when
    one archive folder lies inside another; symbolic links are counted, never followed."""
    locals_ = sorted({os.path.normpath(l) for l in (to_local(p or "", drives) for p in drive["folders"]) if l})
    tops = []
    for local in locals_:
        if not any(local == top or local.startswith(top.rstrip("/") + "/") for top in tops):
            tops.append(local)
    day_pattern = re.compile(r"\d{4}_\d{2}_\d{2}")
    for top in tops:
        for directory, subdirs, files in os.walk(top):
            drive["day_folders"] += sum(1 for d in subdirs if day_pattern.fullmatch(d))
            for name in files:
                try:
                    drive["bytes_on_disk"] += os.lstat(os.path.join(directory, name)).st_size
                    drive["files_on_disk"] += 1
                except OSError:
                    pass


def print_summary(result, out):
    def table(headers, rows):
        widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h))
                  for i, h in enumerate(headers)]
        out.write("  " + "  ".join(str(h).ljust(w) for h, w in zip(headers, widths)).rstrip() + "\n")
        for row in rows:
            out.write("  " + "  ".join(str(v).rjust(w) if isinstance(v, int) else str(v).ljust(w)
                                       for v, w in zip(row, widths)).rstrip() + "\n")

    out.write("Installation %s (%s)\n" % (result["install_folder"], result["install_dir"]))
    out.write("Cameras (rows and bytes from the database; files and bytes of those rows found on disk)\n")
    table(("GIndex", "Name", "Days", "Rows", "Protected", "Bytes", "Files", "File bytes", "Oldest", "Newest"),
          [(c["gindex"], c["name"] if c["name"] is not None else "(no camera row)",
            "?" if c["retention_days"] is None else str(c["retention_days"]), c["rows"], c["protected"],
            c["bytes"], c["files"], c["file_bytes"], c["oldest"] or "-", c["newest"] or "-")
           for c in result["cameras"]])
    out.write("Drives (rows and bytes from the database; every file below the archive folders on disk)\n")
    table(("Drive", "Folders", "Rows", "Protected", "Bytes", "Files on disk", "Bytes on disk", "Day folders"),
          [(d["drive"] or "(none)", len(d["folders"]), d["rows"], d["protected"], d["bytes"],
            d["files_on_disk"], d["bytes_on_disk"], d["day_folders"]) for d in result["drives"]])
    t = result["totals"]
    out.write("Total: %d rows (%d protected), %d bytes in the database; %d files, %d bytes on disk\n" % (
        t["rows"], t["protected"], t["bytes"], t["files_on_disk"], t["bytes_on_disk"]))


def summary(args):
    registry = args.registry or os.environ.get("TIDEWELL_REGISTRY")
    if not registry:
        raise ToolError("no registry stand-in: pass --registry or set TIDEWELL_REGISTRY")
    result = summarize(registry)
    if args.json:
        json.dump(result, sys.stdout, indent=2, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        print_summary(result, sys.stdout)
    return 0


# ---------------------------------------------------------------------------------------------
# command line

GENERATE_EPILOG = r"""
camera specifications (--camera, repeatable; replaces the built-in plan):
  comma-separated key=value pairs; a key left out keeps its default
    name=TEXT        camera name (default "Cam N")
    gindex=N         global index (default: position, from 1)
    days=TEXT        DaysInArchive text; left out: no element (30 days); empty: empty element
    folder=TEXT      ArchiveFolder text, e.g. D:\Archive\cam2; left out: no element, so the
                     recordings go to <install path>\Video\<name>\
    path=TEXT        VideoArchive.Path as stored (default: the folder as the service reads it + "\")
    settings=KIND    plain | encrypted | empty | null | garbage (default plain)
    brand=TEXT       Brand element (default Dahua)
    recordings=N     this camera's recordings (default: an even share of --recordings)
  e.g. --camera "name=Gate,days=0" --camera "name=Lot,days=3,folder=E:\Arc\lot,settings=encrypted"

built-in plan (--cameras N): Cam 1 (7 days, D:\Video\Cam1, plain), Cam 2 (14 days,
  D:\Archive\cam2, encrypted), Entrance (0 days, default folder, plain), Yard (no
  DaysInArchive, default folder, encrypted, brand Tarvo), then Cam 5... on their own folders.
  --nested adds Overview (30 days, D:\Archive, which holds Cam 2's folder).

output (below OUT): registry.ini (the registry stand-in, for TIDEWELL_REGISTRY), drives/<LETTER>/
  (one folder per mapped drive), the installation folder with zarelraduzoraz.ini and
  VideoArchive.db, the recordings in <archive folder>/yyyy_MM_dd/, and manifest.json.
"""


def build_parser():
    parser = argparse.ArgumentParser(
        prog="samplearchive.py",
        description="Writes sample installations of the video recorder for Tidewell and summarises them.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    g = commands.add_parser(
        "generate", help="write a sample installation into an empty folder",
        description="Writes a whole recorder installation into OUT.", epilog=GENERATE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    g.add_argument("out", metavar="OUT", help="output folder (created; must be empty)")
    g.add_argument("--replace", action="store_true",
                   help="remove OUT first when it holds an earlier sample (a manifest.json of this tool)")
    where = g.add_argument_group("registry and drives")
    where.add_argument("--install-path", default="C:\\Recorder", metavar="WINPATH",
                       help=r"Installpath value, written verbatim (default C:\Recorder)")
    where.add_argument("--registry-key", choices=("first", "fallback", "none"), default="first",
                       help="first: Installpath under the Wow6432Node key; fallback: only under the "
                            "plain key; none: the first key without Installpath (default first)")
    where.add_argument("--archive-drives", default="D", metavar="LETTERS",
                       help="drives for the own folders of the built-in plan, cycled (default D)")
    where.add_argument("--drive", action="append", metavar="LETTER=DIR",
                       help="map a drive to this local folder instead of OUT/drives/LETTER (repeatable)")
    where.add_argument("--unmapped", action="append", metavar="LETTER",
                       help="leave this drive out of the drive map (its recordings get no files)")
    ini = g.add_argument_group("ini file (group Tidewell; values written verbatim)")
    ini.add_argument("--no-ini", action="store_true", help="write no ini file")
    ini.add_argument("--share", default="0.8", metavar="TEXT", help="PercentageVideoArchiveOnDisk (default 0.8)")
    ini.add_argument("--interval", default="60000", metavar="TEXT",
                     help="TimeAfterStartsDeletingFiles in ms (default 60000)")
    ini.add_argument("--passphrase", default="Pelto47", metavar="TEXT", help="SettingsPassphrase (default Pelto47)")
    ini.add_argument("--camera-password", default="pomel", metavar="TEXT",
                     help="DefaultCameraPassword (default pomel)")
    ini.add_argument("--omit", action="append", choices=sorted(INI_KEYS),
                     help="leave this key out of the ini file (repeatable)")
    cams = g.add_argument_group("cameras")
    cams.add_argument("--cameras", type=int, default=4, metavar="N", help="cameras of the built-in plan (default 4)")
    cams.add_argument("--camera", action="append", metavar="SPEC", help="a camera of your own (see below)")
    cams.add_argument("--nested", action="store_true", help="add a camera whose folder holds another's")
    cams.add_argument("--uniform", type=int, metavar="DAYS",
                      help="instead of the built-in plan's variety, --cameras cameras alike: DaysInArchive DAYS, "
                           "plain settings, each on its own folder X:\\Video\\CamN of the archive drives")
    cams.add_argument("--encrypt-passphrase", metavar="TEXT",
                      help="passphrase for encrypted settings (default: the ini's SettingsPassphrase, "
                           "or Pelto47 when it is omitted)")
    recs = g.add_argument_group("recordings")
    recs.add_argument("--recordings", type=int, default=200, metavar="N",
                      help="recordings in all, spread evenly over the cameras (default 200)")
    recs.add_argument("--days", type=int, default=14, metavar="N",
                      help="the recordings span this many days back from now (default 14)")
    recs.add_argument("--now", metavar="YYYY-MM-DDTHH:MM:SS", help="local time taken as now (default: the clock)")
    recs.add_argument("--protected", type=float, default=0.1, metavar="FRACTION",
                      help="share of each camera's recordings that are protected, spread evenly, "
                           "the oldest included when above 0 (default 0.1)")
    recs.add_argument("--file-size", type=int, default=1048576, metavar="BYTES",
                      help="mean recorded FileSize (default 1048576)")
    recs.add_argument("--size-spread", type=float, default=0.5, metavar="FRACTION",
                      help="sizes vary uniformly by this fraction around the mean; 0: all equal (default 0.5)")
    recs.add_argument("--content", choices=CONTENT_KINDS, default="empty",
                      help="files empty, sparse (their size, no blocks), full (their size in zero bytes) or "
                           "byte (one zero byte, whatever their size); default empty")
    recs.add_argument("--seed", type=int, default=1, metavar="N", help="seed of the size variation (default 1)")
    recs.add_argument("--expired", type=int, default=0, metavar="K",
                      help="K of the recordings, spread evenly over the cameras cleaned by age, lie one to two "
                           "days past their camera's retention; never protected (default 0)")
    recs.add_argument("--expired-content", choices=CONTENT_KINDS, metavar="KIND",
                      help="files of the expired recordings, as --content (default: --content)")
    recs.add_argument("--no-index", action="store_true", help="no index on VideoEvents.ID")
    recs.add_argument("--key-style", choices=KEY_STYLES, default="plain",
                      help="plain: ID INTEGER columns (with the ID index unless --no-index); rowid: VideoEvents.ID "
                           "and VideoArchive.ID INTEGER PRIMARY KEY, the ID being the rowid (default plain)")
    recs.add_argument("--recorder-indexes", action="store_true",
                      help="also the indexes a recorder keeps: StartTime; GIndex, StartTime; PathID")
    g.add_argument("--manifest", metavar="FILE", help="manifest path (default OUT/manifest.json)")
    g.add_argument("--quiet", action="store_true", help="print nothing on success")
    g.set_defaults(handler=generate)

    s = commands.add_parser(
        "summary", help="print recordings and bytes per camera and drive",
        description="Reads an installation through its registry stand-in (first key, else the fallback "
                    "key; drive map from [Drives]) and prints, per camera and per drive, the recordings "
                    "and bytes in the database and the files and bytes on disk.")
    s.add_argument("--registry", metavar="FILE", help="registry stand-in (default: $TIDEWELL_REGISTRY)")
    s.add_argument("--json", action="store_true", help="print JSON instead of tables")
    s.set_defaults(handler=summary)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.handler(args)
    except (ToolError, OSError, sqlite3.Error) as error:
        sys.stderr.write("samplearchive.py: error: %s\n" % error)
        return 2


if __name__ == "__main__":
    sys.exit(main())

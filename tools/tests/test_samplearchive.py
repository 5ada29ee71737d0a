#!/usr/bin/env python3
"""Checks tools/samplearchive.py by generating small installations in temporary folders and
reading them back with independent means: configparser for the registry stand-in and the ini
file, SQLite for the database, the openssl command for encrypted settings, ElementTree for the
settings documents, and the file system for the recordings. Nothing is written to the cwd."""

import base64
import configparser
import datetime
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samplearchive.py")
FIRST_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz"
FALLBACK_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz"
NOW = datetime.datetime(2024, 3, 31, 10, 0, 0)


def run_tool(*arguments, check=True):
    result = subprocess.run([sys.executable, TOOL] + list(arguments), capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError("samplearchive.py %s failed (%d):\n%s%s" % (
            " ".join(arguments), result.returncode, result.stdout, result.stderr))
    return result


def read_ini_layout(path):
    parser = configparser.RawConfigParser(delimiters=("=",), comment_prefixes=(";",), strict=True)
    parser.optionxform = str
    with open(path, encoding="utf-8") as handle:
        parser.read_file(handle)
    return parser


def local_path(win_path, drives):
    """The file system path of a Windows path through the drive map (drive letters only)."""
    assert len(win_path) > 2 and win_path[1] == ":" and win_path[2] == "\\", win_path
    return os.path.join(drives[win_path[0].upper()], win_path[3:].replace("\\", "/"))


def from_ole(value):
    return datetime.datetime(1899, 12, 30) + datetime.timedelta(seconds=round(value * 86400))


def decrypt(text, passphrase):
    """Plaintext behind Base64 AES-256-ECB settings, by the openssl command; None when the
    bytes cut at the first zero are not UTF-8."""
    cipher = base64.b64decode(text, validate=True)
    key = hashlib.sha256(passphrase.encode("utf-8")).hexdigest()
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-nosalt", "-K", key],
                           input=cipher, capture_output=True, check=True).stdout
    try:
        return plain.split(b"\0", 1)[0].decode("utf-8")
    except UnicodeDecodeError:
        return None


def parses_as_camera(text):
    try:
        return text is not None and ElementTree.fromstring(text).tag == "Camera"
    except ElementTree.ParseError:
        return False


class Installation:
    """An installation generated into a temporary folder, read back without the tool's code."""

    def __init__(self, add_cleanup, *arguments):
        self.temp = tempfile.TemporaryDirectory(prefix="samplearchive-")
        add_cleanup(self.temp.cleanup)
        self.out = os.path.join(self.temp.name, "out")
        self.result = run_tool("generate", self.out, "--now", NOW.isoformat(), *arguments)
        self.registry_file = os.path.join(self.out, "registry.ini")
        self.registry = read_ini_layout(self.registry_file)
        self.drives = dict(self.registry["Drives"])
        with open(os.path.join(self.out, "manifest.json"), encoding="utf-8") as handle:
            self.manifest = json.load(handle)

    def install_dir(self):
        """The installation folder named by the registry stand-in (first key, then fallback)."""
        for key in (FIRST_KEY, FALLBACK_KEY):
            if self.registry.has_option(key, "Installpath"):
                return local_path(self.registry[key]["Installpath"] + "\\", self.drives)
        return local_path("C:\\Recorder\\", self.drives)

    def query(self, sql, *parameters):
        connection = sqlite3.connect(os.path.join(self.install_dir(), "VideoArchive.db"))
        try:
            return connection.execute(sql, parameters).fetchall()
        finally:
            connection.close()


class GeneratedInstallation(unittest.TestCase):
    """One installation with every kind of camera, nested folders on two archive drives and
    files of their real size."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(cls.addClassCleanup, "--nested", "--archive-drives", "D,E", "--recordings", "120", "--days", "6",
                                "--protected", "0.25", "--content", "full", "--file-size", "3000")

    def events(self):
        return self.inst.query(
            "SELECT e.ID, e.StartTime, e.EndTime, e.FileName, e.FileSize, e.GIndex, e.ProtectedRec, a.Path "
            "FROM VideoEvents e JOIN VideoArchive a ON a.ID = e.PathID ORDER BY e.ID")

    def test_registry_and_ini(self):
        registry = self.inst.registry
        self.assertEqual(registry[FIRST_KEY]["Installpath"], "C:\\Recorder")
        self.assertFalse(registry.has_section(FALLBACK_KEY))
        self.assertEqual(sorted(self.inst.drives), ["C", "D", "E"])
        for letter, directory in self.inst.drives.items():
            self.assertTrue(os.path.isabs(directory), directory)
            self.assertTrue(os.path.isdir(directory), directory)
            self.assertTrue(directory.startswith(self.inst.out + os.sep), directory)
        ini = read_ini_layout(os.path.join(self.inst.install_dir(), "zarelraduzoraz.ini"))
        self.assertEqual(dict(ini["Tidewell"]), {
            "PercentageVideoArchiveOnDisk": "0.8", "TimeAfterStartsDeletingFiles": "60000",
            "SettingsPassphrase": "Pelto47", "DefaultCameraPassword": "pomel"})

    def test_schema(self):
        expected = {
            "VideoEvents": [("ID", "INTEGER"), ("StartTime", "REAL"), ("EndTime", "REAL"), ("FileName", "TEXT"),
                            ("FileSize", "INTEGER"), ("GIndex", "INTEGER"), ("PathID", "INTEGER"),
                            ("ProtectedRec", "INTEGER")],
            "VideoArchive": [("ID", "INTEGER"), ("Path", "TEXT"), ("ObjType", "INTEGER"), ("GIndex", "INTEGER"),
                             ("CreateTime", "REAL"), ("Param", "INTEGER")],
            "Cameras": [("GIndex", "INTEGER"), ("Name", "TEXT"), ("Settings", "TEXT")],
        }
        tables = sorted(r[0] for r in self.inst.query("SELECT name FROM sqlite_master WHERE type='table'"))
        self.assertEqual(tables, sorted(expected))
        for table, columns in expected.items():
            info = self.inst.query("PRAGMA table_info(%s)" % table)
            self.assertEqual([(r[1], r[2]) for r in info], columns, table)
            # No NOT NULL, default or key: hostile rows must stay storable.
            self.assertEqual([(r[3], r[4], r[5]) for r in info], [(0, None, 0)] * len(columns), table)
        for table in ("VideoEvents", "VideoArchive"):
            total, distinct = self.inst.query("SELECT COUNT(*), COUNT(DISTINCT ID) FROM %s" % table)[0]
            self.assertEqual(total, distinct, table)
        orphans = self.inst.query(
            "SELECT COUNT(*) FROM VideoEvents e WHERE NOT EXISTS (SELECT 1 FROM VideoArchive a WHERE a.ID=e.PathID) "
            "OR NOT EXISTS (SELECT 1 FROM Cameras c WHERE c.GIndex=e.GIndex)")[0][0]
        self.assertEqual(orphans, 0)

    def test_every_row_has_its_file_in_the_day_folder_of_its_start(self):
        rows = self.events()
        self.assertEqual(len(rows), 120)
        expected_files = set()
        for rid, start, end, name, size, _, _, path in rows:
            started = from_ole(start)
            self.assertLess(start, end, rid)
            self.assertGreaterEqual(started, NOW - datetime.timedelta(days=6), rid)
            self.assertLess(from_ole(end), NOW, rid)
            self.assertRegex(path, r"^[A-Z]:\\.*\\$")
            file_path = local_path(path + started.strftime("%Y_%m_%d") + "\\" + name, self.inst.drives)
            self.assertTrue(os.path.isfile(file_path), file_path)
            self.assertEqual(os.path.getsize(file_path), size, file_path)
            self.assertGreater(size, 0)
            expected_files.add(file_path)
        on_disk = set()
        for letter, directory in self.inst.drives.items():
            for folder, _, files in os.walk(directory):
                on_disk |= {os.path.join(folder, f) for f in files
                            if f not in ("VideoArchive.db", "zarelraduzoraz.ini")}
        self.assertEqual(on_disk, expected_files)

    def test_ole_dates_round_trip_to_the_second(self):
        for (start,) in self.inst.query("SELECT StartTime FROM VideoEvents"):
            moment = from_ole(start)
            delta = moment - datetime.datetime(1899, 12, 30)
            self.assertAlmostEqual((delta.days * 86400 + delta.seconds) / 86400, start, places=9)

    def test_camera_settings(self):
        cameras = {g: (name, settings) for g, name, settings in self.inst.query("SELECT * FROM Cameras")}
        manifest = {c["gindex"]: c for c in self.inst.manifest["cameras"]}
        self.assertEqual(sorted(cameras), sorted(manifest))
        paths = dict(self.inst.query("SELECT ID, Path FROM VideoArchive"))
        kinds = set()
        for gindex, (name, settings) in cameras.items():
            entry = manifest[gindex]
            self.assertEqual(name, entry["name"])
            if entry["encrypted"]:
                self.assertFalse(parses_as_camera(settings), name)
                self.assertEqual(len(base64.b64decode(settings, validate=True)) % 16, 0, name)
                text = decrypt(settings, "Pelto47")
                self.assertNotEqual(decrypt(settings, "Pelto48"), text)
            else:
                text = settings
            self.assertTrue(parses_as_camera(text), name)
            root = ElementTree.fromstring(text)
            days = root.find("Archive/DaysInArchive")
            folder = root.find("Archive/ArchiveFolder")
            self.assertEqual(None if days is None else days.text, entry["days_text"], name)
            self.assertIsNotNone(root.find("Network/IP"), name)
            self.assertTrue(base64.b64decode(root.find("SpecialAccount/UserName").text, validate=True), name)
            self.assertTrue(base64.b64decode(root.find("SpecialAccount/Password").text, validate=True), name)
            # The folder the service reads from the settings, with a backslash, is the stored Path.
            path = paths[entry["path_id"]]
            if folder is None:
                self.assertEqual(path, "C:\\Recorder\\Video\\" + name + "\\")
                kinds.add("default folder")
            else:
                self.assertEqual(path, folder.text + "\\")
                kinds.add("own folder")
            if days is not None and days.text == "0":
                kinds.add("days 0")
            if entry["encrypted"]:
                kinds.add("encrypted")
            self.assertEqual(entry["archive_path"], path)
        self.assertEqual(kinds, {"default folder", "own folder", "days 0", "encrypted"})
        folders = sorted(paths.values())
        self.assertTrue(any(a != b and b.startswith(a) for a in folders for b in folders), folders)
        self.assertEqual({p[0] for p in folders}, {"C", "D", "E"})

    def test_protected_share_spread_over_the_span(self):
        for entry in self.inst.manifest["cameras"]:
            rows = self.inst.query("SELECT StartTime, ProtectedRec FROM VideoEvents WHERE GIndex=? ORDER BY StartTime",
                                   entry["gindex"])
            flags = [p is not None for _, p in rows]
            self.assertEqual((len(flags), sum(flags)), (24, 6), entry["name"])
            self.assertTrue(flags[0], "the oldest recording of %s is not protected" % entry["name"])
            self.assertTrue(any(flags[len(flags) // 2:]), entry["name"])

    def test_manifest_matches_database(self):
        manifest = self.inst.manifest
        self.assertEqual(manifest["database"], os.path.join(self.inst.install_dir(), "VideoArchive.db"))
        self.assertEqual(manifest["registry"]["drives"], self.inst.drives)
        for entry in manifest["cameras"]:
            count, protected, size = self.inst.query(
                "SELECT COUNT(*), COUNT(ProtectedRec), TOTAL(FileSize) FROM VideoEvents WHERE GIndex=?",
                entry["gindex"])[0]
            self.assertEqual((entry["recordings"], entry["protected"], entry["bytes"], entry["file_bytes"]),
                             (count, protected, int(size), int(size)), entry["name"])
        count, protected, size = self.inst.query(
            "SELECT COUNT(*), COUNT(ProtectedRec), TOTAL(FileSize) FROM VideoEvents")[0]
        totals = manifest["totals"]
        self.assertEqual((totals["recordings"], totals["protected"], totals["bytes"], totals["files"]),
                         (count, protected, int(size), count))
        for letter in ("C", "D", "E"):
            drive_count, drive_bytes = self.inst.query(
                "SELECT COUNT(*), TOTAL(FileSize) FROM VideoEvents e JOIN VideoArchive a ON a.ID=e.PathID "
                "WHERE a.Path LIKE ?", letter + ":%")[0]
            self.assertEqual((manifest["drives"][letter]["recordings"], manifest["drives"][letter]["bytes"]),
                             (drive_count, int(drive_bytes)), letter)

    def test_summary_follows_the_database_and_the_disk(self):
        before = json.loads(run_tool("summary", "--registry", self.inst.registry_file, "--json").stdout)
        by_camera = {c["gindex"]: c for c in before["cameras"]}
        for entry in self.inst.manifest["cameras"]:
            got = by_camera[entry["gindex"]]
            self.assertEqual((got["rows"], got["protected"], got["bytes"], got["files"]),
                             (entry["recordings"], entry["protected"], entry["bytes"], entry["recordings"]))
            self.assertEqual(got["retention_days"], entry["retention_days"], entry["name"])
        drives = {d["drive"]: d for d in before["drives"]}
        self.assertEqual(sorted(drives), ["C:", "D:", "E:"])
        for letter, drive in drives.items():
            self.assertEqual(drive["files_on_disk"], drive["rows"], letter)
            self.assertEqual(drive["bytes_on_disk"], drive["bytes"], letter)

        # Remove one recording as the service would (row and file) and one file alone, in a
        # second copy of the installation so the other tests keep theirs.
        copy = Installation(self.addCleanup, "--nested", "--archive-drives", "D,E", "--recordings", "120", "--days", "6",
                            "--protected", "0.25", "--content", "full", "--file-size", "3000")
        rows = copy.query("SELECT e.ID, e.StartTime, e.FileName, e.FileSize, a.Path FROM VideoEvents e "
                          "JOIN VideoArchive a ON a.ID=e.PathID WHERE e.GIndex=1 ORDER BY e.ID LIMIT 2")
        files = [local_path(p + from_ole(s).strftime("%Y_%m_%d") + "\\" + n, copy.drives) for _, s, n, _, p in rows]
        for path in files:
            os.remove(path)
        connection = sqlite3.connect(os.path.join(copy.install_dir(), "VideoArchive.db"))
        connection.execute("DELETE FROM VideoEvents WHERE ID=?", (rows[0][0],))
        connection.commit()
        connection.close()
        after = json.loads(run_tool("summary", "--registry", copy.registry_file, "--json").stdout)
        camera = next(c for c in after["cameras"] if c["gindex"] == 1)
        self.assertEqual((camera["rows"], camera["files"], camera["bytes"]),
                         (by_camera[1]["rows"] - 1, by_camera[1]["files"] - 2, by_camera[1]["bytes"] - rows[0][3]))
        drive = next(d for d in after["drives"] if d["drive"] == rows[0][4][:2])
        self.assertEqual(drive["files_on_disk"], drives[rows[0][4][:2]]["files_on_disk"] - 2)
        self.assertEqual(drive["bytes_on_disk"], drives[rows[0][4][:2]]["bytes_on_disk"] - rows[0][3] - rows[1][3])
        text = run_tool("summary", "--registry", copy.registry_file).stdout
        self.assertIn("Cam 1", text)
        self.assertIn("E:", text)


class Variants(unittest.TestCase):
    def test_registry_and_ini_variants(self):
        # name, arguments, (first key Installpath, fallback key Installpath), Tidewell group or None
        default_ini = {"PercentageVideoArchiveOnDisk": "0.8", "TimeAfterStartsDeletingFiles": "60000",
                       "SettingsPassphrase": "Pelto47", "DefaultCameraPassword": "pomel"}
        cases = [
            ("fallback key only", ["--registry-key", "fallback"], (None, "C:\\Recorder"), default_ini),
            ("no Installpath", ["--registry-key", "none"], ("", None), default_ini),
            ("share above one, interval missing", ["--share", "1.5", "--omit", "interval"], ("C:\\Recorder", None),
             dict(default_ini, PercentageVideoArchiveOnDisk="1.5", TimeAfterStartsDeletingFiles=None)),
            ("decimal comma, a word, no secrets",
             ["--share", "0,5", "--interval", "soon", "--omit", "passphrase", "--omit", "camera-password"],
             ("C:\\Recorder", None),
             {"PercentageVideoArchiveOnDisk": "0,5", "TimeAfterStartsDeletingFiles": "soon"}),
            ("negative and zero", ["--share", "-0.5", "--interval", "0"], ("C:\\Recorder", None),
             dict(default_ini, PercentageVideoArchiveOnDisk="-0.5", TimeAfterStartsDeletingFiles="0")),
            ("no ini file", ["--no-ini"], ("C:\\Recorder", None), None),
        ]
        for name, arguments, (first, fallback), group in cases:
            with self.subTest(name):
                inst = Installation(self.addCleanup, "--recordings", "8", *arguments)
                registry = inst.registry
                if first is None:
                    self.assertFalse(registry.has_section(FIRST_KEY))
                else:
                    self.assertEqual(registry[FIRST_KEY].get("Installpath", ""), first)
                if fallback is None:
                    self.assertFalse(registry.has_section(FALLBACK_KEY))
                else:
                    self.assertEqual(registry[FALLBACK_KEY]["Installpath"], fallback)
                ini_path = os.path.join(inst.install_dir(), "zarelraduzoraz.ini")
                if group is None:
                    self.assertFalse(os.path.exists(ini_path))
                else:
                    expected = {k: v for k, v in group.items() if v is not None}
                    self.assertEqual(dict(read_ini_layout(ini_path)["Tidewell"]), expected)
                self.assertEqual(inst.query("SELECT COUNT(*) FROM VideoEvents")[0][0], 8)

    def test_installation_path_is_written_verbatim(self):
        inst = Installation(self.addCleanup, "--install-path", "C:\\Rec%order 2", "--recordings", "4", "--cameras", "3")
        self.assertEqual(inst.registry[FIRST_KEY]["Installpath"], "C:\\Rec%order 2")
        self.assertEqual(inst.install_dir(), os.path.join(inst.drives["C"], "Rec%order 2/"))
        self.assertTrue(os.path.isfile(os.path.join(inst.install_dir(), "VideoArchive.db")))
        paths = {p for (p,) in inst.query("SELECT Path FROM VideoArchive")}
        self.assertIn("C:\\Rec%order 2\\Video\\Entrance\\", paths)

    def test_camera_specifications(self):
        elsewhere = tempfile.TemporaryDirectory(prefix="samplearchive-drive-")
        self.addCleanup(elsewhere.cleanup)
        inst = Installation(
            self.addCleanup, "--passphrase", "Other", "--encrypt-passphrase", "Pelto47", "--unmapped", "F",
            "--drive", "D=" + elsewhere.name, "--content", "sparse", "--file-size", "5000", "--size-spread", "0",
            "--camera", "name=Gate 1,gindex=7,days=abc,folder=D:/Archive//gate/,settings=encrypted,recordings=3",
            "--camera", "name=Hall:1*,gindex=9,days=,recordings=2",
            "--camera", "name=Lost,gindex=11,folder=F:\\Lost,recordings=2",
            "--camera", "name=Broken,gindex=12,settings=garbage,recordings=1",
            "--camera", "name=Nothing,gindex=13,settings=null,recordings=0",
            "--camera", "name=Blank,gindex=14,settings=empty,recordings=0")
        self.assertEqual(inst.drives["D"], elsewhere.name)
        self.assertNotIn("F", inst.drives)
        settings = {g: s for g, s in inst.query("SELECT GIndex, Settings FROM Cameras")}
        self.assertEqual(sorted(settings), [7, 9, 11, 12, 13, 14])
        self.assertIsNone(settings[13])
        self.assertEqual(settings[14], "")
        self.assertFalse(parses_as_camera(settings[12]))
        self.assertFalse(parses_as_camera(decrypt(settings[7], "Other")))
        gate = ElementTree.fromstring(decrypt(settings[7], "Pelto47"))
        self.assertEqual(gate.find("Archive/DaysInArchive").text, "abc")
        self.assertEqual(gate.find("Archive/ArchiveFolder").text, "D:/Archive//gate/")
        hall = ElementTree.fromstring(settings[9])
        self.assertIsNotNone(hall.find("Archive/DaysInArchive"))
        self.assertIsNone(hall.find("Archive/ArchiveFolder"))
        rows = inst.query("SELECT e.GIndex, a.Path, e.StartTime, e.FileName, e.FileSize FROM VideoEvents e "
                          "JOIN VideoArchive a ON a.ID=e.PathID")
        paths = {g: p for g, p, _, _, _ in rows}
        self.assertEqual(paths, {7: "D:\\Archive\\gate\\", 9: "C:\\Recorder\\Video\\Hall1\\", 11: "F:\\Lost\\",
                                 12: "C:\\Recorder\\Video\\Broken\\"})
        for gindex, path, start, name, size in rows:
            self.assertEqual(size, 5000)
            if gindex == 11:
                continue
            file_path = local_path(path + from_ole(start).strftime("%Y_%m_%d") + "\\" + name, inst.drives)
            self.assertEqual(os.path.getsize(file_path), 5000, file_path)
            if gindex == 7:
                self.assertTrue(file_path.startswith(elsewhere.name + "/Archive/gate/"), file_path)
        manifest = {c["gindex"]: c for c in inst.manifest["cameras"]}
        self.assertEqual({g: (c["settings_load"], c["retention_days"]) for g, c in manifest.items()},
                         {7: (False, None), 9: (True, 30), 11: (True, 30), 12: (False, None),
                          13: (False, None), 14: (False, None)})
        self.assertEqual((manifest[11]["local_folder"], manifest[11]["files"]), (None, 0))

    def test_empty_files_keep_their_recorded_sizes(self):
        inst = Installation(self.addCleanup, "--recordings", "12", "--file-size", "1048576")
        rows = inst.query("SELECT a.Path, e.StartTime, e.FileName, e.FileSize FROM VideoEvents e "
                          "JOIN VideoArchive a ON a.ID=e.PathID")
        self.assertEqual(len(rows), 12)
        for path, start, name, size in rows:
            self.assertGreaterEqual(size, 524288)
            file_path = local_path(path + from_ole(start).strftime("%Y_%m_%d") + "\\" + name, inst.drives)
            self.assertEqual(os.path.getsize(file_path), 0, file_path)
        # Three recordings per camera at the default share of 0.1: the share rounds up to one.
        self.assertEqual(inst.query("SELECT GIndex, COUNT(ProtectedRec) FROM VideoEvents GROUP BY GIndex"),
                         [(1, 1), (2, 1), (3, 1), (4, 1)])

    def test_expired_recordings_of_uniform_cameras(self):
        # The benchmarks' installation: alike cameras, the recorder's indexes, and K recordings
        # that the age policy must delete, one day clear of the cut-off on either side.
        inst = Installation(self.addCleanup, "--cameras", "3", "--uniform", "10", "--recordings", "30",
                            "--expired", "7", "--days", "9", "--protected", "0.3", "--expired-content", "byte",
                            "--recorder-indexes")
        for gindex, name, settings in inst.query("SELECT GIndex, Name, Settings FROM Cameras"):
            root = ElementTree.fromstring(settings)
            self.assertEqual(root.find("Archive/DaysInArchive").text, "10", name)
            self.assertEqual(root.find("Archive/ArchiveFolder").text, "D:\\Video\\Cam%d" % gindex, name)
        indexes = {name: [c[2] for c in inst.query("PRAGMA index_info(%s)" % name)]
                   for (name,) in inst.query("SELECT name FROM sqlite_master WHERE type='index'")}
        self.assertEqual(indexes, {"VideoEvents_ID": ["ID"], "VideoEvents_StartTime": ["StartTime"],
                                   "VideoEvents_GIndex_StartTime": ["GIndex", "StartTime"],
                                   "VideoEvents_PathID": ["PathID"]})
        self.assertEqual(inst.manifest["indexes"], sorted(indexes, key=list(indexes).index))

        cutoff = NOW - datetime.timedelta(days=10)
        expired_per_camera = {}
        expired_days = set()
        kept_days = set()
        for rid, start, name, gindex, protected, path in inst.query(
                "SELECT e.ID, e.StartTime, e.FileName, e.GIndex, e.ProtectedRec, a.Path FROM VideoEvents e "
                "JOIN VideoArchive a ON a.ID=e.PathID"):
            started = from_ole(start)
            day = path + started.strftime("%Y_%m_%d")
            size = os.path.getsize(local_path(day + "\\" + name, inst.drives))
            if started < cutoff:
                expired_per_camera[gindex] = expired_per_camera.get(gindex, 0) + 1
                self.assertLess(started, cutoff - datetime.timedelta(days=1), rid)
                self.assertGreaterEqual(started, cutoff - datetime.timedelta(days=2), rid)
                self.assertIsNone(protected, rid)
                self.assertEqual(size, 1, rid)
                expired_days.add(day)
            else:
                self.assertGreaterEqual(started, NOW - datetime.timedelta(days=9), rid)
                self.assertEqual(size, 0, rid)
                kept_days.add(day)
        self.assertEqual(expired_per_camera, {1: 3, 2: 2, 3: 2})
        # Deleting the expired recordings empties their day folders and no other.
        self.assertFalse(expired_days & kept_days)
        self.assertEqual(inst.query("SELECT COUNT(ProtectedRec) FROM VideoEvents")[0][0], 3 * 3)
        self.assertEqual([c["expired"] for c in inst.manifest["cameras"]], [3, 2, 2])
        self.assertEqual((inst.manifest["totals"]["expired"], inst.manifest["totals"]["file_bytes"]), (7, 7))

    def test_ids_as_rowids(self):
        # The other key style a recorder may use: ID INTEGER PRIMARY KEY is the rowid itself, so
        # no index on ID is needed; the rest of the installation is as in the plain style.
        inst = Installation(self.addCleanup, "--cameras", "3", "--recordings", "30", "--key-style", "rowid",
                            "--recorder-indexes")
        self.assertEqual(inst.manifest["key_style"], "rowid")
        for table in ("VideoEvents", "VideoArchive"):
            info = {r[1]: (r[2], r[5]) for r in inst.query("PRAGMA table_info(%s)" % table)}
            self.assertEqual(info["ID"], ("INTEGER", 1), table)
            self.assertEqual(inst.query("SELECT COUNT(*) FROM %s WHERE ID IS NOT rowid" % table)[0][0], 0, table)
        indexes = sorted(name for (name,) in inst.query("SELECT name FROM sqlite_master WHERE type='index'"))
        self.assertEqual(indexes, ["VideoEvents_GIndex_StartTime", "VideoEvents_PathID", "VideoEvents_StartTime"])
        self.assertEqual(sorted(inst.manifest["indexes"]), indexes)
        plain = Installation(self.addCleanup, "--cameras", "3", "--recordings", "30")
        self.assertEqual(plain.manifest["key_style"], "plain")
        self.assertEqual(inst.query("SELECT ID, StartTime, FileName, GIndex, PathID FROM VideoEvents ORDER BY ID"),
                         plain.query("SELECT ID, StartTime, FileName, GIndex, PathID FROM VideoEvents ORDER BY ID"))

    def test_refusals(self):
        temp = tempfile.TemporaryDirectory(prefix="samplearchive-")
        self.addCleanup(temp.cleanup)
        occupied = os.path.join(temp.name, "occupied")
        os.makedirs(occupied)
        keep = os.path.join(occupied, "keep.txt")
        with open(keep, "w") as handle:
            handle.write("mine")
        cases = [
            ("non-empty output", [occupied]),
            ("non-empty output without a manifest, --replace", [occupied, "--replace"]),
            ("unknown camera key", [os.path.join(temp.name, "a"), "--camera", "name=x,colour=red"]),
            ("shared GIndex", [os.path.join(temp.name, "b"), "--camera", "gindex=2", "--camera", "gindex=2"]),
            ("install path without a drive", [os.path.join(temp.name, "c"), "--install-path", "\\Recorder"]),
            ("more expired than recordings", [os.path.join(temp.name, "d"), "--uniform", "5", "--recordings", "8",
                                              "--days", "4", "--expired", "9"]),
            ("kept recordings would expire", [os.path.join(temp.name, "e"), "--uniform", "5", "--days", "5",
                                              "--expired", "2"]),
            ("no camera is cleaned by age", [os.path.join(temp.name, "f"), "--uniform", "0", "--expired", "2"]),
            ("uniform and own cameras", [os.path.join(temp.name, "g"), "--uniform", "5", "--camera", "name=x"]),
        ]
        for name, arguments in cases:
            with self.subTest(name):
                result = run_tool("generate", *arguments, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("error:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        self.assertTrue(os.path.isfile(keep))
        self.assertEqual(sorted(os.listdir(temp.name)), ["occupied"])

        sample = os.path.join(temp.name, "sample")
        run_tool("generate", sample, "--recordings", "4")
        marker = os.path.join(sample, "marker")
        open(marker, "w").close()
        run_tool("generate", sample, "--recordings", "6", "--replace")
        self.assertFalse(os.path.exists(marker))
        with open(os.path.join(sample, "manifest.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["totals"]["recordings"], 6)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The Debian package of this build tree, checked with Debian's own tools.

CPack builds the package from the build tree named by TIDEWELL_BINARY_DIR into a temporary
folder (as `make package` does into build/). Then: its control fields and dependencies
(dpkg-shlibdeps' work, plus the SQLite driver that Qt loads at run time), exactly the files
the install rules put in it with their modes, no conffiles, maintainer scripts that never
start or enable the service, lintian without errors or warnings, the unit through
`systemd-analyze verify` and `systemd-analyze security` on the unpacked package, and the
packaged executable itself.
"""

import configparser
import glob
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ["TIDEWELL_BINARY_DIR"]
VERSION = os.environ["TIDEWELL_VERSION"]
HAS_CTL = os.environ.get("TIDEWELL_HAS_CTL") == "1"
# The highest exposure `systemd-analyze security` may give the unit, in its tenths (12 = 1.2).
EXPOSURE_THRESHOLD = 20


def run(*command, check=True, env=None, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                      result.stdout, result.stderr))
    return result


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tst_package-")
        run("cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"),
            "-B", cls.tmp, cwd=cls.tmp)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.deb = os.path.join(cls.tmp, "tidewell_%s_%s.deb" % (VERSION, arch))
        if not os.path.isfile(cls.deb):
            raise AssertionError("no %s among %s" % (cls.deb, os.listdir(cls.tmp)))
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "tidewell")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        self.assertEqual(self.field("Section"), "admin")
        self.assertTrue(self.field("Maintainer"))
        depends = {d.strip().split(" ")[0]: d.strip() for d in self.field("Depends").split(",")}
        # Computed from the executables: their libraries, with the versions their symbols need.
        for library in ("libc6", "libqt5core5a", "libqt5sql5", "libssl3", "libsystemd0",
                        "libboost-filesystem1.74.0"):
            self.assertIn(library, depends)
        self.assertRegex(depends["libqt5core5a"], r"^libqt5core5a \(>= [0-9.]+\)$")
        # Loaded by Qt at run time: no linker records it.
        self.assertEqual(depends["libqt5sql5-sqlite"], "libqt5sql5-sqlite")

    def test_files(self):
        with tarfile.open(fileobj=subprocess.Popen(
                ["dpkg-deb", "--fsys-tarfile", self.deb], stdout=subprocess.PIPE).stdout,
                mode="r|") as tar:
            members = {m.name.lstrip("."): m for m in tar}
        files = {name: m for name, m in members.items() if m.isfile()}
        expected = {
            "/usr/bin/tidewell": 0o755,
            "/lib/systemd/system/tidewell.service": 0o644,
            "/usr/share/man/man8/tidewell.8.gz": 0o644,
            "/usr/share/doc/tidewell/README.md": 0o644,
            "/usr/share/doc/tidewell/copyright": 0o644,
            "/usr/share/doc/tidewell/changelog.gz": 0o644,
            "/usr/share/doc/tidewell/examples/registry.ini": 0o644,
            "/usr/share/doc/tidewell/examples/zarelraduzoraz.ini": 0o644,
        }
        if HAS_CTL:
            expected["/usr/bin/tidewellctl"] = 0o755
            expected["/usr/share/man/man8/tidewellctl.8.gz"] = 0o644
            expected["/usr/share/tidewell/tidewellctl.schema.json"] = 0o644
        self.assertEqual({name: m.mode for name, m in files.items()}, expected)
        for name, member in members.items():
            self.assertEqual((member.uname, member.gname), ("root", "root"), name)
            self.assertFalse(name.startswith(("/etc", "/usr/local", "/var", "/srv")), name)
        # Stripped: no debugging sections in the executables.
        for name in files:
            if name.startswith("/usr/bin/"):
                sections = run("objdump", "-h", self.root + name).stdout
                self.assertNotIn(".debug_info", sections, name)

    def test_no_conffiles_and_scripts_that_never_start(self):
        control = os.path.join(self.tmp, "control")
        run("dpkg-deb", "--control", self.deb, control)
        # The operator's /etc/tidewell/registry.ini and the unit's drop-ins belong to the
        # operator: the package owns nothing in /etc, so an upgrade or a purge never touches them.
        self.assertFalse(os.path.exists(os.path.join(control, "conffiles")))
        self.assertEqual(sorted(f for f in os.listdir(control) if f not in ("control", "md5sums")),
                         ["postinst", "postrm", "prerm"])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            run("sh", "-n", path)
            text = open(path).read()
            # Never started or enabled by the package: the operator configures first. An
            # upgrade restarts only a service that is running (try-restart).
            for forbidden in ("invoke start", "invoke restart", "systemctl start",
                              "systemctl enable", "--now"):
                self.assertNotIn(forbidden, text, script)
            # Nothing of the installation is removed by any script.
            self.assertNotRegex(text, r"\brm\b", script)

    def test_lintian(self):
        result = run("lintian", "--fail-on", "error,warning", self.deb, check=False)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def systemd_root(self):
        """The unpacked package with the host's units beside it, as systemd would see both."""
        root = os.path.join(self.tmp, "systemd-root")
        if not os.path.isdir(root):
            shutil.copytree(self.root, root, symlinks=True)
            units = os.path.join(root, "lib/systemd/system")
            for name in os.listdir("/lib/systemd/system"):
                target = os.path.join(units, name)
                if not os.path.lexists(target):
                    source = os.path.join("/lib/systemd/system", name)
                    if os.path.isdir(source) and not os.path.islink(source):
                        shutil.copytree(source, target, symlinks=True)
                    else:
                        shutil.copy2(source, target, follow_symlinks=False)
        return root

    def test_unit(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(self.root, "lib/systemd/system/tidewell.service"))
        service = unit["Service"]
        self.assertEqual(service["Type"], "notify")
        executable = service["ExecStart"].split()[0]
        self.assertEqual(service["ExecStart"], executable + " -e")
        # The unit runs what the package installs.
        self.assertTrue(os.access(self.root + executable, os.X_OK), executable)

        root = self.systemd_root()
        verify = run("systemd-analyze", "verify", "--man=no", "--root=" + root,
                     "tidewell.service", check=False)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        security = run("systemd-analyze", "security", "--offline=true", "--root=" + root,
                       "--threshold=%d" % EXPOSURE_THRESHOLD, "tidewell.service", check=False)
        self.assertEqual(security.returncode, 0, security.stdout + security.stderr)
        self.assertIn("Overall exposure level for tidewell.service", security.stdout)

    def test_packaged_executable_runs(self):
        # Stripped and linked as installed: it starts, and without its registry file it says so
        # and ends with exit code 2.
        env = dict(os.environ, TIDEWELL_REGISTRY=os.path.join(self.tmp, "missing.ini"))
        result = run(self.root + "/usr/bin/tidewell", "-e", check=False, env=env, cwd=self.tmp)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("cannot read the registry file %s/missing.ini" % self.tmp, result.stderr)

    @unittest.skipUnless(HAS_CTL, "this build has no tidewellctl")
    def test_versions_and_schema(self):
        # The packaged tidewellctl, its manual page and the package name one version, and the
        # schema installed is the one the tests validate against.
        result = run(self.root + "/usr/bin/tidewellctl", "--version", cwd=self.tmp)
        self.assertEqual(result.stdout, "tidewellctl %s\n" % VERSION)
        for page in ("tidewell.8.gz", "tidewellctl.8.gz"):
            text = run("zcat", self.root + "/usr/share/man/man8/" + page).stdout
            self.assertRegex(text.splitlines()[0], r'^\.TH \S+ 8 "" "Tidewell %s"' % VERSION)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                              "tidewellctl.schema.json")
        with open(self.root + "/usr/share/tidewell/tidewellctl.schema.json", "rb") as packaged, \
                open(source, "rb") as original:
            self.assertEqual(packaged.read(), original.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The Debian package that scripts/package builds: its control fields and Depends, lintian's verdict, the
application-menu entry, and the unpacked tree run as an installed copy (the launcher, a headless start on
the package's own locales and plugin source)."""
import configparser
import os
import subprocess
import sys
import tempfile
import unittest

import bridge_sandbox
from installed_copy import PROGRAMS, InstalledCopyChecks

bridge_sandbox.enter()
BUILD_DIR = sys.argv.pop(1)
VERSION = os.environ["ZELVO_PROJECT_VERSION"]
PACKAGE = os.path.join(BUILD_DIR, "zelvo-roblox-bridge_%s_amd64.deb" % VERSION)


def control_fields():
    text = subprocess.run(["dpkg-deb", "--field", PACKAGE], check=True, capture_output=True, text=True).stdout
    fields = {}
    for line in text.splitlines():
        if line[:1] not in (" ", ""):
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


class DebianPackageTest(InstalledCopyChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(PACKAGE):
            raise AssertionError("%s is missing: run scripts/package first" % PACKAGE)

    def setUp(self):
        root = tempfile.TemporaryDirectory(prefix="zelvo-deb-")
        self.addCleanup(root.cleanup)
        subprocess.run(["dpkg-deb", "-x", PACKAGE, root.name], check=True)
        self.root = root.name
        self.prefix = os.path.join(root.name, "usr")

    def test_control_names_the_package_and_depends_on_the_libraries_the_programs_load(self):
        fields = control_fields()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("zelvo-roblox-bridge", VERSION, "amd64"))
        depends = {entry.split()[0] for entry in fields["Depends"].split(", ")}
        for library in ("libc6", "libstdc++6", "libcurl4", "libssl3", "libvips42", "libzip4", "libsecret-1-0",
                        "libqt6widgets6"):
            self.assertIn(library, depends)
        self.assertFalse([name for name in depends if name.endswith("-dev")], depends)

    def test_lintian_finds_no_error_or_warning(self):
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", PACKAGE], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_menu_entry_starts_the_launcher_with_the_packaged_icon(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.prefix, "share", "applications", "zelvo-roblox-bridge.desktop"))
        desktop = entry["Desktop Entry"]
        self.assertEqual((desktop["Type"], desktop["Exec"]), ("Application", "zelvo-roblox-bridge-launcher"))
        self.assertIn(desktop["Exec"], PROGRAMS)
        icon = os.path.join(self.prefix, "share", "icons", "hicolor", "256x256", "apps", desktop["Icon"] + ".png")
        with open(icon, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")

    def test_the_bridge_answers_help_from_the_unpacked_tree(self):
        helped = subprocess.run([self.program("zelvo-roblox-bridge"), "--help"], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("Zelvo Roblox Bridge", helped.stdout)


if __name__ == "__main__":
    unittest.main()

"""The packaged launcher from an installed prefix: `cmake --install` lays out the programs, the window module,
the locales and the plugin source, and the launcher started from there runs the bridge on those resources."""
import subprocess
import sys
import tempfile
import unittest

import bridge_sandbox
from installed_copy import InstalledCopyChecks

bridge_sandbox.enter()
BUILD_DIR = sys.argv.pop(1)


class LauncherTest(InstalledCopyChecks, unittest.TestCase):
    def setUp(self):
        installed = tempfile.TemporaryDirectory(prefix="zelvo-prefix-")
        self.addCleanup(installed.cleanup)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", installed.name], check=True,
                       stdout=subprocess.DEVNULL)
        self.prefix = installed.name


if __name__ == "__main__":
    unittest.main()

"""The packaged launcher from an installed prefix: `cmake --install` lays out the programs, the locales and
the plugin source, and the launcher started from there runs the bridge on those resources."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import bridge_sandbox
from bridge_sandbox import Bridge

bridge_sandbox.enter()
BUILD_DIR = sys.argv.pop(1)
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PLUGIN_REL = os.path.join("studio-plugin", "ZelvoBridgePlugin.server.lua")


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.TemporaryDirectory(prefix="zelvo-prefix-")
        self.addCleanup(self.prefix.cleanup)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix.name], check=True,
                       stdout=subprocess.DEVNULL)
        self.share = os.path.join(self.prefix.name, "share", "zelvo-roblox-bridge")
        self.launcher = os.path.join(self.prefix.name, "bin", "zelvo-roblox-bridge-launcher")

    def test_the_installed_layout_holds_the_programs_the_locales_and_the_plugin(self):
        for program in ("zelvo-roblox-bridge", "zelvo-roblox-bridge-launcher"):
            self.assertTrue(os.access(os.path.join(self.prefix.name, "bin", program), os.X_OK), program)
        self.assertTrue(os.path.isfile(os.path.join(self.share, "locales", "manifest.json")))
        with open(os.path.join(self.share, PLUGIN_REL), "rb") as installed, \
                open(os.path.join(SOURCE_ROOT, "resources", PLUGIN_REL), "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_the_installed_launcher_runs_headless_on_the_installed_locales(self):
        # A text only the installed copy has shows that its own locales are read, not the source tree's.
        german = os.path.join(self.share, "locales", "de-de.json")
        with open(german, encoding="utf-8") as file:
            texts = json.load(file)
        texts["plugin_inserted"] = "Modell eingefügt (installiert)"
        with open(german, "w", encoding="utf-8") as file:
            json.dump(texts, file, ensure_ascii=False)

        bridge = Bridge(self.launcher, env={"BRIDGE_LOCALE": "de"}).start()
        try:
            status, answer = bridge.get("/api/studio/jobs/next?protocol=6&heartbeatOnly=true")
            self.assertEqual((status, answer["locale"], answer["strings"]["plugin_inserted"]),
                             (200, "de-de", "Modell eingefügt (installiert)"))
            self.assertEqual(answer["bridgeExecutablePath"], os.path.realpath(self.launcher))
            # There is no Roblox Studio on this system: the launcher writes no plugin anywhere in the home.
            self.assertEqual([name for name in os.listdir(bridge.home.name) if name != "data"], [])
        finally:
            self.assertEqual(bridge.stop(), 0)

    def test_the_launcher_passes_its_arguments_on(self):
        refused = subprocess.run([self.launcher, "--head"], capture_output=True, text=True, timeout=60)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("usage:", refused.stderr)


if __name__ == "__main__":
    unittest.main()

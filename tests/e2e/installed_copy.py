"""Checks of an installed copy of the bridge, shared by the `cmake --install` prefix and the unpacked Debian
package: the programs, the locales and the plugin source are where the programs look for them, and the
launcher started from there runs the bridge on those resources."""
import json
import os
import subprocess

from bridge_sandbox import Bridge

SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PLUGIN_REL = os.path.join("studio-plugin", "ZelvoBridgePlugin.server.lua")
PROGRAMS = ("zelvo-roblox-bridge", "zelvo-roblox-bridge-launcher", "zelvo-model-inspect")


class InstalledCopyChecks:
    """A unittest mix-in; the test's setUp sets `prefix` to the folder holding bin/ and share/."""

    prefix = None

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    @property
    def share(self):
        return os.path.join(self.prefix, "share", "zelvo-roblox-bridge")

    def test_the_installed_layout_holds_the_programs_the_locales_and_the_plugin(self):
        for name in PROGRAMS:
            self.assertTrue(os.access(self.program(name), os.X_OK), name)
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

        launcher = self.program("zelvo-roblox-bridge-launcher")
        bridge = Bridge(launcher, env={"BRIDGE_LOCALE": "de"}).start()
        try:
            status, answer = bridge.get("/api/studio/jobs/next?protocol=6&heartbeatOnly=true")
            self.assertEqual((status, answer["locale"], answer["strings"]["plugin_inserted"]),
                             (200, "de-de", "Modell eingefügt (installiert)"))
            self.assertEqual(answer["bridgeExecutablePath"], os.path.realpath(launcher))
            # There is no Roblox Studio on this system: the launcher writes no plugin anywhere in the home.
            self.assertEqual([name for name in os.listdir(bridge.home.name) if name != "data"], [])
        finally:
            self.assertEqual(bridge.stop(), 0)

    def test_the_launcher_passes_its_arguments_on(self):
        helped = subprocess.run([self.program("zelvo-roblox-bridge-launcher"), "--help"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--headless", helped.stdout)
        refused = subprocess.run([self.program("zelvo-roblox-bridge-launcher"), "--head"], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("usage:", refused.stderr)

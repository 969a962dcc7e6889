"""Checks of an installed copy of the bridge, shared by the `cmake --install` prefix and the unpacked Debian
package: the programs, the window module, the locales and the plugin source are where the programs look for
them, the launcher started from there runs the bridge on those resources, and only the window module, which
the programs load to open the window, needs Qt."""
import json
import os
import socket
import subprocess
import tempfile
import time

from bridge_sandbox import Bridge, request

SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PLUGIN_REL = os.path.join("studio-plugin", "ZelvoBridgePlugin.server.lua")
PROGRAMS = ("zelvo-roblox-bridge", "zelvo-roblox-bridge-launcher", "zelvo-model-inspect")
WINDOW_MODULE_REL = os.path.join("lib", "zelvo-roblox-bridge", "modules", "zelvo-roblox-bridge-window.so")


def needed_libraries(path):
    """The shared libraries an ELF file names as needed."""
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", path], capture_output=True, text=True,
                             check=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in dynamic.splitlines() if "(NEEDED)" in line]


def exported_symbols(path):
    """The symbols an ELF file exports, without the markers the linker adds to every one."""
    symbols = subprocess.run(["nm", "--dynamic", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
    names = (line.split()[-1] for line in symbols.splitlines() if line.strip())
    return sorted(name for name in names if name not in ("__bss_start", "_edata", "_end"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class InstalledCopyChecks:
    """A unittest mix-in; the test's setUp sets `prefix` to the folder holding bin/ and share/."""

    prefix = None

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    @property
    def share(self):
        return os.path.join(self.prefix, "share", "zelvo-roblox-bridge")

    @property
    def window_module(self):
        return os.path.join(self.prefix, WINDOW_MODULE_REL)

    def test_the_installed_layout_holds_the_programs_the_locales_and_the_plugin(self):
        for name in PROGRAMS:
            self.assertTrue(os.access(self.program(name), os.X_OK), name)
        self.assertTrue(os.path.isfile(self.window_module))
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

    def test_only_the_window_module_needs_qt_and_it_exports_its_entry_alone(self):
        for name in PROGRAMS:
            self.assertEqual([library for library in needed_libraries(self.program(name)) if "Qt" in library], [],
                             name)
        self.assertIn("libQt6Widgets.so.6", needed_libraries(self.window_module))
        self.assertEqual(exported_symbols(self.window_module), ["zelvo_run_gui"])

    def test_the_installed_program_serves_from_the_window_it_loads(self):
        port = free_port()
        home = tempfile.TemporaryDirectory(prefix="zelvo-window-")
        self.addCleanup(home.cleanup)
        env = dict(os.environ, HOME=home.name, XDG_DATA_HOME=os.path.join(home.name, "data"),
                   XDG_RUNTIME_DIR=home.name, QT_QPA_PLATFORM="offscreen", BRIDGE_PORT=str(port),
                   BRIDGE_DCC_PORT=str(free_port()))
        window = subprocess.Popen([self.program("zelvo-roblox-bridge")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    status, answer = request("GET", port, "/status")
                    break
                except OSError:
                    if time.monotonic() > deadline or window.poll() is not None:
                        raise AssertionError("the window never served: " + window.stderr.read())
                    time.sleep(0.1)
            self.assertEqual((status, answer["bridge"]), (200, "zelvo-roblox-bridge"))
        finally:
            window.kill()
            window.wait()
            window.stderr.close()

    def test_without_a_loadable_window_module_the_program_points_to_headless(self):
        def replace_with_text(path):
            with open(path, "wb") as file:
                file.write(b"not a module")

        for case, damage in (("unloadable", replace_with_text), ("missing", os.remove)):
            with self.subTest(case):
                damage(self.window_module)
                result = subprocess.run([self.program("zelvo-roblox-bridge")], capture_output=True, text=True,
                                        timeout=60, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith("zelvo-roblox-bridge: error: cannot open the window: "),
                                result.stderr)
                self.assertIn(os.path.realpath(self.window_module), result.stderr)
                self.assertTrue(result.stderr.endswith("; run with --headless to serve without it\n"), result.stderr)

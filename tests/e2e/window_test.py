"""The desktop window end to end, on a virtual X server: the real program without --headless, signed in to the
fake Roblox cloud, a model sent by the fake Zelvo client and taken by the fake Studio plugin. Screenshots at
idle, mid-import and after completion are kept under the build folder and checked at the pixels that
matter; a second copy started meanwhile shows the already-running dialog and leaves without serving."""
import asyncio
import os
import subprocess
import sys
import threading
import time
import unittest

import bridge_sandbox
import studio_plugin
import zelvo_client
from bridge_sandbox import CORPUS, FakeCloud, request, signed_in_home

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)
SHOTS = sys.argv.pop(1)
HTTP_PORT, DCC_PORT = 5331, 60690
WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT = 50, 50, 760, 800

BACKGROUND = (0x38, 0x38, 0x38)
PANEL = (0x2A, 0x2A, 0x2A)
FIELD = (0x33, 0x33, 0x33)
ACCENT = (0xF9, 0xCF, 0x00)
SUCCESS = (0x10, 0xB9, 0x81)
TRACK = (0x4A, 0x4A, 0x4A)
# Node centres in window pixels: the canvas starts at the 28-pixel margin plus the panel's 18.
NODE_X = [WINDOW_X + 46 + 68 + i * (WINDOW_WIDTH - 2 * 46 - 136) / 2 for i in range(3)]


class Screenshot:
    """The whole X screen, read back as RGB."""

    def __init__(self, name):
        self.path = os.path.join(SHOTS, name + ".png")
        subprocess.run(["import", "-window", "root", self.path], check=True)
        size = subprocess.run(["identify", "-format", "%w %h", self.path], check=True, stdout=subprocess.PIPE).stdout
        self.width, self.height = map(int, size.split())
        self.pixels = subprocess.run(["convert", self.path, "-depth", "8", "rgb:-"], check=True,
                                     stdout=subprocess.PIPE).stdout

    def at(self, x, y):
        i = (int(y) * self.width + int(x)) * 3
        return tuple(self.pixels[i:i + 3])

    def column(self, x, top, bottom):
        return [self.at(x, y) for y in range(int(top), int(bottom))]

    def light_share(self, x, y, size=40):
        """The share of light pixels in a square around (x, y): a dialog in the default light palette."""
        box = [self.at(px, py) for px in range(x - size // 2, x + size // 2) for py in range(y - size // 2, y + size // 2)]
        return sum(1 for p in box if sum(p) > 3 * 180) / len(box)


def send_model(data, name):
    """The fake Zelvo client handshakes, as the web studio does, then sends the model; its messages up to
    file_loaded."""
    async def run():
        async with zelvo_client.connect("ws://127.0.0.1:%d" % DCC_PORT) as client:
            await client.handshake()
            await client.send_chunks(data, name, "glb", 256 * 1024)
            return await client.receive_until("file_loaded", timeout=60)
    return asyncio.run(run())


def near(pixel, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def first(pixels, colour, start=0):
    return next(i for i in range(start, len(pixels)) if near(pixels[i], colour))


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.cloud = FakeCloud()
        cls.home = signed_in_home(cls.cloud)
        cls.env = dict(os.environ, **cls.cloud.bridge_env(), HOME=cls.home.name,
                       XDG_DATA_HOME=os.path.join(cls.home.name, "data"), BRIDGE_LOCALE="en-us",
                       BRIDGE_PORT=str(HTTP_PORT), BRIDGE_DCC_PORT=str(DCC_PORT),
                       XDG_RUNTIME_DIR=cls.home.name)
        cls.window = subprocess.Popen([BINARY], env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.plugin = studio_plugin.StudioPlugin(HTTP_PORT)
        deadline = time.monotonic() + 30
        while True:
            try:
                if request("GET", HTTP_PORT, "/status")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or cls.window.poll() is not None:
                raise AssertionError("the window's bridge never answered: " + cls.window.stderr.read())
            time.sleep(0.1)
        cls.plugin.start()

    @classmethod
    def tearDownClass(cls):
        cls.plugin.stop()
        cls.window.terminate()
        cls.window.wait(timeout=30)
        cls.window.stdout.close()
        cls.window.stderr.close()
        cls.cloud.close()
        cls.home.cleanup()

    def wait_for_screen(self, name, condition, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            shot = Screenshot(name)
            if condition(shot):
                return shot
            if time.monotonic() > deadline:
                self.fail("%s: the screen never showed what was expected (see %s)" % (name, shot.path))
            time.sleep(0.3)

    def node_outline(self, shot, node):
        """The colour of a node's circle outline, found on its column below the status heading."""
        column = shot.column(NODE_X[node], WINDOW_Y, WINDOW_Y + WINDOW_HEIGHT)
        panel_top = first(column, PANEL)
        outline = next(i for i in range(panel_top, len(column)) if not near(column[i], PANEL, 3)
                       and (near(column[i], SUCCESS) or near(column[i], TRACK)))
        return column[outline + 1]

    def progress_fill(self, shot):
        """The filled share of the progress bar, measured along its middle row."""
        x = WINDOW_X + 46
        column = shot.column(x + 4, WINDOW_Y, WINDOW_Y + WINDOW_HEIGHT)
        # The bar is the first run of field or accent pixels 18 high below the status panel's canvas.
        for top in range(len(column) - 18):
            run = column[top:top + 18]
            if all(near(p, FIELD, 3) or near(p, ACCENT) for p in run) and \
               (near(column[top - 1], PANEL, 3)):
                row = WINDOW_Y + top + 9
                break
        else:
            return None
        pixels = [shot.at(px, row) for px in range(x, WINDOW_X + WINDOW_WIDTH - 46)]
        filled = sum(1 for p in pixels if near(p, ACCENT))
        return filled / len(pixels)

    def test_a_model_import_seen_in_the_window(self):
        idle = self.wait_for_screen("window-idle", lambda s: near(s.at(WINDOW_X + 8, WINDOW_Y + 8), BACKGROUND)
                                    and self.progress_fill(s) is not None
                                    and near(self.node_outline(s, 2), SUCCESS))
        self.assertTrue(near(self.node_outline(idle, 0), TRACK), "no Zelvo client yet")
        self.assertTrue(near(self.node_outline(idle, 1), SUCCESS), "the bridge runs")
        self.assertEqual(self.progress_fill(idle), 0)

        # Roblox takes its time over the upload, so the import stays mid-way for a few seconds.
        self.cloud.control("config", {"operation_polls": 6})
        result = {}
        with open(os.path.join(CORPUS, "Box.glb"), "rb") as model:
            data = model.read()
        sender = threading.Thread(target=lambda: result.update(messages=send_model(data, "Box.glb")))
        sender.start()
        mid = self.wait_for_screen("window-mid-import", lambda s: 0.2 < (self.progress_fill(s) or 0) < 0.95)
        self.assertTrue(near(self.node_outline(mid, 0), SUCCESS), "the Zelvo client is connected")
        self.assertTrue(near(mid.at(WINDOW_X + 8, WINDOW_Y + 8), BACKGROUND))
        sender.join(timeout=60)
        self.assertEqual(result["messages"][-1][0], "file_loaded")
        done = self.wait_for_screen("window-complete", lambda s: self.progress_fill(s) > 0.97, timeout=3)
        self.assertTrue(near(self.node_outline(done, 2), SUCCESS))

    def test_b_a_second_copy_shows_the_dialog_and_leaves(self):
        second = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = second.stderr.readline()
            self.assertIn("is already running (ports 5331, 60690)", line)
            # Without a window manager the dialog sits at the screen's centre, over the dark window.
            self.wait_for_screen("window-second-copy", lambda s: s.light_share(512, 450) > 0.5)
            subprocess.run(["xdotool", "search", "--sync", "--name", "already running", "windowfocus", "--sync"],
                           check=True, timeout=10, stdout=subprocess.DEVNULL)
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=10)
            self.assertEqual(second.wait(timeout=10), 0)
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
        self.assertEqual(second.stdout.read(), "")
        second.stdout.close()
        second.stderr.close()
        self.assertEqual(request("GET", HTTP_PORT, "/status")[1]["bridge"], "zelvo-roblox-bridge",
                         "the first copy still serves")
        self.assertIsNone(self.window.poll())


if __name__ == "__main__":
    unittest.main()

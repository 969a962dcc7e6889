"""What the assembled bridge does when it starts and stops: the DCC listener beside the HTTP API, the
legacy client secret, legacy staged models, and a DCC port that cannot be bound."""
import asyncio
import os
import signal
import socket
import sys
import tempfile
import unittest

import bridge_sandbox
import zelvo_client
from bridge_sandbox import Bridge

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)


def create_files(directory, names):
    os.makedirs(directory, exist_ok=True)
    for name in names:
        with open(os.path.join(directory, name), "wb") as staged:
            staged.write(b"glTF")


class AssemblyTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="zelvo-e2e-home-")
        self.addCleanup(self.home.cleanup)
        self.data_dir = os.path.join(self.home.name, "data", "Zelvo", "RobloxBridge")

    def test_the_dcc_link_serves_beside_the_api_and_stops_with_it(self):
        bridge = Bridge(BINARY, home=self.home.name).start()
        self.addCleanup(bridge.stop)
        self.assertGreater(bridge.dcc_port, 0)

        bridge.get("/api/studio/jobs/next?protocol=6")  # a live plugin: the handshake needs no wait

        async def connect_and_wait_for_the_close():
            async with zelvo_client.connect("ws://127.0.0.1:%d/" % bridge.dcc_port) as client:
                self.assertEqual((await client.handshake())["connectionState"], "connected")
                bridge.process.send_signal(signal.SIGTERM)
                await client.ws.wait_closed()

        asyncio.run(asyncio.wait_for(connect_and_wait_for_the_close(), 30))
        self.assertEqual(bridge.process.wait(timeout=30), 0)
        bridge.wait_for_line("Zelvo Studio connected")
        # The connection's end reaches the event log while the bridge shuts down, and is still printed.
        bridge.wait_for_line("Zelvo Studio disconnected")

    def test_legacy_files_are_cleaned_up_at_start(self):
        home = self.home.name
        create_files(self.data_dir, ["oauth-client-secret.bin"])
        create_files(os.path.join(self.data_dir, "failed-uploads"), ["a.glb", "b.fbx"])
        create_files(os.path.join(home, ".zelvo", "roblox-bridge", "failed-uploads"), ["c.obj"])
        bridge = Bridge(BINARY, home=home).start()
        self.addCleanup(bridge.stop)

        staging = os.path.join(self.data_dir, "staging-models")
        bridge.wait_for_line("  Moved 3 staged models to " + staging)
        self.assertEqual(sorted(os.listdir(staging)), ["a.glb", "b.fbx", "c.obj"])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "oauth-client-secret.bin")))
        bridge.stop()

        create_files(os.path.join(self.data_dir, "failed-uploads"), ["a.glb"])
        again = Bridge(BINARY, home=home).start()
        self.addCleanup(again.stop)
        again.wait_for_line("  Moved 1 staged model to " + staging)
        self.assertIn("a-1.glb", os.listdir(staging))

        third = Bridge(BINARY, home=home).start()
        self.addCleanup(third.stop)
        third.post("/api/studio/app/show")
        third.wait_for_line("Roblox Studio plugin connected")
        self.assertNotIn("Moved", "".join(third.lines), "nothing left to move")

    def test_a_dcc_port_that_cannot_be_bound_ends_the_process(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            bridge = Bridge(BINARY, home=self.home.name, env={"BRIDGE_DCC_PORT": str(port)})
            self.addCleanup(bridge.stop)
            self.assertNotEqual(bridge.process.wait(timeout=30), 0)
            with bridge.process.stdout as output:
                self.assertEqual(output.read(), "", "the API never announced itself")
            error = bridge.process.stderr.read()
            self.assertIn("cannot open the DCC link on ws://127.0.0.1:%d" % port, error)


if __name__ == "__main__":
    unittest.main()

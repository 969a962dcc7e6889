"""The Release bridge under a data-size limit, fed what once took it gigabytes: each hostile model sent by the
fake Zelvo client over the DCC link, and DCC messages that are very broad or very deep. Each gets its
answer within the limit, and the bridge goes on answering afterwards."""
import asyncio
import os
import subprocess
import sys
import tempfile
import unittest

import bridge_sandbox
import zelvo_client
from bridge_sandbox import send_model

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)
WRITE_HOSTILE_MODELS = sys.argv.pop(1)
# Writable private memory (heap, thread stacks): the bridge gets through all of this within 110 to 130 MiB,
# where each of the models once took from 0.7 to over 3 GB and the broad message 26 times its size.
DATA_LIMIT = "--data=%d" % (256 << 20)
BROAD_MESSAGE_BYTES = 9_900_000


def broad_ping(size):
    """A ping whose unread member is an array of empty objects, `size` bytes in all."""
    head, tail = '{"type":"ping","a":[{}', "]}"
    return head + ",{}" * ((size - len(head) - len(tail)) // 3) + tail


def deep_ping(depth):
    return '{"type":"ping","a":' + "[" * depth + "]" * depth + "}"


class HostileInputTest(bridge_sandbox.SignedInStudioCase):
    bridge_command = ["prlimit", DATA_LIMIT, "--", BINARY, "--headless"]

    @classmethod
    def setUpClass(cls):
        cls.models = tempfile.TemporaryDirectory(prefix="zelvo-hostile-")
        subprocess.run([WRITE_HOSTILE_MODELS, cls.models.name], check=True)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.models.cleanup()

    def tearDown(self):
        self.assertIsNone(self.bridge.process.poll(), "the bridge ended")
        status, answer = self.bridge.get("/status")
        self.assertEqual((status, answer["status"]), (200, "ok"))

    def model(self, name):
        with open(os.path.join(self.models.name, name), "rb") as model:
            return model.read()

    def test_each_hostile_model_gets_its_answer(self):
        cases = [
            # file, its import's outcome: an HTTP-like code and message for a failure, None for success
            ("doubling.fbx", (400, "Binary FBX record ends past its parent's end.")),
            ("texts.fbx", (400, "Binary FBX properties claim more bytes than the file holds.")),
            ("padded.fbx", None),
            ("shared.glb", None),
            ("shared.fbx", None),
            ("count.gltf", (422, 'Mesh "M" has 33,333,333,333,333,333,333 triangles; Roblox supports at most '
                                 "20,000 triangles per mesh. Reduce the mesh complexity or choose Quellform mode in "
                                 "Zelvo Studio.")),
        ]
        for name, failure in cases:
            with self.subTest(model=name):
                kind, result = send_model(self.bridge.dcc_port, self.model(name), name, name.rsplit(".", 1)[1])[-1]
                self.assertEqual(kind, "file_loaded")
                if failure is None:
                    self.assertEqual((result["success"], result["status"]), (True, "completed"), result)
                else:
                    self.assertEqual((result["success"], result["code"], result["message"]), (False, *failure))

    def test_broad_and_deep_messages_are_answered(self):
        async def run():
            async with zelvo_client.connect("ws://127.0.0.1:%d" % self.bridge.dcc_port) as client:
                answers = []
                for message in (broad_ping(BROAD_MESSAGE_BYTES), deep_ping(100_000)):
                    await client.send(message)
                    answers.append(await client.receive())
                return answers
        self.assertEqual(asyncio.run(run()),
                         [("pong", {}), ("error", {"success": False, "message": "JSON nesting is deeper than 128 levels", "code": 1001})])


if __name__ == "__main__":
    unittest.main()

"""Models carried over the DCC link by the real bridge: sent by the fake Zelvo client, uploaded to the fake
Roblox cloud, queued as a Studio job that the fake Studio plugin takes through the local HTTP API, and the
outcome reported back to the client."""
import asyncio
import json
import os
import re
import struct
import sys
import unittest

import bridge_sandbox
import studio_plugin
import zelvo_client
from bridge_sandbox import CORPUS, Bridge, FakeCloud, signed_in_home

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)
MODEL_SCALE = 3.571428571428571
TRANSFERRED = {"status": "importing", "message": "File transfer complete, saved to Staging and uploading to Roblox..."}


def corpus(name):
    with open(os.path.join(CORPUS, name), "rb") as model:
        return model.read()


def send(port, data, name, file_type):
    """Sends one file in chunks; every message up to file_loaded, the chunk acknowledgements left out."""
    async def run():
        async with zelvo_client.connect("ws://127.0.0.1:%d" % port) as client:
            await client.send_chunks(data, name, file_type, 256 * 1024)
            return await client.receive_until("file_loaded", timeout=60)
    return [(kind, payload) for kind, payload in asyncio.run(run()) if kind != "file_transfer_ack"]


def glb_bindings(data, material):
    """(mesh part indexes, target names) of a material, read from a GLB's own document: the primitives
    using it, counted over all meshes, and the sorted names of each mesh and of the nodes showing it."""
    length = struct.unpack_from("<I", data, 12)[0]
    document = json.loads(data[20:20 + length])
    indexes, names = [], []
    part = 0
    for number, mesh in enumerate(document["meshes"]):
        shown_by = {node["name"] for node in document["nodes"] if node.get("mesh") == number and node.get("name")}
        for primitive in mesh["primitives"]:
            if primitive.get("material") == material:
                indexes.append(part)
                names += sorted(shown_by | {mesh["name"]})
            part += 1
    return indexes, names


class DccImportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.home = signed_in_home(cls.cloud)
        cls.bridge = Bridge(BINARY, cls.cloud, home=cls.home.name).start()
        cls.plugin = studio_plugin.StudioPlugin(cls.bridge.port).start()

    @classmethod
    def tearDownClass(cls):
        cls.plugin.stop()
        cls.bridge.stop()
        cls.cloud.close()
        cls.home.cleanup()

    def setUp(self):
        # Roblox needs one status request for every upload.
        self.cloud.control("config", {"operation_polls": 1, "operation_error": None})
        self.plugin.outcome = "success"

    def image_uploads(self, since):
        """(display name, file part) of every image created after the first `since` asset creations."""
        uploads = []
        for record in self.cloud.requests_to("/assets/v1/assets")[since:]:
            request = json.loads(record["request_json"])
            if request["assetType"] == "Image":
                uploads.append((request["displayName"], record["parts"][1]))
        return uploads

    def test_corpus_models_reach_studio_with_their_materials_and_clips(self):
        fox = glb_bindings(corpus("Fox.glb"), 0)
        helmet = glb_bindings(corpus("DamagedHelmet.glb"), 0)
        cases = [
            # file, type, display name, materials (name, kinds, part indexes, target names), clips, source
            ("Fox.glb", "glb", "Fox", [("fox_material", ["color"]) + fox], ["Survey", "Walk", "Run"], "GLB"),
            ("DamagedHelmet.glb", "glb", "DamagedHelmet",
             [("Material_MR", ["color", "normal", "metalness", "roughness"]) + helmet], [], None),
            ("maya_slime_7500_binary.fbx", "fbx", "maya_slime_7500_binary",
             [("Slime_002:Skin", ["color"], [0, 1], ["Slime_002:Slime_Body_high", "Slime_002:Slime_Body_low"])],
             ["Idle"], "FBX"),
        ]
        for name, file_type, display_name, materials, clips, source in cases:
            with self.subTest(model=name):
                start = self.bridge.mark()
                created = len(self.cloud.requests_to("/assets/v1/assets"))
                messages = send(self.bridge.dcc_port, corpus(name), name, file_type)
                self.assertEqual([kind for kind, _ in messages], ["file_transfer_complete", "import_complete", "file_loaded"])
                self.assertEqual(messages[0][1], dict(fileId="file-1", **TRANSFERRED))
                result = messages[1][1]
                self.assertEqual(messages[2][1], result)
                [job] = [job for job in self.plugin.jobs if job["id"] == result["studioJobId"]]
                self.assertEqual(result, {
                    "fileId": "file-1", "success": True, "status": "completed", "operationId": result["operationId"],
                    "assetId": job["assetId"], "assetUrl": result["assetUrl"], "message": "Upload completed.",
                    "studioJobId": job["id"], "sceneInserted": True, "sceneMessage": "Inserted %s." % display_name,
                    "stagedPath": None})
                self.assertTrue(result["assetId"].isdigit())

                self.assertEqual((job["displayName"], job["scale"]), (display_name, MODEL_SCALE))
                uploads = self.image_uploads(created)
                self.assertEqual(sorted(upload[0] for upload in uploads),
                                 sorted("%s_1_%s" % (display_name, kind) for kind in materials[0][1]))
                self.assertTrue(all(part["content_type"] == "image/png" for _, part in uploads))
                self.assertEqual(len(job["materials"]), len(materials))
                for entry, (material, kinds, indexes, targets) in zip(job["materials"], materials):
                    self.assertEqual(list(entry), ["name", "textures", "alphaMode", "applyToAll", "targetNames",
                                                   "meshPartIndexes"])
                    self.assertEqual((entry["name"], list(entry["textures"]), entry["alphaMode"], entry["applyToAll"]),
                                     (material, kinds, "OPAQUE", True))
                    self.assertEqual((entry["meshPartIndexes"], entry["targetNames"]), (indexes, targets))
                    ids = list(entry["textures"].values())
                    self.assertTrue(all(i.isdigit() and i != result["assetId"] for i in ids))
                    self.assertEqual(len(set(ids)), len(ids))
                self.assertEqual([clip["name"] for clip in job["animations"]], clips)
                for clip in job["animations"]:
                    self.assertEqual(clip["source"], source)
                    self.assertTrue(clip["bones"] and clip["keyframes"], clip["name"])

                # The event log reaches standard output a little later than the client hears of the end.
                self.bridge.wait_for_line("Removed staged model after successful import: ", start)
                events = [line.split("  ", 1)[1].rstrip("\n") for line in self.bridge.lines[start:] if "  " in line]
                staged = next(e for e in events if e.startswith("Staged model at ")).split(" at ", 1)[1]
                self.assertFalse(os.path.exists(staged))
                seconds = r"[0-9]+\.[0-9]s"
                expected = [re.escape("Receiving " + name), "Transfer received in " + seconds,
                            re.escape("Staged model at " + staged), re.escape("Starting import: " + name)]
                if clips:
                    expected.append("Found %d animation clip%s" % (len(clips), "" if len(clips) == 1 else "s"))
                expected += ["Uploading model to Roblox", "Model ready in " + seconds,
                             re.escape("Uploading %d textures (3 concurrent)" % len(uploads)), "Textures ready in " + seconds,
                             "Adding model to Roblox Studio", "Studio insertion complete", "Import completed in " + seconds,
                             re.escape("Removed staged model after successful import: " + staged)]
                import_events = [e for e in events if not e.startswith(("Zelvo Studio ", "Roblox Studio plugin "))]
                self.assertEqual(len(import_events), len(expected), import_events)
                for event, pattern in zip(import_events, expected):
                    self.assertRegex(event, "^%s$" % pattern)

    def test_a_failed_studio_insertion_keeps_the_staged_copy(self):
        self.plugin.outcome = "failure"
        start = self.bridge.mark()
        messages = send(self.bridge.dcc_port, corpus("BoxTextured.glb"), "BoxTextured.glb", "glb")
        result = messages[-1][1]
        message = "Asset uploaded but Studio insertion failed: Studio could not insert the asset."
        self.assertEqual((result["success"], result["status"], result["sceneInserted"], result["message"],
                          result["errorMessage"]), (False, "completed", False, message, message))
        self.assertEqual(result["retainedPath"], result["stagedPath"])
        self.assertTrue(os.path.isfile(result["stagedPath"]))
        self.bridge.wait_for_line("Studio insertion failed: Studio could not insert the asset.", start)


class DccImportWithoutSignInTest(unittest.TestCase):
    def test_the_model_is_staged_and_kept_but_never_uploaded(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.close)
        bridge = Bridge(BINARY, cloud).start()
        self.addCleanup(bridge.stop)
        messages = send(bridge.dcc_port, corpus("Box.glb"), "Box.glb", "glb")
        self.assertEqual([kind for kind, _ in messages], ["file_transfer_complete", "import_complete", "file_loaded"])
        result = messages[-1][1]
        message = "No Roblox creator was found. Sign in to Roblox, set ROBLOX_CREATOR_ID, or pass creatorId in /import."
        self.assertEqual(result, {"fileId": "file-1", "success": False, "status": "failed", "message": message,
                                  "errorMessage": message, "code": 400, "retainedPath": result["stagedPath"],
                                  "stagedPath": result["stagedPath"]})
        self.assertTrue(os.path.isfile(result["stagedPath"]))
        bridge.wait_for_line("Import failed: " + message)
        self.assertEqual(cloud.requests_to("/assets/v1/assets"), [])


if __name__ == "__main__":
    unittest.main()

"""Models carried over the DCC link by the real bridge: sent by the fake Zelvo client, uploaded to the fake
Roblox cloud, queued as a Studio job that the fake Studio plugin takes through the local HTTP API, and the
outcome reported back to the client."""
import asyncio
import json
import os
import re
import resource
import shutil
import signal
import struct
import sys
import threading
import time
import unittest
import zlib

import bridge_sandbox
import zelvo_client
from bridge_sandbox import CORPUS, Bridge, FakeCloud, signed_in_home, send_model as send

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)
MODEL_SCALE = 3.571428571428571
TRANSFERRED = {"status": "importing", "message": "File transfer complete, saved to Staging and uploading to Roblox..."}


def corpus(name):
    with open(os.path.join(CORPUS, name), "rb") as model:
        return model.read()


def leave_after_last_chunk(port, data, name, file_type):
    """Sends every chunk of a file and closes the connection without waiting for any answer."""
    async def run():
        async with zelvo_client.connect("ws://127.0.0.1:%d" % port) as client:
            await client.send_chunks(data, name, file_type, 1024 * 1024)
    asyncio.run(run())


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


def png(width, height, seed=None):
    """An RGB PNG whose pixels depend on `seed`, or are random (no compression shrinks them) without one."""
    if seed is None:
        noise = os.urandom(width * height * 3)
        rows = b"".join(b"\0" + noise[y * width * 3:(y + 1) * width * 3] for y in range(height))
    else:
        rows = b"".join(b"\0" + bytes((x * 7 + y * 13 + seed * 29 + c * 50) & 255 for x in range(width) for c in range(3))
                        for y in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def glb(images, materials, meshes, nodes):
    """A GLB with one triangle as every primitive's positions, `images` (bytes) as its images and one
    texture per image; `meshes` are (name, [material index per primitive])."""
    binary = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    views = [{"buffer": 0, "byteOffset": 0, "byteLength": len(binary)}]
    for image in images:
        binary += b"\0" * (-len(binary) % 4)
        views.append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(image)})
        binary += image
    binary += b"\0" * (-len(binary) % 4)
    document = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(binary)}],
        "bufferViews": views,
        "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3,
                       "min": [0, 0, 0], "max": [1, 1, 0]}],
        "images": [{"bufferView": i + 1, "mimeType": "image/png"} for i in range(len(images))],
        "textures": [{"source": i} for i in range(len(images))],
        "materials": materials,
        "meshes": [{"name": name, "primitives": [{"attributes": {"POSITION": 0}, "material": m} for m in parts]}
                   for name, parts in meshes],
        "nodes": nodes,
        "scenes": [{"nodes": list(range(len(nodes)))}],
        "scene": 0,
    }
    text = json.dumps(document, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    return (struct.pack("<III", 0x46546C67, 2, 28 + len(text) + len(binary))
            + struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(binary), 0x004E4942) + binary)


def two_material_glb():
    """"Body" (color and metallic-roughness: three uploads) on mesh A's first primitive and on mesh B,
    "Glass" (color) on mesh A's second primitive; node "B" shows mesh A."""
    return glb([png(16, 8, 0), png(17, 8, 1), png(18, 8, 2)],
               [{"name": "Body", "pbrMetallicRoughness": {"baseColorTexture": {"index": 0},
                                                          "metallicRoughnessTexture": {"index": 1}}},
                {"name": "Glass", "alphaMode": "BLEND", "pbrMetallicRoughness": {"baseColorTexture": {"index": 2}}}],
               [("A", [0, 1]), ("B", [0])], [{"name": "B", "mesh": 0}, {"mesh": 1}])


def noisy_texture_glb(side):
    """One material whose color image is `side` x `side` pixels of noise: its PNG has some 3 bytes a pixel
    however it is re-encoded."""
    return glb([png(side, side)],
               [{"name": "Skin", "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
               [("Body", [0])], [{"name": "Body", "mesh": 0}])


class DccImportTest(bridge_sandbox.SignedInStudioCase):
    bridge_command = [BINARY, "--headless"]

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

    def events(self, start):
        """The import's events printed from output line `start` on, without their stamps and link events."""
        events = [line.split("  ", 1)[1].rstrip("\n") for line in self.bridge.lines[start:] if "  " in line]
        return [e for e in events if not e.startswith(("Zelvo Studio ", "Roblox Studio plugin "))]

    def test_four_textures_of_two_materials_go_up_three_at_a_time_under_names_of_fifty_characters(self):
        # Every upload needs one status request, made 1.0 s after its creation: each image stays in
        # flight for a second.
        name = "\U0001F600" * 60
        start = self.bridge.mark()
        before = len(self.cloud.control("requests")["requests"])
        messages = send(self.bridge.dcc_port, two_material_glb(), name + ".glb", "glb")
        result = messages[-1][1]
        self.assertEqual((result["success"], result["message"], result["sceneInserted"]),
                         (True, "Upload completed.", True), result)
        [job] = [job for job in self.plugin.jobs if job["id"] == result["studioJobId"]]
        self.assertEqual(job["displayName"], name)

        log = self.cloud.control("requests")["requests"][before:]
        images = [r for r in log if r["path"] == "/assets/v1/assets"
                  and json.loads(r["request_json"])["assetType"] == "Image"]
        by_name = {json.loads(r["request_json"])["displayName"]: r["asset_id"] for r in images}
        # The display name is cut so that, with its suffix, every name has exactly 50 code points.
        self.assertEqual(sorted(by_name), sorted([name[:42] + "_1_color", name[:38] + "_1_metalness",
                                                  name[:38] + "_1_roughness", name[:42] + "_2_color"]))
        self.assertEqual(len(set(by_name.values())), 4)
        body, glass = job["materials"]
        self.assertEqual(list(body["textures"]), ["color", "metalness", "roughness"])
        self.assertEqual(body, {"name": "Body", "textures": {kind: by_name["%s_1_%s" % (name[:50 - 3 - len(kind)], kind)]
                                                             for kind in ("color", "metalness", "roughness")},
                                "alphaMode": "OPAQUE", "applyToAll": False, "targetNames": ["A", "B", "B"],
                                "meshPartIndexes": [0, 2]})
        self.assertEqual(glass, {"name": "Glass", "textures": {"color": by_name[name[:42] + "_2_color"]},
                                 "alphaMode": "BLEND", "applyToAll": False, "targetNames": ["A", "B"],
                                 "meshPartIndexes": [1]})

        # Each image is in flight from its creation until the status request that found it done.
        created = {r["operation_id"]: r["time"] for r in images}
        done = {}
        for r in log:
            operation = r["path"].rsplit("/", 1)[-1]
            if r["method"] == "GET" and operation in created and r["done"]:
                done.setdefault(operation, r["time"])
        self.assertEqual(set(done), set(created))
        in_flight = [sum(1 for o in created if created[o] <= created[new] < done[o]) for new in created]
        self.assertEqual(max(in_flight), 3)
        order = sorted(created.values())
        self.assertLess(order[2], min(done.values()))
        self.assertGreaterEqual(order[3], min(done.values()))

        self.bridge.wait_for_line("Removed staged model after successful import: ", start)
        events = self.events(start)
        tail = events[events.index("Uploading model to Roblox"):]
        seconds = r"[0-9]+\.[0-9]s"
        expected = ["Uploading model to Roblox", "Model ready in " + seconds, re.escape("Uploading 4 textures (3 concurrent)"),
                    "Textures ready in " + seconds, "Adding model to Roblox Studio", "Studio insertion complete",
                    "Import completed in " + seconds, "Removed staged model after successful import: .+"]
        self.assertEqual(len(tail), len(expected), tail)
        for event, pattern in zip(tail, expected):
            self.assertRegex(event, "^%s$" % pattern)

    def test_a_model_that_roblox_rejects_is_kept_and_never_reaches_studio(self):
        self.cloud.control("config", {"operation_polls": 0, "operation_error": "Asset was moderated."})
        start = self.bridge.mark()
        jobs = len(self.plugin.jobs)
        messages = send(self.bridge.dcc_port, corpus("BoxTextured.glb"), "BoxTextured.glb", "glb")
        self.assertEqual([kind for kind, _ in messages], ["file_transfer_complete", "import_complete", "file_loaded"])
        result = messages[1][1]
        self.assertEqual(messages[2][1], result)
        message = "Asset was moderated."
        self.assertEqual(result, {
            "fileId": "file-1", "success": False, "status": "failed", "operationId": result["operationId"],
            "assetId": None, "assetUrl": None, "message": message, "studioJobId": None, "sceneInserted": None,
            "sceneMessage": None, "stagedPath": result["stagedPath"], "retainedPath": result["stagedPath"],
            "errorMessage": message})
        self.assertTrue(os.path.isfile(result["stagedPath"]))
        self.assertEqual(len(self.plugin.jobs), jobs)
        self.bridge.wait_for_line("Model ready in ", start)
        time.sleep(0.3)  # the event echo prints every 100 ms
        events = self.events(start)
        self.assertEqual(events[events.index("Uploading model to Roblox"):][1:],
                         [e for e in events if e.startswith("Model ready in ")])

    def test_failed_imports_answer_with_their_code_and_keep_what_was_staged(self):
        self.cloud.control("config", {"operation_polls": 0})
        history = os.path.join(self.home.name, ".zelvo", "roblox-bridge", "upload-history.json")
        kept = []  # staged paths of the cases before

        def break_staging():
            staging = os.path.dirname(kept[0])
            os.rename(staging, staging + ".aside")
            with open(staging, "w") as blocker:
                blocker.write("a file where the folder belongs")

        def restore_staging():
            staging = os.path.dirname(kept[0])
            os.remove(staging)
            os.rename(staging + ".aside", staging)

        def break_history():
            if os.path.exists(history):
                os.rename(history, history + ".aside")
            os.makedirs(history)

        def restore_history():
            os.rmdir(history)
            if os.path.exists(history + ".aside"):
                os.rename(history + ".aside", history)

        nothing = lambda: None  # noqa: E731
        cases = [
            # case, model, file name, arrange, restore, code, message, staged, model and image uploads
            ("mesh over the triangle limit", corpus("terrain.glb"), "terrain.glb", nothing, nothing, 422,
             r'Mesh ".+" has 31,422 triangles; Roblox supports at most 20,000 triangles per mesh\. .+', True, 0, 0),
            # 2,650 x 2,650 noisy pixels re-encode to some 21,070,000 bytes of PNG.
            ("texture over the size limit", noisy_texture_glb(2650), "Skin.glb", nothing, nothing, 413,
             re.escape('Texture "color.png" is ') + r"2[01]\.[0-9]" +
             re.escape(" MB, over Roblox's 20 MB per-texture upload limit. Reduce the texture resolution or "
                       "compression quality and try again."), True, 0, 0),
            ("staging folder cannot be written", corpus("Box.glb"), "Box.glb", break_staging, restore_staging, 500,
             "Could not save model to Staging: .+", False, 0, 0),
            # Not an error the import expects: the upload history cannot be written after the model went up.
            ("upload history cannot be written", corpus("Box.glb"), "Box.glb", break_history, restore_history, 400,
             "filesystem error.+", True, 1, 0),
        ]
        for case, model, name, arrange, restore, code, message, staged, model_uploads, image_uploads in cases:
            with self.subTest(case=case):
                start = self.bridge.mark()
                created = len(self.cloud.requests_to("/assets/v1/assets"))
                arrange()
                try:
                    messages = send(self.bridge.dcc_port, model, name, "glb")
                finally:
                    restore()
                self.assertEqual([kind for kind, _ in messages],
                                 (["file_transfer_complete"] if staged else []) + ["import_complete", "file_loaded"])
                result = messages[-1][1]
                self.assertEqual(messages[-2][1], result)
                self.assertRegex(result["message"], "^%s$" % message)
                path = result["stagedPath"]
                self.assertEqual(result, {"fileId": "file-1", "success": False, "status": "failed",
                                          "message": result["message"], "errorMessage": result["message"], "code": code,
                                          "retainedPath": path, "stagedPath": path})
                if staged:
                    self.assertTrue(os.path.isfile(path))
                    kept.append(path)
                else:
                    self.assertIsNone(path)
                uploads = [json.loads(r["request_json"])["assetType"]
                           for r in self.cloud.requests_to("/assets/v1/assets")[created:]]
                self.assertEqual((uploads.count("Model"), uploads.count("Image")), (model_uploads, image_uploads))
                self.bridge.wait_for_line("Import failed: " + result["message"], start)
                if not staged:
                    self.assertEqual(self.events(start)[-2:], [result["message"], "Import failed: " + result["message"]])

    def test_a_client_that_leaves_after_its_last_chunk_leaves_its_model_staged(self):
        start = self.bridge.mark()
        before = len(self.cloud.control("requests")["requests"])
        # Not a model at all: had the import gone on, it would have failed loudly.
        leave_after_last_chunk(self.bridge.dcc_port, b"x" * (24 * 1024 * 1024), "leaving.glb", "glb")
        staged = self.bridge.wait_for_line("Staged model at ", start).split(" at ", 1)[1]
        self.assertTrue(os.path.isfile(staged))
        self.assertEqual(os.path.getsize(staged), 24 * 1024 * 1024)
        time.sleep(1.0)  # time enough for an import that went on to show itself
        self.assertEqual([e for e in self.events(start) if not e.startswith("Transfer received in ")],
                         ["Receiving leaving.glb", "Staged model at " + staged])
        self.assertEqual(self.cloud.control("requests")["requests"][before:], [])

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


def file_size_limit(limit):
    """For the bridge's process: no file may grow past `limit` bytes, as on a disk that is full; a write
    beyond fails with EFBIG rather than killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class ReceivingToDiskTest(unittest.TestCase):
    """A received file goes to a spool in the staging folder as its chunks arrive; here no file of the
    bridge may grow past 8 MiB."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.home = signed_in_home(cls.cloud)
        cls.bridge = Bridge(BINARY, cls.cloud, home=cls.home.name, preexec_fn=file_size_limit(8 * 1024 * 1024)).start()
        cls.staging = os.path.join(cls.bridge.data_dir, "staging-models")

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        cls.cloud.close()
        cls.home.cleanup()

    def staged_files(self):
        return sorted(os.listdir(self.staging)) if os.path.isdir(self.staging) else []

    def spool_descriptors(self):
        """The bridge's open files in the staging folder: a spool is an unnamed file that shows only here."""
        fds = "/proc/%d/fd" % self.bridge.process.pid
        links = []
        for fd in os.listdir(fds):
            try:
                links.append(os.readlink(os.path.join(fds, fd)))
            except OSError:
                pass  # closed meanwhile
        return [link for link in links if link.startswith(os.path.realpath(self.staging) + "/")]

    def assert_spools_released(self):
        deadline = time.monotonic() + 10
        while self.spool_descriptors() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.spool_descriptors(), [])

    def test_a_client_that_leaves_mid_transfer_leaves_nothing_behind(self):
        before = self.staged_files()
        data = os.urandom(6 * 1024 * 1024)

        async def leave_half_way():
            async with zelvo_client.connect("ws://127.0.0.1:%d" % self.bridge.dcc_port) as client:
                await client.send_file(data, "half.glb", "glb", 1024 * 1024, order=[0, 2, 1])
                self.assertEqual(len(self.spool_descriptors()), 1, "the chunks are on disk while the file is open")
        asyncio.run(leave_half_way())
        self.assert_spools_released()
        self.assertEqual(self.staged_files(), before)

    def test_a_full_disk_fails_the_import_at_staging_and_the_bridge_goes_on(self):
        before = self.staged_files()
        start = self.bridge.mark()
        messages = send(self.bridge.dcc_port, os.urandom(12 * 1024 * 1024), "large.glb", "glb")
        self.assertEqual([kind for kind, _ in messages], ["import_complete", "file_loaded"])
        result = messages[-1][1]
        self.assertRegex(result["message"], "^Could not save model to Staging: .*File too large")
        self.assertEqual(result, {"fileId": "file-1", "success": False, "status": "failed", "message": result["message"],
                                  "errorMessage": result["message"], "code": 500, "retainedPath": None,
                                  "stagedPath": None})
        self.bridge.wait_for_line("Import failed: " + result["message"], start)
        self.assert_spools_released()
        self.assertEqual(self.staged_files(), before)

        # A model that fits is staged as ever; Roblox then turns it down, so that no Studio wait follows.
        self.cloud.control("config", {"operation_polls": 0, "operation_error": "Asset was moderated."})
        messages = send(self.bridge.dcc_port, corpus("Box.glb"), "Box.glb", "glb")
        self.assertEqual([kind for kind, _ in messages], ["file_transfer_complete", "import_complete", "file_loaded"])
        staged = messages[-1][1]["retainedPath"]
        self.assertEqual(self.staged_files(), sorted(before + [os.path.basename(staged)]))
        with open(staged, "rb") as copy:
            self.assertEqual(copy.read(), corpus("Box.glb"))


class StoppingWhileImportingTest(unittest.TestCase):
    """Ctrl-C lets a running import finish and says so; a second Ctrl-C, or SIGTERM, stops at once."""

    def bridge_waiting_for_studio(self):
        """A bridge whose import of Box.glb waits for Roblox Studio: no plugin polls here."""
        cloud = FakeCloud()
        self.addCleanup(cloud.close)
        home = signed_in_home(cloud)
        self.addCleanup(home.cleanup)
        bridge = Bridge(BINARY, cloud, home=home.name).start()
        self.addCleanup(bridge.stop)

        def keep_the_client_connected():
            try:
                send(bridge.dcc_port, corpus("Box.glb"), "Box.glb", "glb")
            except Exception:  # the bridge goes away under the client
                pass
        threading.Thread(target=keep_the_client_connected, daemon=True).start()
        bridge.wait_for_line("Adding model to Roblox Studio")
        return bridge

    def stops_within(self, bridge, seconds):
        started = time.monotonic()
        self.assertEqual(bridge.process.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - started, seconds)

    def test_ctrl_c_names_the_import_it_waits_for_and_a_second_one_stops_at_once(self):
        bridge = self.bridge_waiting_for_studio()
        staged = bridge.wait_for_line("Staged model at ").split(" at ", 1)[1]
        start = bridge.mark()
        bridge.process.send_signal(signal.SIGINT)
        bridge.wait_for_line("Stopping once the running import (Box.glb) has finished. Press Ctrl-C again to stop "
                             "now; staged copies are kept.", start)
        time.sleep(0.5)
        self.assertIsNone(bridge.process.poll(), "the first Ctrl-C waits for the import")
        bridge.process.send_signal(signal.SIGINT)
        self.stops_within(bridge, 5)
        bridge.wait_for_line("Stopping now; unfinished imports keep their staged copies.", start)
        self.assertTrue(os.path.isfile(staged))

    def test_sigterm_stops_at_once(self):
        bridge = self.bridge_waiting_for_studio()
        start = bridge.mark()
        bridge.process.send_signal(signal.SIGTERM)
        self.stops_within(bridge, 5)
        bridge.wait_for_line("Stopping now; unfinished imports keep their staged copies.", start)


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

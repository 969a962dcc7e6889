"""The Roblox Studio plugin (resources/studio-plugin) under lua5.1 inside mocks of the Roblox API
(tests/studio_plugin/roblox_mock.lua), talking over real HTTP to the real bridge binary: jobs come through
the DCC path from the fake Zelvo client, with uploads to the fake Roblox cloud."""
import json
import os
import struct
import subprocess
import sys
import threading
import unittest

import bridge_sandbox
from bridge_sandbox import CORPUS, Bridge, FakeCloud, send_model, signed_in_home

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PLUGIN = os.path.join(ROOT, "resources", "studio-plugin", "ZelvoBridgePlugin.server.lua")
MODEL_SCALE = 3.571428571428571
AUTO = "ZelvoBridgeAutoImport"
HTTP_DISABLED = ("HTTP requests are not enabled in this place. Turn them on in Game Settings → Security → "
                 "Allow HTTP Requests.")


def locale_strings(locale):
    with open(os.path.join(ROOT, "resources", "locales", locale + ".json"), encoding="utf-8") as file:
        return {k: v for k, v in json.load(file).items() if k.startswith("plugin_")}


def items(value):
    """A list from the harness: cjson writes an empty table as an empty object."""
    return value if isinstance(value, list) else []


def glb_document(data):
    length = struct.unpack_from("<I", data, 12)[0]
    return json.loads(data[20:20 + length])


def asset_tree(name, data):
    """What Roblox gives back for an uploaded GLB: a Model, one MeshPart per node showing a mesh, and the
    skin's joints as nested Bones under the first of them."""
    document = glb_document(data)
    nodes = document["nodes"]
    joints = {j for skin in document.get("skins", []) for j in skin["joints"]}
    children_of = {i: [c for c in node.get("children", []) if c in joints] for i, node in enumerate(nodes)}
    has_joint_parent = {c for i in joints for c in children_of[i]}

    def bone(i):
        return {"class": "Bone", "name": nodes[i]["name"], "children": [bone(c) for c in children_of[i]]}
    parts = [{"class": "MeshPart", "name": node.get("name") or "Mesh", "children": []}
             for node in nodes if "mesh" in node]
    parts[0]["children"] = [bone(i) for i in sorted(joints - has_joint_parent)]
    return {"class": "Model", "name": name, "children": parts}


def find(tree, cls, name=None):
    """Every instance of class `cls` (and name, when given) in a dumped tree, depth first."""
    found = []
    for child in items(tree["children"]):
        if child["class"] == cls and (name is None or child["name"] == name):
            found.append(child)
        found += find(child, cls, name)
    return found


class Harness:
    """tests/studio_plugin/plugin_harness.lua: the plugin in a fresh mock Studio."""

    def __init__(self, port, **config):
        self.process = subprocess.Popen(["lua5.1", os.path.join(HERE, "plugin_harness.lua")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, encoding="utf-8")
        self.started = self.send("start", plugin=PLUGIN, port=port, **config)

    def send(self, cmd, **args):
        self.process.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert "error" not in answer, answer["error"]
        return answer

    def run(self, **args):
        return self.send("run", **args)

    def state(self):
        return self.send("state")

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()


def in_background(fn, *args):
    """Runs fn on a thread; the returned function joins it and gives its result."""
    box = {}
    thread = threading.Thread(target=lambda: box.update(result=fn(*args)))
    thread.start()

    def result():
        thread.join(120)
        return box["result"]
    return result


def corpus(name):
    with open(os.path.join(CORPUS, name), "rb") as model:
        return model.read()


class StudioPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.home = signed_in_home(cls.cloud)
        cls.bridge = Bridge(BINARY, cls.cloud, home=cls.home.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        cls.cloud.close()
        cls.home.cleanup()

    def setUp(self):
        self.cloud.control("config", {"operation_polls": 1, "operation_error": None})

    def harness(self, port=None, **config):
        harness = Harness(self.bridge.port if port is None else port, **config)
        self.addCleanup(harness.close)
        return harness

    def test_a_dcc_job_is_inserted_once_with_its_materials_and_clips(self):
        data = corpus("Fox.glb")
        plugin = self.harness(settings={AUTO: True}, asset={"tree": asset_tree("Fox", data)})
        plugin.run(seconds=3)  # the handshake wants a live plugin
        start = self.bridge.mark()
        messages = in_background(send_model, self.bridge.dcc_port, data, "Fox.glb", "glb")
        self.assertTrue(plugin.run(seconds=60, reports=1)["reported"])
        plugin.run(seconds=2.5)  # the job is no longer on offer: nothing is inserted again
        result = messages()[-1][1]
        self.assertEqual((result["success"], result["sceneInserted"], result["sceneMessage"]),
                         (True, True, "Inserted Fox."))
        self.bridge.wait_for_line("Studio insertion complete", start)
        status, answer = self.bridge.get("/api/studio/jobs/next?protocol=6&heartbeatOnly=false")
        self.assertEqual((status, answer["job"]), (200, None))

        state = plugin.state()
        polls = [r["url"] for r in state["requests"] if r["method"] == "GET"]
        self.assertTrue(polls and all("heartbeatOnly" not in url and "protocol=6" in url for url in polls), polls)
        completions = [r for r in state["requests"] if r["method"] == "POST"]
        self.assertEqual([(r["url"].rsplit("/", 2)[1], json.loads(r["body"])) for r in completions],
                         [(result["studioJobId"], {"success": True, "message": "Inserted Fox."})])
        self.assertEqual(state["loaded"], [{"how": "GetObjects", "id": result["assetId"]}])
        [model] = [c for c in state["workspace"]["children"] if c["class"] == "Model"]
        self.assertEqual((model["name"], model["scale"]), ("Fox", MODEL_SCALE))
        self.assertEqual(state["selection"], ["Fox"])
        self.assertEqual(state["recordings"], [{"name": "Insert Fox", "operation": "Commit"}])
        self.assertEqual(model["pivot"][:3], [0, 10, 20 - max(MODEL_SCALE * 3 ** 0.5 * 1.5, 10)])

        # The job as the bridge offered it decides what the model gets.
        offered = [json.loads(r["answer"])["job"] for r in state["requests"] if "answer" in r and r["method"] == "GET"]
        self.assertTrue(offered and all(job == offered[0] for job in offered))
        job = offered[0]
        self.assertEqual((job["id"], job["assetId"], job["scale"]), (result["studioJobId"], result["assetId"], MODEL_SCALE))
        [entry] = job["materials"]
        [surface] = find(model, "SurfaceAppearance")
        self.assertEqual(surface["props"], {"ColorMap": "rbxassetid://" + entry["textures"]["color"],
                                            "AlphaMode": "Enum.AlphaMode.Overlay"})
        self.assertEqual(surface["name"], "fox_material")
        self.assertEqual([p["name"] for p in find(model, "MeshPart") if find(p, "SurfaceAppearance")], ["fox"])

        self.check_clips(model, job)

        texts = state["texts"]
        english = locale_strings("en-us")
        self.assertEqual(texts["result"], english["plugin_inserted"] + ": Fox")
        self.assertIn(texts["status"], (english["plugin_waiting_zelvo"], english["plugin_waiting_model"]))
        _, answer = self.bridge.get("/api/studio/jobs/next?protocol=6&heartbeatOnly=true")
        self.assertEqual(texts["path"], english["plugin_executable_path"] + ": " + answer["bridgeExecutablePath"])

        # The newest model's first clip plays in edit mode, stepped by the plugin on every heartbeat.
        plugin.send("click", button="preview")
        plugin.send("heartbeat", dt=0.25)
        plugin.send("heartbeat", dt=0.25)
        [model] = [c for c in plugin.state()["workspace"]["children"] if c["class"] == "Model"]
        [animator] = find(model, "Animator")
        self.assertEqual((animator["tracks"], animator["stepped"]), ([{"animation": "rbxtemp://Survey", "playing": True}], 0.5))
        self.assertEqual(plugin.state()["texts"]["notice"], "Survey")

    def check_clips(self, model, job):
        """One KeyframeSequence per clip of the job, whose Keyframes and Poses follow the clip exactly."""
        sequences = find(model, "KeyframeSequence")
        self.assertEqual([s["name"] for s in sequences], [clip["name"] for clip in job["animations"]])
        self.assertEqual([s["name"] for s in sequences], ["Survey", "Walk", "Run"])
        for sequence, clip in zip(sequences, job["animations"]):
            self.assertEqual(sequence["props"]["Loop"], clip["looped"])
            keyframes = items(sequence["children"])
            self.assertEqual([k["props"]["Time"] for k in keyframes], [k["time"] for k in clip["keyframes"]])
            for keyframe, frame in zip(keyframes, clip["keyframes"]):
                [root] = items(keyframe["children"])
                self.assertEqual(root["name"], "fox")  # the part that holds the skeleton
                poses = find(keyframe, "Pose")[1:]
                # Depth first, parents before children: each Pose sits under its bone's parent's Pose.
                by_name = {p["name"]: p for p in poses}
                self.assertEqual(sorted(by_name), sorted(b["name"] for b in clip["bones"]))
                for b, bone in enumerate(clip["bones"]):
                    pose = by_name[bone["name"]]
                    parent = root if bone["parent"] < 0 else by_name[clip["bones"][bone["parent"]]["name"]]
                    self.assertIn(pose, items(parent["children"]))
                    self.assertEqual(pose["props"]["CFrame"], frame["transforms"][b])
                    self.assertEqual(pose["props"]["EasingStyle"],
                                     "Enum.PoseEasingStyle." + {"linear": "Linear", "constant": "Constant"}[frame["easing"][b]])

    def test_with_auto_off_it_only_sends_heartbeats_and_a_failing_insert_reports_its_message(self):
        data = corpus("BoxTextured.glb")
        failure = "Asset is still processing"
        plugin = self.harness(settings={AUTO: False}, asset={"fail": failure})
        plugin.run(seconds=3)
        messages = in_background(send_model, self.bridge.dcc_port, data, "BoxTextured.glb", "glb")
        for _ in range(60):  # the job is queued once the uploads are done
            plugin.run(seconds=1)
            _, answer = self.bridge.get("/api/studio/jobs/next?protocol=6")
            if answer["job"]:
                break
        self.assertIsNotNone(answer["job"])
        plugin.run(seconds=2.5)
        state = plugin.state()
        self.assertTrue(all(r["url"].endswith("&heartbeatOnly=true") for r in state["requests"]))
        self.assertEqual((items(state["loaded"]), items(state["recordings"])), ([], []))
        english = locale_strings("en-us")
        self.assertEqual((state["texts"]["status"], state["texts"]["hint"], state["texts"]["auto"]),
                         (english["plugin_connected_paused"], english["plugin_auto_paused"],
                          "☐ " + english["plugin_auto_import"]))

        plugin.send("click", button="auto")  # the switch is kept in the plugin's settings
        self.assertTrue(plugin.run(seconds=10, reports=1)["reported"])
        result = messages()[-1][1]
        state = plugin.state()
        self.assertEqual(state["settings"], {AUTO: True})
        self.assertEqual(json.loads(state["requests"][-1]["body"]), {"success": False, "message": state["texts"]["result"][
            len(english["plugin_import_failed"]) + 2:]})
        message = state["texts"]["result"][len(english["plugin_import_failed"]) + 2:]
        self.assertTrue(message.startswith("Roblox Studio could not load asset %s (%s; %s)" % (
            result["assetId"], failure, failure)), message)
        self.assertEqual((result["success"], result["sceneInserted"], result["message"]),
                         (False, False, "Asset uploaded but Studio insertion failed: " + message))
        # Both ways of loading were tried; nothing was left in the place and the change was undone.
        self.assertEqual([load["how"] for load in state["loaded"]], ["GetObjects", "LoadAsset"])
        self.assertEqual(find(state["workspace"], "Model"), [])
        self.assertEqual(state["recordings"], [{"name": "Insert BoxTextured", "operation": "Cancel"}])
        self.assertEqual([o for o in state["output"] if o["kind"] == "warn"], [{"kind": "warn", "text": "Zelvo Roblox Bridge: " + message}])

    def test_http_disabled_and_a_stopped_bridge_show_their_texts_once_and_back_off(self):
        english = locale_strings("en-us")
        cases = [
            # HTTP allowed, status text, warning
            (False, HTTP_DISABLED),
            (True, english["plugin_unavailable"]),
        ]
        for http_enabled, text in cases:
            with self.subTest(http_enabled=http_enabled):
                closed_port = 1  # nothing listens there in the sandbox
                plugin = self.harness(port=closed_port, http_enabled=http_enabled, settings={AUTO: True})
                self.assertEqual(plugin.state()["texts"]["status"], english["plugin_connecting"])
                self.assertEqual(plugin.run(ticks=3, sleep=False)["delays"], [3, 3, 3])
                state = plugin.state()
                self.assertEqual(state["texts"]["status"], text)
                self.assertEqual(state["output"], [{"kind": "warn", "text": "Zelvo Roblox Bridge: " + text}])
        # Once the bridge answers, the plugin says so once and polls every second again.
        plugin.send("set", port=self.bridge.port)
        self.assertEqual(plugin.run(ticks=2, sleep=False)["delays"], [1, 1])
        self.assertEqual(plugin.state()["output"][1:], [{"kind": "print", "text": "Zelvo Roblox Bridge: connected."}])

    def test_the_plugin_speaks_the_studio_locale_and_its_own_texts_match_the_english_locale(self):
        english = locale_strings("en-us")
        plugin = self.harness(port=1)
        self.assertEqual(plugin.started["fallback"], english)
        plugin.close()

        german = locale_strings("de-de")
        with Bridge(BINARY) as bridge:
            bridge.start()
            plugin = self.harness(port=bridge.port, locale="de-DE", settings={AUTO: True})
            plugin.run(ticks=1, sleep=False)
            state = plugin.state()
            self.assertIn("&studioLocale=de-DE", state["requests"][0]["url"])
            self.assertEqual((state["texts"]["status"], state["texts"]["auto"], state["texts"]["hint"]),
                             (german["plugin_waiting_zelvo"], "☑ " + german["plugin_auto_import"], german["plugin_hint"]))
            _, status = bridge.get("/status")
            self.assertEqual(status["localization"]["studioLocale"], "de-de")
            bridge.stop()

    def test_the_widget_opens_from_the_toolbar_and_asks_the_bridge_for_its_window(self):
        plugin = self.harness()
        plugin.send("click", button="toolbar")
        state = plugin.state()
        self.assertEqual(state["widget"], {"title": "Zelvo Roblox Bridge", "enabled": True, "button_active": True,
                                           "toolbar": "Zelvo"})
        plugin.send("click", button="show")
        state = plugin.state()
        self.assertEqual(state["texts"]["notice"], "Bridge is running without a desktop window.")
        self.assertEqual(state["requests"][-1]["url"], "http://127.0.0.1:5331/api/studio/app/show")


class InsertTest(unittest.TestCase):
    """Insertion of jobs given straight to the plugin, without the bridge."""

    def harness(self, **config):
        harness = Harness(1, **config)
        self.addCleanup(harness.close)
        return harness

    def test_materials_land_on_the_parts_their_indexes_and_names_pick(self):
        parts = ["A", "A", "B", "C"]
        tree = {"class": "Model", "name": "M",
                "children": [{"class": "MeshPart", "name": name, "children": []} for name in parts]}
        body = {"name": "Body", "textures": {"color": "11", "normal": "12", "metalness": "13", "roughness": "14"},
                "alphaMode": "OPAQUE", "applyToAll": False, "targetNames": ["A", "B", "B"], "meshPartIndexes": [0, 2]}
        glass = {"name": "Glass", "textures": {"color": "21"}, "alphaMode": "BLEND", "applyToAll": False,
                 "targetNames": ["A", "C"], "meshPartIndexes": [7]}
        everything = {"name": "All", "textures": {"color": "31"}, "alphaMode": "MASK", "applyToAll": True,
                      "targetNames": [], "meshPartIndexes": []}
        cases = [
            # materials, refused maps, surface (name, colour map, alpha mode) per part, TextureID per part
            ([body, glass], False, [("Body", "11", "Overlay"), ("Glass", "21", "Transparency"),
                                    ("Body", "11", "Overlay"), ("Glass", "21", "Transparency")], [None] * 4),
            ([everything], False, [("All", "31", "Transparency")] * 4, [None] * 4),
            ([body], True, [None] * 4, ["rbxassetid://11"] * 3 + [None]),
        ]
        for materials, refused, surfaces, textures in cases:
            with self.subTest(materials=[m["name"] for m in materials], refused=refused):
                plugin = self.harness(asset={"tree": tree})
                plugin.send("set", refuse_surface=refused)
                answer = plugin.send("insert", job={"id": "ab", "assetId": "5", "displayName": "Job", "scale": 1,
                                                    "materials": materials, "animations": []})
                self.assertTrue(answer["ok"], answer)
                [model] = find(plugin.state()["workspace"], "Model")
                got_surfaces, got_textures = [], []
                for part in find(model, "MeshPart"):
                    found = find(part, "SurfaceAppearance")
                    got_surfaces.append(None if not found else (found[0]["name"], found[0]["props"]["ColorMap"][13:],
                                                                found[0]["props"]["AlphaMode"].rsplit(".", 1)[1]))
                    got_textures.append(part["props"].get("TextureID"))
                self.assertEqual((got_surfaces, got_textures), (surfaces, textures))

    def test_a_model_that_get_objects_refuses_comes_through_insert_service(self):
        tree = {"class": "Model", "name": "Loaded", "children": [{"class": "MeshPart", "name": "P", "children": []}]}
        plugin = self.harness(asset={"tree": tree, "objects_fail": "not allowed"})
        answer = plugin.send("insert", job={"id": "ab", "assetId": "77", "displayName": "Robot", "scale": 2,
                                            "materials": [], "animations": []})
        self.assertTrue(answer["ok"], answer)
        state = plugin.state()
        [model] = find(state["workspace"], "Model")
        self.assertEqual((model["name"], model["scale"], [p["name"] for p in find(model, "MeshPart")]), ("Robot", 2, ["P"]))
        self.assertEqual(state["loaded"], [{"how": "LoadAsset", "id": "77"}])


if __name__ == "__main__":
    unittest.main()

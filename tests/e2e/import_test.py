"""Imports through the local HTTP API of the real bridge: a model downloaded from a public address, uploaded
to the fake Roblox cloud, with its staged copy, history record and events."""
import http.server
import json
import os
import sys
import threading
import unittest

import bridge_sandbox
from bridge_sandbox import CORPUS, PUBLIC_ADDRESS, Bridge, FakeCloud, signed_in_home

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)


class ModelServer:
    """Serves corpus files on the public address and counts the requests."""

    def __init__(self):
        served = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                served.append(self.path)
                with open(os.path.join(CORPUS, self.path.lstrip("/")), "rb") as model:
                    data = model.read()
                self.send_response(200)
                self.send_header("Content-Type", "model/gltf-binary")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer((PUBLIC_ADDRESS, 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return "http://%s:%d/%s" % (PUBLIC_ADDRESS, self.server.server_address[1], name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ImportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.models = ModelServer()
        cls.home = signed_in_home(cls.cloud)
        cls.bridge = Bridge(BINARY, cls.cloud, home=cls.home.name).start()
        cls.staging = os.path.join(cls.bridge.data_dir, "staging-models")

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        cls.models.close()
        cls.cloud.close()
        cls.home.cleanup()

    def setUp(self):
        self.cloud.control("config", {"operation_polls": 0, "operation_error": None})

    def import_model(self, name, **body):
        return self.bridge.post("/import", dict(modelUrl=self.models.url(name), **body))

    def staged_files(self):
        return sorted(os.listdir(self.staging)) if os.path.isdir(self.staging) else []

    def history(self, operation_id):
        return [r for r in self.bridge.get("/history")[1]["records"] if r["id"] == operation_id]

    def test_an_upload_completed_at_once_removes_the_staged_copy(self):
        start = self.bridge.mark()
        status, answer = self.import_model("Box.glb", displayName="Crate")
        self.assertEqual(status, 200, answer)
        result = answer["result"]
        self.assertEqual(list(result), ["operationId", "status", "assetId", "assetUrl", "error"])
        self.assertEqual((answer["success"], result["status"], result["error"]), (True, "completed", None))
        self.assertTrue(result["assetId"].isdigit())

        staged = self.bridge.wait_for_line("Staged model at ", start).split("Staged model at ", 1)[1]
        self.assertEqual(os.path.dirname(staged), self.staging)
        self.assertRegex(os.path.basename(staged), r"^\d{8}-\d{6}_Box(-\d+)?\.glb$")
        self.bridge.wait_for_line("Removed staged model after successful import: " + staged, start)
        self.assertFalse(os.path.exists(staged))

        [record] = self.history(result["operationId"])
        self.assertEqual(list(record), ["id", "displayName", "createdAt", "status", "assetId", "assetUrl", "error",
                                        "robloxUsername", "creatorId"])
        self.assertEqual((record["displayName"], record["status"], record["assetId"], record["robloxUsername"],
                          record["creatorId"]), ("Crate", "completed", result["assetId"], "zelvo_tester", "1234567"))
        self.assertTrue(record["createdAt"].endswith("+00:00"))
        history_file = os.path.join(self.home.name, ".zelvo", "roblox-bridge", "upload-history.json")
        with open(history_file) as saved:
            self.assertIn(result["operationId"], [r["id"] for r in json.load(saved)])

    def test_a_processing_upload_keeps_its_copy_until_a_status_request_sees_it_completed(self):
        self.cloud.control("config", {"operation_polls": 1})
        before = set(self.staged_files())
        answer = self.import_model("Box.glb")[1]
        operation = answer["result"]["operationId"]
        self.assertEqual((answer["success"], answer["result"]["status"]), (True, "processing"))
        [kept] = set(self.staged_files()) - before

        status, done = self.bridge.get("/upload-status/" + operation)
        self.assertEqual((status, done["result"]["status"]), (200, "completed"))
        self.bridge.wait_for_line("Removed staged model after successful import: " + os.path.join(self.staging, kept))
        self.assertNotIn(kept, self.staged_files())
        self.assertEqual(self.history(operation)[0]["status"], "completed")

        asked = len(self.cloud.requests_to("/assets/v1/operations/"))
        self.assertEqual(self.bridge.get("/upload-status/" + operation), (200, done))
        self.assertEqual(len(self.cloud.requests_to("/assets/v1/operations/")), asked, "a final status is kept")

    def test_a_failed_upload_keeps_its_copy(self):
        self.cloud.control("config", {"operation_error": "Asset was rejected."})
        before = set(self.staged_files())
        status, answer = self.import_model("Box.glb")
        self.assertEqual(status, 200)
        self.assertEqual((answer["success"], answer["result"]["status"], answer["result"]["error"]),
                         (False, "failed", "Asset was rejected."))
        self.assertEqual(len(set(self.staged_files()) - before), 1)
        self.assertEqual(self.history(answer["result"]["operationId"])[0]["status"], "failed")
        self.assertEqual(self.bridge.get("/upload-status/" + answer["result"]["operationId"])[1]["success"], False)

    def test_refusals_before_any_upload(self):
        uploads = len(self.cloud.requests_to("/assets/v1/assets"))
        cases = [
            ({"modelUrl": "ftp://%s/Box.glb" % PUBLIC_ADDRESS}, 422, None),
            ({"modelUrl": self.models.url("Box.glb"), "displayName": ""}, 422, None),
            ({"modelUrl": self.models.url("Box.glb"), "creatorId": "12a"}, 422, None),
            ({"modelUrl": "http://127.0.0.1:%d/Box.glb" % self.bridge.port}, 400,
             "modelUrl must target a public host."),
            ({"modelUrl": self.models.url("terrain.glb")}, 422, "31,422 triangles"),
        ]
        for body, code, detail in cases:
            with self.subTest(body=body):
                status, answer = self.bridge.post("/import", body)
                self.assertEqual(status, code, answer)
                if detail:
                    self.assertIn(detail, answer["detail"])
        self.assertEqual(len(self.cloud.requests_to("/assets/v1/assets")), uploads)


class ImportFailureTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.close)
        self.models = ModelServer()
        self.addCleanup(self.models.close)

    def test_without_a_sign_in_the_creator_fails_before_the_download(self):
        bridge = Bridge(BINARY, self.cloud).start()
        self.addCleanup(bridge.stop)
        status, answer = bridge.post("/import", {"modelUrl": self.models.url("Box.glb")})
        self.assertEqual(status, 400, answer)
        self.assertEqual(self.models.requests, [])

    def test_a_staging_folder_that_cannot_be_written_fails_with_500_and_uploads_nothing(self):
        home = signed_in_home(self.cloud)
        self.addCleanup(home.cleanup)
        with open(os.path.join(home.name, "data", "Zelvo", "RobloxBridge", "staging-models"), "w"):
            pass  # a file where the folder should be
        bridge = Bridge(BINARY, self.cloud, home=home.name).start()
        self.addCleanup(bridge.stop)
        status, answer = bridge.post("/import", {"modelUrl": self.models.url("Box.glb")})
        self.assertEqual(status, 500)
        self.assertTrue(answer["detail"].startswith("Could not save model to Staging: "), answer)
        bridge.wait_for_line(answer["detail"])
        self.assertEqual(self.cloud.requests_to("/assets/v1/assets"), [])

    def test_a_status_request_for_another_bridge_s_upload_asks_roblox_and_records_it(self):
        self.cloud.control("config", {"operation_polls": 5})
        uploader_home, asker_home = signed_in_home(self.cloud), signed_in_home(self.cloud)
        self.addCleanup(uploader_home.cleanup)
        self.addCleanup(asker_home.cleanup)
        uploader = Bridge(BINARY, self.cloud, home=uploader_home.name).start()
        self.addCleanup(uploader.stop)
        operation = uploader.post("/import", {"modelUrl": self.models.url("Box.glb")})[1]["result"]["operationId"]

        asker = Bridge(BINARY, self.cloud, home=asker_home.name).start()
        self.addCleanup(asker.stop)
        self.assertEqual(asker.get("/upload-status/" + operation)[1]["result"]["status"], "processing")
        [record] = asker.get("/history")[1]["records"]
        self.assertEqual(record, {"id": operation, "status": "processing", "assetId": None, "assetUrl": None,
                                  "error": None})
        self.assertEqual(asker.get("/upload-status/unknown-operation")[0], 404)


if __name__ == "__main__":
    unittest.main()

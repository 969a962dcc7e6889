"""The local HTTP API of the real bridge process: sign-in through the fake Roblox cloud, the browser
policy, the Studio plugin routes and the localization routes."""
import asyncio
import json
import os
import stat
import sys
import tempfile
import threading
import time
import unittest

import bridge_sandbox
import zelvo_client
from bridge_process import PROJECT_VERSION
from bridge_sandbox import CORPUS, Bridge, FakeCloud, follow_authorize, request, signed_in_home

bridge_sandbox.enter()
BINARY = sys.argv.pop(1)

TRUSTED_ORIGIN = "https://studio.zelvo.com"
REFUSED = (403, {"detail": "Browser origin is not allowed."})
CREATOR_PERMISSION_REQUIRED = ("No Roblox account was authorized for asset access. Sign in again and click Select "
                               "next to the account before approving access.")


def page(bridge, path):
    status, headers, text = request("GET", bridge.port, path, raw=True)
    return status, headers.get("Content-Type"), text


class SignInTest(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.close)
        self.home = tempfile.TemporaryDirectory(prefix="zelvo-e2e-home-")
        self.addCleanup(self.home.cleanup)

    def bridge(self, env=None):
        bridge = Bridge(BINARY, self.cloud, env=env, home=self.home.name).start()
        self.addCleanup(bridge.stop)
        return bridge

    def sign_in(self, bridge):
        status, answer = bridge.get("/oauth/login?open_browser=false")
        self.assertEqual(status, 200, answer)
        return page(bridge, follow_authorize(answer["authorizeUrl"]))

    def test_status_before_and_after_sign_in_and_after_a_restart_and_sign_out(self):
        bridge = self.bridge()
        status, before = bridge.get("/status")
        self.assertEqual(status, 200)
        self.assertEqual(list(before), ["status", "bridge", "version", "authMode", "dccWebSocket", "oauthConfigured",
                                        "connected", "creatorConfigured", "user_info", "authError", "localization"])
        self.assertEqual(before["version"], PROJECT_VERSION)
        self.assertEqual(before["dccWebSocket"], "ws://127.0.0.1:0")  # the configured port, as given
        self.assertEqual((before["oauthConfigured"], before["connected"], before["creatorConfigured"],
                          before["user_info"], before["authError"]), (True, False, False, None, None))
        self.assertEqual(bridge.post("/connect")[1]["success"], False)

        code, content_type, text = self.sign_in(bridge)
        self.assertEqual((code, content_type), (200, "text/html; charset=utf-8"))
        self.assertIn("Signed in to Roblox. You can close this tab.", text)

        user_info = {"userId": "1234567", "source": "oauth", "username": "zelvo_tester", "creatorType": "user"}
        after = bridge.get("/status")[1]
        self.assertEqual((after["connected"], after["creatorConfigured"], after["user_info"]), (True, True, user_info))
        self.assertEqual(bridge.post("/connect"), (200, {"success": True, "authMode": "oauth", "connected": True,
                                                         "creatorConfigured": True, "user_info": user_info,
                                                         "authError": None}))
        self.assertEqual(bridge.get("/oauth/status"), (200, {"configured": True, "connected": True, "userId": "1234567",
                                                             "username": "zelvo_tester", "authError": None}))
        token_file = os.path.join(bridge.data_dir, "oauth-tokens.bin")
        self.assertEqual(stat.S_IMODE(os.stat(token_file).st_mode) & 0o077, 0, "the token file is private")
        with open(token_file, "rb") as sealed:
            self.assertNotIn(b"access_token", sealed.read(), "the token file is protected")

        self.assertEqual(bridge.stop(), 0)
        restarted = self.bridge()
        self.assertEqual(restarted.get("/oauth/status")[1]["userId"], "1234567", "the sign-in survives a restart")

        revokes = len(self.cloud.requests_to("/oauth/v1/token/revoke"))
        self.assertEqual(restarted.post("/oauth/logout"), (200, {"success": True, "connected": False}))
        self.assertEqual(len(self.cloud.requests_to("/oauth/v1/token/revoke")), revokes + 1)
        self.assertFalse(os.path.exists(token_file))
        self.assertEqual(restarted.get("/status")[1]["connected"], False)

    def test_failed_returns_show_an_escaped_page_and_become_the_sign_in_error(self):
        bridge = self.bridge()
        used = follow_authorize(bridge.get("/oauth/login?open_browser=false")[1]["authorizeUrl"])
        self.assertEqual(page(bridge, used)[0], 200)
        cases = [
            ("/oauth/callback?error=access+denied", "Sign-in failed: access denied"),
            ("/oauth/callback?error=%3Cscript%3E'x'", "Sign-in failed: <script>'x'"),
            ("/oauth/callback?code=abc", "Sign-in failed: missing code or state."),
            ("/oauth/callback?code=&state=s", "Sign-in failed: missing code or state."),
            (used, "Roblox sign-in failed: OAuth state is unknown or expired. Restart sign-in."),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                code, content_type, text = page(bridge, path)
                self.assertEqual((code, content_type), (400, "text/html; charset=utf-8"))
                escaped = message.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("'", "&#x27;")
                self.assertIn('<h2 style="color: #c62828;">%s</h2>' % escaped, text)
                self.assertEqual(bridge.get("/status")[1]["authError"], message)
                self.assertEqual(bridge.get("/oauth/status")[1]["authError"], message)
        self.assertEqual(bridge.get("/oauth/login?open_browser=false")[0], 200)
        self.assertIsNone(bridge.get("/status")[1]["authError"], "a new sign-in clears the error")

    def test_refusals_at_the_token_endpoint_and_a_missing_creator_grant(self):
        bridge = self.bridge()
        oversized = [{"status": 200, "body_bytes": 16 * 1024 * 1024 + 1}]
        too_large = " failed: Response body exceeds 16777216 bytes."
        cases = [
            ({"grant_creator": False}, None, "Roblox sign-in failed: " + CREATOR_PERMISSION_REQUIRED),
            ({"client_id": "another-client"}, None, "Roblox sign-in failed because this Bridge has invalid OAuth "
                                                    "credentials. Update or rebuild the Bridge, restart it, and try again."),
            # An answer over the body limit is a failed exchange like any other, never a bare 500.
            ({}, ("/oauth/v1/token", oversized), "Roblox sign-in failed: OAuth token request" + too_large),
            ({}, ("/oauth/v1/token/resources", oversized), "Roblox sign-in failed: OAuth permission check" + too_large),
        ]
        for config, faults, message in cases:
            with self.subTest(config=config, faults=faults and faults[0]):
                self.cloud.control("reset")
                url = bridge.get("/oauth/login?open_browser=false")[1]["authorizeUrl"]
                back = follow_authorize(url)
                self.cloud.control("config", config)
                if faults:
                    self.cloud.control("faults", {"path": faults[0], "faults": faults[1]})
                code, _, text = page(bridge, back)
                self.assertEqual(code, 400)
                self.assertIn(message.replace("'", "&#x27;"), text)
                self.assertEqual(bridge.get("/oauth/status")[1]["authError"], message)
                self.assertEqual(bridge.get("/status")[1]["connected"], False)

    def test_sign_in_start_opens_the_browser_by_default_and_needs_a_client_id(self):
        tools = tempfile.TemporaryDirectory(prefix="zelvo-e2e-opener-")
        self.addCleanup(tools.cleanup)
        opened = os.path.join(tools.name, "opened")
        opener = os.path.join(tools.name, "xdg-open")
        with open(opener, "w") as script:
            # Written aside and renamed, so that the file appears whole: the shell creates it before printf
            # writes, and a reader polling for it could find it empty.
            script.write('#!/bin/sh\nprintf "%%s" "$1" > %s.part && mv %s.part %s\n' % (opened, opened, opened))
        os.chmod(opener, 0o755)
        bridge = self.bridge(env={"PATH": tools.name + os.pathsep + os.environ["PATH"]})

        status, answer = bridge.get("/oauth/login")
        self.assertEqual(status, 200)
        deadline = time.monotonic() + 10
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(opened) as seen:
            self.assertEqual(seen.read(), answer["authorizeUrl"])
        os.remove(opened)
        self.assertEqual(bridge.get("/oauth/login?open_browser=no")[0], 200)
        self.assertEqual(bridge.get("/oauth/login?open_browser=maybe")[0], 422)
        time.sleep(0.3)
        self.assertFalse(os.path.exists(opened), "open_browser=no opens nothing")

        unconfigured = self.bridge(env={"ROBLOX_OAUTH_CLIENT_ID": ""})
        self.assertEqual(unconfigured.get("/oauth/login"),
                         (503, {"detail": "OAuth is not configured. Set ROBLOX_OAUTH_CLIENT_ID."}))
        self.assertEqual(unconfigured.get("/oauth/status")[1]["configured"], False)
        self.assertEqual(unconfigured.post("/oauth/logout"), (200, {"success": True, "connected": False}))
        self.assertEqual(self.cloud.requests_to("/oauth/v1/token/revoke"), [], "no sign-in, nothing revoked")

    def test_a_creator_from_the_environment_is_asked_for_on_every_status(self):
        group = self.bridge(env={"ROBLOX_CREATOR_TYPE": "GROUP", "ROBLOX_CREATOR_ID": "42"})
        status = group.get("/status")[1]
        self.assertEqual((status["connected"], status["creatorConfigured"]), (False, True))
        self.assertEqual(status["user_info"], {"userId": "42", "source": "environment", "creatorType": "group"})
        self.assertEqual(group.post("/connect")[1]["success"], False, "a creator alone is no sign-in")

        invalid = self.bridge(env={"ROBLOX_CREATOR_ID": "12a"})
        for call in (invalid.get("/status"), invalid.post("/connect")):
            self.assertEqual(call, (400, {"detail": "Roblox creator ID must contain digits only."}))

    def test_a_stored_sign_in_without_creator_permission_asks_to_sign_in_again(self):
        token_file = os.path.join(self.home.name, "data", "Zelvo", "RobloxBridge", "oauth-tokens.bin")
        os.makedirs(os.path.dirname(token_file))
        with open(token_file, "w") as stored:
            json.dump({"access_token": "at-old", "refresh_token": "rt-old", "expires_at": time.time() + 900,
                       "scope": "openid", "user_id": "1234567", "username": "zelvo_tester",
                       "creator_authorized": False}, stored)
        bridge = self.bridge()
        status = bridge.get("/status")[1]
        self.assertEqual((status["connected"], status["authError"]), (False, CREATOR_PERMISSION_REQUIRED))
        self.assertFalse(os.path.exists(token_file), "the unusable sign-in is dropped")
        self.assertEqual(bridge.post("/connect")[1]["authError"], CREATOR_PERMISSION_REQUIRED)
        bridge.get("/oauth/login?open_browser=false")
        self.assertIsNone(bridge.get("/status")[1]["authError"])


class BrowserPolicyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge(BINARY).start()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()

    def test_hosts_and_origins(self):
        port = self.bridge.port
        ok = 200
        cases = [
            # Host: only names a local client uses; a rebinding name is refused before anything else.
            ([], "/status", ok),
            ([("Host", "localhost:%d" % port)], "/status", ok),
            ([("Host", "LOCALHOST")], "/status", ok),
            ([("Host", "127.0.0.1:%d" % port)], "/status", ok),
            ([("Host", "[::1]:%d" % port)], "/status", ok),
            ([("Host", "10.1.2.3")], "/status", ok),
            ([("Host", "attacker.example:%d" % port)], "/status", 403),
            ([("Host", "localhost.attacker.example")], "/status", 403),
            ([("Host", "127.0.0.1.nip.io")], "/status", 403),
            ([("Host", "localhost:80x")], "/status", 403),
            ([("Host", "")], "/status", 403),
            ([("Host", "localhost"), ("Host", "localhost")], "/status", 403),
            ([("Host", "attacker.example")], "/oauth/callback?error=x", 403),
            # Origin and Sec-Fetch-Site.
            ([("Origin", TRUSTED_ORIGIN)], "/status", ok),
            ([("Origin", "")], "/status", ok),
            ([("Origin", "null")], "/status", 403),
            ([("Origin", "https://evil.example")], "/status", 403),
            ([("Origin", "https://STUDIO.zelvo.com")], "/status", 403),
            ([("Origin", TRUSTED_ORIGIN + ":443")], "/status", 403),
            ([("Sec-Fetch-Site", "cross-site")], "/status", 403),
            ([("Sec-Fetch-Site", "Same-Site")], "/status", 403),
            ([("Sec-Fetch-Site", "same-origin")], "/status", ok),
            ([("Sec-Fetch-Site", "none")], "/status", ok),
            ([("Origin", "https://evil.example")], "/api/studio/jobs/next", 403),
            ([("Origin", "https://evil.example")], "/no/such/route", 403),
            ([("Origin", "https://evil.example")], "/oauth/callback?error=x", 400),
            ([("Sec-Fetch-Site", "cross-site")], "/oauth/callback?error=x", 400),
        ]
        for headers, path, expected in cases:
            with self.subTest(headers=headers, path=path):
                status, _, text = request("GET", port, path, headers=headers, raw=True)
                self.assertEqual(status, expected, text)
                if expected == 403:
                    self.assertEqual(json.loads(text), REFUSED[1])

    def test_the_trusted_origin_gets_cross_origin_headers_and_preflight_answers(self):
        port = self.bridge.port
        status, headers, _ = request("GET", port, "/status", headers={"Origin": TRUSTED_ORIGIN}, raw=True)
        self.assertEqual((status, headers["Access-Control-Allow-Origin"]), (200, TRUSTED_ORIGIN))
        status, headers, _ = request("GET", port, "/no/such/route", headers={"Origin": TRUSTED_ORIGIN}, raw=True)
        self.assertEqual((status, headers["Access-Control-Allow-Origin"]), (404, TRUSTED_ORIGIN))
        status, headers, _ = request("GET", port, "/status", raw=True)
        self.assertIsNone(headers["Access-Control-Allow-Origin"])

        preflight = {"Origin": TRUSTED_ORIGIN, "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "content-type, x-anything"}
        status, headers, _ = request("OPTIONS", port, "/import", headers=preflight, raw=True)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Access-Control-Allow-Origin"], TRUSTED_ORIGIN)
        self.assertEqual(headers["Access-Control-Allow-Methods"], "GET, POST, OPTIONS")
        self.assertEqual(headers["Access-Control-Allow-Headers"], "content-type, x-anything")
        status, _, _ = request("OPTIONS", port, "/import", headers=dict(preflight, **{
            "Access-Control-Request-Method": "DELETE"}), raw=True)
        self.assertEqual(status, 400)
        status, _, text = request("OPTIONS", port, "/import", headers=dict(preflight, Origin="https://evil.example"),
                                  raw=True)
        self.assertEqual((status, json.loads(text)), REFUSED)


class StudioPluginTest(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge(BINARY).start()
        self.addCleanup(self.bridge.stop)

    def poll(self, query):
        return self.bridge.get("/api/studio/jobs/next" + query)

    def test_polls_by_protocol_and_heartbeat(self):
        status, answer = self.poll("?protocol=5")
        self.assertEqual(status, 200)
        self.assertEqual(list(answer), ["ok", "job", "zelvoConnected", "locale", "localeMode", "strings",
                                        "bridgeExecutablePath"])
        self.assertEqual((answer["ok"], answer["job"], answer["zelvoConnected"]), (True, None, False))
        self.assertEqual(list(answer["strings"])[:2], ["plugin_connecting", "plugin_hint"])
        self.assertTrue(os.path.isabs(answer["bridgeExecutablePath"]))
        time.sleep(0.3)
        self.assertNotIn("Roblox Studio plugin connected", "".join(self.bridge.lines),
                         "an old plugin's poll is no heartbeat")

        for query in ("?protocol=0", "?protocol=101", "?protocol=6.5", "?protocol=", "?heartbeatOnly=perhaps"):
            with self.subTest(query=query):
                self.assertEqual(self.poll(query)[0], 422)

        self.assertEqual(self.poll("?protocol=6&heartbeatOnly=true")[1]["job"], None)
        self.bridge.wait_for_line("Roblox Studio plugin connected")
        self.assertEqual(self.poll("?protocol=+06")[0], 200)

    def test_the_studio_locale_is_taken_and_remembered(self):
        answer = self.poll("?protocol=6&studioLocale=de_DE")[1]
        self.assertEqual((answer["locale"], answer["localeMode"]), ("de-de", "auto"))
        self.assertNotEqual(answer["strings"]["plugin_connecting"],
                            self.poll("?protocol=6&studioLocale=en_US")[1]["strings"]["plugin_connecting"])
        self.assertEqual(self.poll("?protocol=6&studioLocale=")[1]["locale"], "en-us", "an empty value changes nothing")
        with open(os.path.join(self.bridge.data_dir, "localization.json")) as remembered:
            self.assertEqual(json.load(remembered), {"studioLocale": "en-us"})

        status, localization = self.bridge.get("/api/localization")
        self.assertEqual(status, 200)
        self.assertEqual(list(localization), ["ok", "mode", "locale", "studioLocale", "locales"])
        self.assertEqual(localization["studioLocale"], "en-us")
        self.assertEqual(localization["locales"][0], {"id": "en-us", "name": "English"})
        self.assertIn({"id": "de-de", "name": "Deutsch"}, localization["locales"])
        self.assertEqual(self.bridge.get("/status")[1]["localization"],
                         {"mode": "auto", "locale": "en-us", "studioLocale": "en-us"})

    def test_show_without_a_window_and_completion_of_an_unknown_job(self):
        self.assertEqual(self.bridge.post("/api/studio/app/show"),
                         (200, {"ok": True, "raised": False, "message": "Bridge is running without a desktop window."}))
        self.bridge.wait_for_line("Roblox Studio plugin connected")
        self.assertEqual(self.bridge.post("/api/studio/jobs/0123abc/complete", {"success": True}),
                         (404, {"detail": "Unknown Studio job: 0123abc"}))
        for body in ({}, {"success": None}, {"success": 2}, {"success": True, "message": 5}):
            with self.subTest(body=body):
                self.assertEqual(self.bridge.post("/api/studio/jobs/0123abc/complete", body)[0], 422)


class StudioJobQueueTest(unittest.TestCase):
    """Jobs made by real imports over the DCC link, taken through the plugin routes."""

    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.close)
        self.cloud.control("config", {"operation_polls": 0})
        home = signed_in_home(self.cloud)
        self.addCleanup(home.cleanup)
        self.bridge = Bridge(BINARY, self.cloud, home=home.name).start()
        self.addCleanup(self.bridge.stop)

    def send_two_files(self, loaded):
        """Sends two models on one connection and keeps both file_loaded payloads, by file id."""
        with open(os.path.join(CORPUS, "Box.glb"), "rb") as model:
            data = model.read()

        async def run():
            async with zelvo_client.connect("ws://127.0.0.1:%d" % self.bridge.dcc_port) as client:
                for file_id in ("first", "second"):
                    await client.send_chunks(data, file_id + ".glb", "glb", 1 << 20, file_id=file_id)
                while len(loaded) < 2:
                    kind, payload = await client.receive(timeout=120)
                    if kind == "file_loaded":
                        loaded[payload["fileId"]] = payload
        asyncio.run(run())

    def next_job(self):
        status, answer = self.bridge.get("/api/studio/jobs/next?protocol=6")
        self.assertEqual(status, 200, answer)
        return answer["job"]

    def test_two_jobs_reach_the_plugin_one_at_a_time_and_their_outcomes_reach_the_client(self):
        loaded = {}
        client = threading.Thread(target=self.send_two_files, args=(loaded,))
        client.start()
        self.addCleanup(client.join)
        deadline = time.monotonic() + 60
        while sum("Adding model to Roblox Studio" in line for line in self.bridge.lines) < 2:
            self.assertLess(time.monotonic(), deadline, "two Studio jobs were never queued")
            time.sleep(0.05)

        first = self.next_job()
        self.assertEqual((first["state"], first["message"]), ("ready", "Ready for Roblox Studio"))
        self.assertEqual(self.next_job()["id"], first["id"], "a poll does not take the job")
        done = self.bridge.post("/api/studio/jobs/%s/complete" % first["id"], {"success": True, "message": "Inserted."})
        self.assertEqual(done[1]["job"]["state"], "complete")

        second = self.next_job()
        self.assertNotEqual(second["id"], first["id"])
        self.bridge.post("/api/studio/jobs/%s/complete" % second["id"], {"success": False, "message": "No place open."})
        self.assertIsNone(self.next_job())

        client.join(timeout=120)
        self.assertEqual({file_id: payload["success"] for file_id, payload in loaded.items()},
                         {first["displayName"]: True, second["displayName"]: False})


if __name__ == "__main__":
    unittest.main()

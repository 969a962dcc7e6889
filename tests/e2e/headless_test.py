"""The headless bridge as a process: start-up line, answers, clean stops and refused starts."""
import http.client
import json
import signal
import socket
import subprocess
import sys
import unittest

from bridge_process import PROJECT_VERSION, BridgeProcess

BINARY = sys.argv.pop(1)


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path)
    response = connection.getresponse()
    return response.status, json.loads(response.read())


class HeadlessTest(unittest.TestCase):
    def test_serves_and_stops_cleanly_on_each_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with BridgeProcess(BINARY) as bridge:
                port = bridge.wait_for_address()
                self.assertTrue(bridge.lines[-1].startswith(
                    f"Zelvo Roblox Bridge {PROJECT_VERSION}: HTTP API on http://127.0.0.1:{port}, DCC link on ws://"),
                    bridge.lines)
                self.assertEqual(get(port, "/no/such/route"), (404, {"detail": "Not Found"}))
                self.assertEqual(bridge.stop(sig), 0)

    def test_refuses_bad_command_lines_and_settings_before_starting(self):
        cases = [
            (["--head"], {}, 2),
            (["--headless=x"], {}, 2),
            (["--headless"], {"BRIDGE_PORT": "abc"}, None),
            (["--headless"], {"BRIDGE_REQUEST_TIMEOUT": "nan"}, None),
            (["--headless"], {"BRIDGE_REQUEST_TIMEOUT": "-1"}, None),
            (["--headless"], {"BRIDGE_REQUEST_TIMEOUT": "1e300"}, 2),
            (["--headless"], {"BRIDGE_MODEL_SCALE": "inf"}, None),
        ]
        for args, env, status in cases:
            with self.subTest(args=args, env=env), BridgeProcess(BINARY, env=env, args=args) as bridge:
                code = bridge.process.wait(timeout=30)
                output = bridge.process.stdout.read()
                self.assertNotEqual(code, 0)
                if status is not None:
                    self.assertEqual(code, status)
                self.assertEqual(output, "", "nothing may start")
                self.assertIn("error", bridge.process.stderr.read())

    def test_help_exits_zero(self):
        result = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("--headless  Run without the desktop GUI", result.stdout)

    def test_a_taken_port_ends_the_process_with_an_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with BridgeProcess(BINARY, env={"BRIDGE_PORT": str(port)}) as bridge:
                self.assertNotEqual(bridge.process.wait(timeout=30), 0)
                self.assertIn("cannot serve", bridge.process.stderr.read())


if __name__ == "__main__":
    unittest.main()

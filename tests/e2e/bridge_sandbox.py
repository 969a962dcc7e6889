"""What the end-to-end tests of the whole bridge share: a private network and secret store, the fake Roblox
cloud, a bridge process that keeps reading its output, a small HTTP client for the local API and a model
sent from the fake Zelvo client.

enter() re-runs the calling test script inside a private network namespace (in a user namespace unless
run as root) with its own D-Bus session: there, loopback also carries PUBLIC_ADDRESS, a globally routable address, so that the bridge's
public-host rule for model downloads holds for a fake model server without any test switch in the
bridge, and an unlocked gnome-keyring keeps the protected token file's key.
"""
import asyncio
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import roblox_cloud
import studio_plugin
import zelvo_client
from bridge_process import BridgeProcess

PUBLIC_ADDRESS = "11.22.33.44"
# The shared model corpus beside the repository.
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
_SANDBOX_MARK = "ZELVO_E2E_SANDBOX"
DCC_ADDRESS = re.compile(r"DCC link on ws://(\S+):(\d+)")


# CTest reports a test that exits with this status as skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def _namespace_command():
    """The unshare arguments that give this process a private network: a user namespace mapped to root
    where one can be made; as root, a bare network namespace, since a chroot may not make user namespaces.
    None where neither can be made (an unprivileged container)."""
    tried = [["--user", "--map-root-user", "--net"]]
    if os.geteuid() == 0:
        tried.append(["--net"])
    reasons = []
    for flags in tried:
        probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return ["unshare", *flags]
        reasons.append(probe.stderr.strip())
    print("skipped: no private network namespace can be made here (%s)" % "; ".join(reasons), flush=True)
    return None


def enter():
    """Re-executes the running script in the sandbox; inside it, prepares the network and the keyring.
    Exits with SKIPPED where no sandbox can be made: the bridge is never run on the machine's own network."""
    if os.environ.get(_SANDBOX_MARK) != "1":
        command = _namespace_command()
        if command is None:
            sys.exit(SKIPPED)
        env = dict(os.environ, **{_SANDBOX_MARK: "1"})
        os.execvpe(command[0], [*command, "dbus-run-session", "--", sys.executable, *sys.argv], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", PUBLIC_ADDRESS + "/32", "dev", "lo"], check=True)
    keyring_home = tempfile.mkdtemp(prefix="zelvo-keyring-")
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-password",
                   env=dict(os.environ, HOME=keyring_home, XDG_DATA_HOME=os.path.join(keyring_home, "data")),
                   check=True, stdout=subprocess.DEVNULL)


class FakeCloud:
    """tests/fakes/roblox_cloud.py on a free loopback port."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, roblox_cloud.__file__, "--port", "0"],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.base = "http://127.0.0.1:%d" % self.port

    def control(self, path, body=None):
        status, answer = request("POST", self.port, "/_control/" + path, body={} if body is None else body)
        assert status == 200, answer
        return answer

    def requests_to(self, path):
        return [r for r in self.control("requests")["requests"] if r["path"].startswith(path)]

    def bridge_env(self):
        oauth = self.base + "/oauth/v1"
        return {
            "ROBLOX_OAUTH_CLIENT_ID": roblox_cloud.DEFAULTS["client_id"],
            "ROBLOX_OAUTH_AUTHORIZE_URL": oauth + "/authorize",
            "ROBLOX_OAUTH_TOKEN_URL": oauth + "/token",
            "ROBLOX_OAUTH_REVOKE_URL": oauth + "/token/revoke",
            "ROBLOX_OAUTH_RESOURCES_URL": oauth + "/token/resources",
            "ROBLOX_OAUTH_USERINFO_URL": oauth + "/userinfo",
            "ROBLOX_OPEN_CLOUD_URL": self.base,
        }

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


def signed_in_home(cloud):
    """A home whose token file holds a live, creator-authorized sign-in of the fake cloud's user."""
    home = tempfile.TemporaryDirectory(prefix="zelvo-e2e-home-")
    tokens = cloud.control("tokens")
    data_dir = os.path.join(home.name, "data", "Zelvo", "RobloxBridge")
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "oauth-tokens.bin"), "w") as stored:
        json.dump({"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"],
                   "expires_at": time.time() + 900, "scope": tokens["scope"], "user_id": "1234567",
                   "username": "zelvo_tester", "creator_authorized": True}, stored)
    return home


class Bridge(BridgeProcess):
    """The headless bridge pointed at a fake cloud; its output is read on a thread and kept in `lines`.

    `home` makes several runs share one home and data directory; `preexec_fn` runs in the child before
    the bridge starts."""

    def __init__(self, binary, cloud=None, env=None, home=None, args=("--headless",), preexec_fn=None):
        full_env = dict(cloud.bridge_env() if cloud else {})
        full_env["DBUS_SESSION_BUS_ADDRESS"] = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
        if home:
            full_env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
        full_env.update(env or {})
        super().__init__(binary, env=full_env, args=args, preexec_fn=preexec_fn)
        self.data_dir = os.path.join(full_env.get("XDG_DATA_HOME", os.path.join(self.home.name, "data")),
                                     "Zelvo", "RobloxBridge")
        self.dcc_port = None
        self._changed = threading.Condition()

    def start(self):
        self.wait_for_address()
        self.dcc_port = int(DCC_ADDRESS.search(self.lines[-1]).group(2))
        threading.Thread(target=self._read_output, daemon=True).start()
        return self

    def _read_output(self):
        with self.process.stdout:
            for line in self.process.stdout:
                with self._changed:
                    self.lines.append(line)
                    self._changed.notify_all()

    def stop(self, *args, **kwargs):
        try:
            return super().stop(*args, **kwargs)
        finally:
            self.process.stderr.close()

    def mark(self):
        """The number of output lines so far, for wait_for_line's `start`."""
        with self._changed:
            return len(self.lines)

    def wait_for_line(self, text, start=0, timeout=30.0):
        """The first output line from index `start` on that contains `text`, waiting for it to appear."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines[start:]:
                    if text in line:
                        return line.rstrip("\n")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no output line with %r in %r" % (text, self.lines))
                self._changed.wait(left)

    def get(self, path, headers=None):
        return request("GET", self.port, path, headers=headers)

    def post(self, path, body=None, headers=None):
        return request("POST", self.port, path, body=body, headers=headers)


class SignedInStudioCase(unittest.TestCase):
    """Test cases that share one headless bridge signed in to the fake cloud, with the fake Studio plugin
    taking its jobs. `bridge_command` is the program and its arguments (a wrapper such as prlimit may come
    first)."""
    bridge_command = None

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.home = signed_in_home(cls.cloud)
        program, *args = cls.bridge_command
        cls.bridge = Bridge(program, cls.cloud, home=cls.home.name, args=args).start()
        cls.plugin = studio_plugin.StudioPlugin(cls.bridge.port).start()

    @classmethod
    def tearDownClass(cls):
        cls.plugin.stop()
        cls.bridge.stop()
        cls.cloud.close()
        cls.home.cleanup()


def send_model(dcc_port, data, name, file_type, timeout=60):
    """Sends one file from the fake Zelvo client in 256 KiB chunks; every message up to file_loaded, the chunk
    acknowledgements left out."""
    async def run():
        async with zelvo_client.connect("ws://127.0.0.1:%d" % dcc_port) as client:
            await client.send_chunks(data, name, file_type, 256 * 1024)
            return await client.receive_until("file_loaded", timeout=timeout)
    return [(kind, payload) for kind, payload in asyncio.run(run()) if kind != "file_transfer_ack"]


def request(method, port, path, body=None, headers=None, raw=False):
    """Sends one request to 127.0.0.1:port; returns (status, parsed JSON body), or (status, headers, text)
    with raw=True. A body that is not bytes is sent as JSON. Headers may be a list of pairs, so that a name
    can repeat; a Host header given here replaces the default one."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    skip_host = any(name.lower() == "host" for name, _ in items)
    connection.putrequest(method, path, skip_host=skip_host, skip_accept_encoding=True)
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        items.append(("Content-Type", "application/json"))
    for name, value in items:
        connection.putheader(name, value)
    if data is not None:
        connection.putheader("Content-Length", str(len(data)))
    connection.endheaders(data)
    response = connection.getresponse()
    text = response.read().decode("utf-8")
    connection.close()
    if raw:
        return response.status, response.headers, text
    return response.status, json.loads(text)


def follow_authorize(url):
    """Plays the user at Roblox's authorize page: returns the path and query the browser is sent back with."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    connection.request("GET", parts.path + "?" + parts.query)
    response = connection.getresponse()
    response.read()
    connection.close()
    assert response.status == 302, response.status
    back = urllib.parse.urlsplit(response.getheader("Location"))
    return back.path + "?" + back.query

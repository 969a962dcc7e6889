"""Starts the real bridge binary for end-to-end tests and finds the addresses it prints."""
import os
import re
import signal
import subprocess
import tempfile
import time

ADDRESS = re.compile(r"HTTP API on http://(\S+):(\d+)")
# The version in CMakeLists.txt's project(), which the program must show wherever it names its version.
PROJECT_VERSION = os.environ["ZELVO_PROJECT_VERSION"]


class BridgeProcess:
    """The bridge in headless mode with a private home and data directory and ephemeral ports."""

    def __init__(self, binary, env=None, args=("--headless",), preexec_fn=None):
        self.home = tempfile.TemporaryDirectory(prefix="zelvo-e2e-")
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home.name,
            "XDG_DATA_HOME": os.path.join(self.home.name, "data"),
            "BRIDGE_PORT": "0",
            "BRIDGE_DCC_PORT": "0",
        }
        full_env.update(env or {})
        self.process = subprocess.Popen([binary, *args], env=full_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        self.lines = []
        self.port = None

    def wait_for_address(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            match = ADDRESS.search(line)
            if match:
                self.port = int(match.group(2))
                return self.port
        raise AssertionError("bridge printed no address; stderr: " + self.process.stderr.read())

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.home.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.home.cleanup()

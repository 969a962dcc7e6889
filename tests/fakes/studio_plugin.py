"""A fake Roblox Studio plugin for the bridge's local HTTP API: it polls for Studio jobs the way the real
plugin does and reports each job it takes as inserted or failed, or never answers at all.

Library (import it with tests/fakes on sys.path):

    plugin = StudioPlugin(port, outcome="success", message=None, protocol=6, interval=0.2)
    plugin.start()                  # polls GET /api/studio/jobs/next?protocol=N on a thread
    plugin.wait_for_jobs(n, timeout) -> the first n jobs taken (job JSON, as received), in order
    plugin.jobs, plugin.polls       # every job taken; the number of polls answered
    plugin.stop()

    outcome "success": POST /api/studio/jobs/{id}/complete with success true and `message`
                       (default "Inserted {displayName}.");
            "failure": the same with success false (default message "Studio could not insert the asset.");
            "silent":  keeps polling (it stays alive for the bridge) but never completes a job.
    A job is taken once: polls that return a job already taken do not count it again.

Command line, for a manual run beside `scripts/bridge --headless`:

    studio_plugin.py PORT [--outcome success|failure|silent] [--message TEXT] [--protocol N]
                          [--interval SECONDS] [--jobs N]

prints every job it takes as one JSON line and stops after --jobs jobs (default: runs until interrupted).
"""
import argparse
import http.client
import json
import sys
import threading
import time

DEFAULT_MESSAGES = {"success": "Inserted {displayName}.", "failure": "Studio could not insert the asset."}


def call(port, method, path, body=None):
    """One request to the bridge on 127.0.0.1; (status, parsed JSON answer)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = None if body is None else json.dumps(body).encode("utf-8")
    headers = {} if data is None else {"Content-Type": "application/json"}
    connection.request(method, path, body=data, headers=headers)
    response = connection.getresponse()
    answer = json.loads(response.read().decode("utf-8"))
    connection.close()
    return response.status, answer


class StudioPlugin:
    def __init__(self, port, outcome="success", message=None, protocol=6, interval=0.2, on_job=None):
        if outcome not in ("success", "failure", "silent"):
            raise ValueError("unknown outcome: %r" % outcome)
        self.port = port
        self.outcome = outcome
        self.message = message
        self.protocol = protocol
        self.interval = interval
        self.on_job = on_job
        self.jobs = []
        self.polls = 0
        self.errors = []
        self._taken = set()
        self._changed = threading.Condition()
        self._stopping = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._thread:
            self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for_jobs(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.jobs) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the plugin took %d of %d jobs; errors: %r" % (len(self.jobs), count, self.errors))
                self._changed.wait(left)
            return list(self.jobs[:count])

    def _run(self):
        while not self._stopping.is_set():
            try:
                self._poll()
            except (OSError, ValueError, http.client.HTTPException) as error:
                self.errors.append(repr(error))
            self._stopping.wait(self.interval)

    def _poll(self):
        status, answer = call(self.port, "GET", "/api/studio/jobs/next?protocol=%d" % self.protocol)
        if status != 200:
            raise ValueError("poll answered %d: %r" % (status, answer))
        job = answer.get("job")
        with self._changed:
            self.polls += 1
            if job is None or job["id"] in self._taken:
                return
            self._taken.add(job["id"])
            self.jobs.append(job)
            self._changed.notify_all()
        if self.on_job:
            self.on_job(job)
        if self.outcome == "silent":
            return
        text = self.message if self.message is not None else DEFAULT_MESSAGES[self.outcome].format(**job)
        status, answer = call(self.port, "POST", "/api/studio/jobs/%s/complete" % job["id"],
                              {"success": self.outcome == "success", "message": text})
        if status != 200:
            raise ValueError("completion answered %d: %r" % (status, answer))


def main():
    parser = argparse.ArgumentParser(description="A fake Roblox Studio plugin polling the bridge for jobs.")
    parser.add_argument("port", type=int)
    parser.add_argument("--outcome", choices=("success", "failure", "silent"), default="success")
    parser.add_argument("--message")
    parser.add_argument("--protocol", type=int, default=6)
    parser.add_argument("--interval", type=float, default=0.5)
    parser.add_argument("--jobs", type=int, default=0)
    args = parser.parse_args()
    taken = threading.Semaphore(0)

    def show(job):
        print(json.dumps(job), flush=True)
        taken.release()

    plugin = StudioPlugin(args.port, args.outcome, args.message, args.protocol, args.interval, on_job=show).start()
    try:
        count = 0
        while not args.jobs or count < args.jobs:
            taken.acquire()
            count += 1
    except KeyboardInterrupt:
        pass
    plugin.stop()  # after the job being taken has been completed


if __name__ == "__main__":
    sys.exit(main())

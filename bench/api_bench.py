"""Local HTTP API benchmark: the headless bridge's start-up and idle memory, the Studio plugin's poll while
a ready job carries 32 clips at the pose budget, and /status against the same route served by FastAPI +
uvicorn, measured in the same run.

Usage: api_bench.py API_BENCH [--runs 20] [--polls 30] [--seconds 10]

API_BENCH is the api_bench program (with `--serve` it serves the assembled application with that job);
the bridge, zelvo-roblox-bridge, sits beside it. Every bridge runs with a private home and data folder.
- Start-up: process start to the first answered GET /status, timed here (median and best of --runs)
  and by hyperfine over bench/startup_probe.sh, which also starts the bridge and waits for the answer.
- Idle memory: resident set after 2 s of idling (VmRSS) and the peak /usr/bin/time -v reports.
- Studio poll: curl polls GET /api/studio/jobs/next?protocol=6 once a second (--polls times) on a new
  connection each time, as the plugin does: first-byte and whole-answer latency, p50 and p99, and the
  bridge's CPU share over the polling; then wrk for --seconds with 4 connections. Meanwhile a 10 ms
  probe timer on the bridge's event loop records its longest stall (target: at most 20 ms), split into
  the time the loop's thread waited for a CPU and the loop's own work (see loop_probe.hpp).
- /status: wrk for --seconds with 32 connections against the bridge and against FastAPI + uvicorn.
Targets: start-up under 100 ms, idle RSS under 30 MB, poll p99 under 20 ms at one poll per second.
"""
import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1000 * 1000


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def isolated_env(home, port):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"), "BRIDGE_PORT": str(port), "BRIDGE_DCC_PORT": "0"}


def status_answered(port):
    """One GET /status on a new connection; True when it was answered with 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return connection.recv(12) == b"HTTP/1.1 200"
    except ConnectionRefusedError:
        return False


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kb(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (key, pid))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def wrk(url, seconds, connections):
    """Requests per second and the p50 and p99 latencies in ms that wrk reports."""
    output = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "60s", "--latency", url],
                            capture_output=True, text=True, check=True).stdout
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}

    def latency(label):
        value, unit = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % label, output, re.M).groups()
        return float(value) * scale[unit]

    if re.search(r"Non-2xx or 3xx responses", output):
        raise RuntimeError("wrk saw failed answers:\n" + output)
    socket_errors = re.search(r"Socket errors: .*", output)
    if socket_errors:
        print("    (wrk: %s)" % socket_errors.group(0))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)), latency("50%"), latency("99%")


def bench_startup(bridge, runs):
    print("Start-up: process start to the first answered GET /status")
    timings, cpu = [], []
    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as home:
        for _ in range(runs):
            port = free_port()
            started = time.perf_counter()
            process = subprocess.Popen([bridge, "--headless"], env=isolated_env(home, port),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not status_answered(port):
                if process.poll() is not None:
                    raise RuntimeError("the bridge ended during start-up")
            timings.append(time.perf_counter() - started)
            cpu.append(cpu_seconds(process.pid))
            process.kill()
            process.wait()
        print("    timed here:  median %.1f ms, best %.1f ms over %d runs; the bridge's own CPU time to that "
              "answer: median %.0f ms (independent of other load on the machine)"
              % (statistics.median(timings) * 1000, min(timings) * 1000, runs, statistics.median(cpu) * 1000))

        port = free_port()
        summary = os.path.join(home, "hyperfine.json")
        subprocess.run(["hyperfine", "--warmup", "3", "--runs", str(runs), "--export-json", summary, "--style", "none",
                        "%s %s %d" % (os.path.join(HERE, "startup_probe.sh"), bridge, port)],
                       env=dict(isolated_env(home, port), PATH=os.environ.get("PATH", "/usr/bin:/bin")),
                       check=True, stdout=subprocess.DEVNULL)
        with open(summary) as exported:
            result = json.load(exported)["results"][0]
        print("    hyperfine:   median %.1f ms, mean %.1f ms +- %.1f ms (bash start and the kill included)"
              % (result["median"] * 1000, result["mean"] * 1000, result["stddev"] * 1000))
    return statistics.median(timings)


def bench_idle_memory(bridge):
    print("Idle memory")
    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as home:
        port = free_port()
        timer = subprocess.Popen(["/usr/bin/time", "-v", bridge, "--headless"], env=isolated_env(home, port),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        while not status_answered(port):
            time.sleep(0.01)
        time.sleep(2.0)
        with open("/proc/%d/task/%d/children" % (timer.pid, timer.pid)) as children:
            pid = int(children.read().split()[0])
        idle_kb = proc_status_kb(pid, "VmRSS")
        os.kill(pid, signal.SIGINT)
        report = timer.communicate()[1]
        peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
        print("    VmRSS after 2 s idle: %.1f MB; peak (time -v): %.1f MB" % (idle_kb * 1024 / MB, peak_kb * 1024 / MB))
    return idle_kb * 1024


def bench_studio_poll(api_bench, polls, seconds):
    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as home:
        server = subprocess.Popen([api_bench, "--serve"], env=isolated_env(home, 0), stdout=subprocess.PIPE, text=True)
        try:
            words = server.stdout.readline().split()
            port, job_bytes = int(words[1]), int(words[3])
            url = "http://127.0.0.1:%d/api/studio/jobs/next?protocol=6" % port
            print("Studio poll: one ready job of 32 clips at the pose budget, %.1f MB of job JSON" % (job_bytes / MB))
            first_bytes, totals = [], []
            cpu_before, wall_before = cpu_seconds(server.pid), time.monotonic()
            for i in range(polls):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_starttransfer} "
                                      "%{time_total} %{size_download}", url], capture_output=True, text=True,
                                     check=True).stdout.split()
                if out[0] != "200" or int(out[3]) < job_bytes:
                    raise RuntimeError("unexpected poll answer: %r" % out)
                first_bytes.append(float(out[1]) * 1000)
                totals.append(float(out[2]) * 1000)
                time.sleep(max(0.0, wall_before + i + 1 - time.monotonic()))
            cpu_used = cpu_seconds(server.pid) - cpu_before
            cpu_share = cpu_used / (time.monotonic() - wall_before)
            print("    1 poll/s, %d polls: first byte p50 %.2f ms p99 %.2f ms; whole answer p50 %.2f ms p99 %.2f ms;"
                  " bridge CPU %.2f %% (%.0f ms per poll)"
                  % (polls, percentile(first_bytes, 0.5), percentile(first_bytes, 0.99), percentile(totals, 0.5),
                     percentile(totals, 0.99), cpu_share * 100, cpu_used / polls * 1000))
            cpu_before, wall_before = cpu_seconds(server.pid), time.monotonic()
            rate, p50, p99 = wrk(url, seconds, 4)
            cpu_share = (cpu_seconds(server.pid) - cpu_before) / (time.monotonic() - wall_before)
            print("    wrk, 4 connections: %.1f polls/s (%.0f MB/s), p50 %.2f ms, p99 %.2f ms, bridge CPU %.0f %%"
                  % (rate, rate * job_bytes / MB, p50, p99, cpu_share * 100))
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
        # "longest tick gap G waiting W own O"
        fields = server.stdout.readline().split()
        stall, waiting, own = float(fields[3]), float(fields[5]), float(fields[7])
        print("    event loop's longest stall (10 ms probe) over both: %.1f ms of 20 ms -> %s; %.1f ms of it waiting "
              "for a CPU; the loop's own work at most %.1f ms -> %s"
              % (stall, "met" if stall <= 20 else "NOT met", waiting, own, "met" if own <= 20 else "NOT met"))
        return percentile(totals, 0.99)


def bench_status(bridge, seconds):
    print("/status under wrk (32 connections, %d s each), the bridge against FastAPI + uvicorn" % seconds)
    figures = {}
    with tempfile.TemporaryDirectory(prefix="zelvo-bench-") as home:
        port = free_port()
        servers = {
            "bridge": [bridge, "--headless"],
            "fastapi": ["/usr/bin/python3", os.path.join(HERE, "fastapi_status.py"), str(port)],
        }
        for name, command in servers.items():
            process = subprocess.Popen(command, env=isolated_env(home, port), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                while not status_answered(port):
                    time.sleep(0.01)
                figures[name] = wrk("http://127.0.0.1:%d/status" % port, seconds, 32)
                print("    %-8s %9.0f requests/s, p50 %.2f ms, p99 %.2f ms" % ((name,) + figures[name]))
            finally:
                process.send_signal(signal.SIGINT)
                process.wait()
    bridge_rate, _, bridge_p99 = figures["bridge"]
    reference_rate, _, reference_p99 = figures["fastapi"]
    print("    ratio: %.1fx the requests per second, p99 %.2fx" % (bridge_rate / reference_rate,
                                                                   bridge_p99 / reference_p99))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("api_bench")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--polls", type=int, default=30)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    bridge = os.path.join(os.path.dirname(os.path.abspath(args.api_bench)), "zelvo-roblox-bridge")

    startup = bench_startup(bridge, args.runs)
    idle = bench_idle_memory(bridge)
    poll_p99 = bench_studio_poll(args.api_bench, args.polls, args.seconds)
    bench_status(bridge, args.seconds)
    with open("/proc/loadavg") as load:
        print("Load average of the machine during the run: " + " ".join(load.read().split()[:3]))
    print("Targets: start-up %.1f ms of 100 ms; idle RSS %.1f MB of 30 MB; poll p99 %.2f ms of 20 ms"
          % (startup * 1000, idle / MB, poll_p99))


if __name__ == "__main__":
    sys.exit(main())

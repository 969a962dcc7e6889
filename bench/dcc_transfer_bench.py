"""DCC transfer benchmark: one file sent as chunks over loopback to the bridge's receiver, to a reference
receiver written with python3-websockets and to a plain socket-to-file copy, measured in the same run.

Usage: dcc_transfer_bench.py BRIDGE_BENCH [--size-mib 100] [--chunk-mib 1] [--runs 5] [--before OLD_BENCH]

BRIDGE_BENCH is the dcc_transfer_bench program: with `--receive LIMIT FOLDER` it runs the bridge's
listener and connection handler spooling into FOLDER, with `--copy FOLDER` the plain copy. OLD_BENCH, when
given, is the same program built from an earlier commit (whose `--receive LIMIT` keeps chunks in memory);
it is measured beside the others as "before".
For each receiver and run: start it, read its resident set once it listens (idle), send the whole file
as binary messages without waiting, stop the clock at the last file_transfer_ack (the plain copy: at its
answer once it has written every byte), wait until it has staged the file, then read its peak resident
set (VmHWM) and stop it. The sender writes the frames itself, each masked with the all-zero key, so that
it costs next to nothing and the figures are the receiver's; the plain copy is sent the same bytes.
Prints throughput (best and median run) and peak RSS above idle (largest run) for each, and the ratios
to the targets: at least 3x the reference's median throughput and half the plain copy's, and a peak RSS
at most 32 MiB above idle.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024


def frame_head(length, opcode=0x2):
    """FIN, opcode, the mask bit with a 64-bit or shorter length, and the all-zero mask key."""
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + b"\0\0\0\0"


def frames(data, chunk_size):
    """The file's chunk messages: (frame head plus JSON header, chunk view) for each."""
    view = memoryview(data)
    total = (len(data) + chunk_size - 1) // chunk_size
    out = []
    for i in range(total):
        chunk = view[i * chunk_size:(i + 1) * chunk_size]
        header = json.dumps({"type": "file_transfer", "payload": {
            "fileId": "bench", "fileName": "bench.glb", "fileType": "glb", "chunkIndex": i, "chunkTotal": total,
            "chunkSize": len(chunk)}}, separators=(",", ":")).encode()
        out.append((frame_head(len(header) + len(chunk)) + header, chunk))
    return out


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.recv_some()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade refused: %r" % head)

    def recv_some(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise RuntimeError("the receiver closed the connection")
        return data

    def read_exact(self, count):
        while len(self.buffer) < count:
            self.buffer += self.recv_some()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_message(self):
        first, second = self.read_exact(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.read_exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.read_exact(8))[0]
        return first & 0x0F, self.read_exact(length)


def send_all(sock, messages):
    for head, chunk in messages:
        sock.sendall(head)
        sock.sendall(chunk)


def transfer(port, messages):
    """Sends the file and returns the seconds from the first byte sent to the last acknowledgement."""
    conn = Connection(port)
    started = time.perf_counter()
    sender = threading.Thread(target=send_all, args=(conn.sock, messages))
    sender.start()
    acked = 0
    while acked < len(messages):
        opcode, payload = conn.read_message()
        if opcode != 0x1:
            continue
        message = json.loads(payload)
        if message["type"] == "error":
            raise RuntimeError("the receiver refused a chunk: " + message["payload"]["message"])
        if message["type"] == "file_transfer_ack":
            acked += 1
    elapsed = time.perf_counter() - started
    sender.join()
    conn.sock.close()
    return elapsed


def plain_transfer(port, messages):
    """The same bytes to the plain copy; seconds from the first byte to its answer."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    started = time.perf_counter()
    send_all(sock, messages)
    sock.shutdown(socket.SHUT_WR)
    if sock.recv(1) != b"!":
        raise RuntimeError("the plain copy did not answer")
    elapsed = time.perf_counter() - started
    sock.close()
    return elapsed


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(name, command, send, messages, size):
    """One run against a fresh receiver process: (seconds, idle RSS, peak RSS), in bytes."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline().split()[1])
        idle = status_kib(process.pid, "VmRSS") * 1024
        cpu_before = cpu_seconds(process.pid)
        elapsed = send(port, messages)
        done = process.stdout.readline().split()
        if len(done) != 2 or done[0] not in ("staged", "assembled", "copied") or int(done[1]) < size:
            raise RuntimeError("unexpected receiver output: %r" % done)
        peak = status_kib(process.pid, "VmHWM") * 1024
        print("    %-9s  %.3f s, %.3f s of receiver CPU, peak RSS %.1f MiB above idle" % (
            name, elapsed, cpu_seconds(process.pid) - cpu_before, (peak - idle) / MIB))
        return elapsed, idle, peak
    finally:
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bridge_bench")
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--chunk-mib", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--before")
    args = parser.parse_args()

    size = args.size_mib * MIB
    chunk_size = int(args.chunk_mib * MIB)
    messages = frames(os.urandom(size), chunk_size)
    # The bridge's staging folder and the plain copy's file are on the same file system.
    folder = tempfile.mkdtemp(prefix="zelvo-dcc-transfer-bench-")
    receivers = {"bridge": ([args.bridge_bench, "--receive", str(size), os.path.join(folder, "staging")], transfer)}
    if args.before:
        receivers["before"] = ([args.before, "--receive", str(size)], transfer)
    receivers["reference"] = (["/usr/bin/python3", os.path.join(HERE, "dcc_reference_receiver.py"), str(size)], transfer)
    receivers["copy"] = ([args.bridge_bench, "--copy", folder], plain_transfer)
    # The receivers take turns run by run, so that a change in the machine's load hits all alike.
    runs = {name: [] for name in receivers}
    try:
        for _ in range(args.runs):
            for name, (command, send) in receivers.items():
                runs[name].append(measure(name, command, send, messages, size))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    results = {}
    for name, measured in runs.items():
        seconds = sorted(elapsed for elapsed, _, _ in measured)
        results[name] = (size / seconds[0] / 1e6, size / seconds[len(seconds) // 2] / 1e6,
                         max(peak for _, _, peak in measured), max(peak - idle for _, idle, peak in measured))

    print("DCC transfer: %d MiB as %g MiB chunks over loopback, %d runs each" % (args.size_mib, args.chunk_mib, args.runs))
    for name, (best, median, peak, above_idle) in results.items():
        print("  %-9s  best %7.1f MB/s  median %7.1f MB/s  peak RSS %6.1f MiB, %6.1f MiB above idle" % (
            name, best, median, peak / MIB, above_idle / MIB))
    bridge = results["bridge"]
    to_reference = bridge[1] / results["reference"][1]
    to_copy = bridge[1] / results["copy"][1]
    print("  median throughput bridge/reference: %.2fx (target >= 3x: %s)" % (to_reference, "met" if to_reference >= 3 else "MISSED"))
    print("  median throughput bridge/plain copy: %.2fx (target >= 0.5x: %s)" % (to_copy, "met" if to_copy >= 0.5 else "MISSED"))
    if "before" in results:
        print("  median throughput bridge/before: %.2fx" % (bridge[1] / results["before"][1]))
    above = bridge[3] / MIB
    print("  bridge peak RSS above idle: %.1f MiB (target <= 32 MiB: %s)" % (above, "met" if above <= 32 else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

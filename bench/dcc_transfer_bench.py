"""DCC transfer benchmark: one file sent as chunks over loopback to the bridge's receiver and to a
reference receiver written with python3-websockets, measured in the same run.

Usage: dcc_transfer_bench.py BRIDGE_BENCH [--size-mib 100] [--chunk-mib 1] [--runs 5]

BRIDGE_BENCH is the dcc_transfer_bench program; with `--receive LIMIT` it runs the bridge's listener and
connection handler.
For each receiver and run: start it, send the whole file as binary messages without waiting, stop the
clock at the last file_transfer_ack, wait until it has joined the file, then read its peak resident
set (VmHWM) and stop it. The sender writes the frames itself, each masked with the all-zero key, so
that it costs next to nothing and the figures are the receiver's. Prints throughput (best and median run) and
peak RSS (largest run) for both, and the ratios to the targets (3x the reference's throughput, peak
RSS at most 2.2x the file size).
"""
import argparse
import base64
import json
import os
import socket
import struct
import subprocess
import sys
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

    def send_message(self, header, chunk):
        self.sock.sendall(frame_head(len(header) + len(chunk)) + header)
        self.sock.sendall(chunk)


def transfer(port, data, chunk_size):
    """Sends the file and returns the seconds from the first byte sent to the last acknowledgement."""
    conn = Connection(port)
    view = memoryview(data)
    total = (len(data) + chunk_size - 1) // chunk_size
    headers = [json.dumps({"type": "file_transfer", "payload": {
        "fileId": "bench", "fileName": "bench.glb", "fileType": "glb", "chunkIndex": i, "chunkTotal": total,
        "chunkSize": len(view[i * chunk_size:(i + 1) * chunk_size])}}, separators=(",", ":")).encode()
        for i in range(total)]

    def send_all():
        for i in range(total):
            conn.send_message(headers[i], view[i * chunk_size:(i + 1) * chunk_size])

    started = time.perf_counter()
    sender = threading.Thread(target=send_all)
    sender.start()
    acked = 0
    while acked < total:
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


def peak_rss_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM for %d" % pid)


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(name, command, data, chunk_size):
    """One run against a fresh receiver process: (seconds to the last ack, peak RSS in bytes)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline().split()[1])
        cpu_before = cpu_seconds(process.pid)
        elapsed = transfer(port, data, chunk_size)
        assembled = process.stdout.readline().split()
        if assembled != ["assembled", str(len(data))]:
            raise RuntimeError("unexpected receiver output: %r" % assembled)
        print("    %-9s  %.3f s to the last ack, %.3f s of receiver CPU" % (name, elapsed,
                                                                              cpu_seconds(process.pid) - cpu_before))
        return elapsed, peak_rss_bytes(process.pid)
    finally:
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bridge_bench")
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--chunk-mib", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    size = args.size_mib * MIB
    chunk_size = int(args.chunk_mib * MIB)
    data = os.urandom(size)
    receivers = {
        "bridge": [args.bridge_bench, "--receive", str(size)],
        "reference": ["/usr/bin/python3", os.path.join(HERE, "dcc_reference_receiver.py"), str(size)],
    }
    # The receivers take turns run by run, so that a change in the machine's load hits both alike.
    runs = {name: [] for name in receivers}
    for _ in range(args.runs):
        for name, command in receivers.items():
            runs[name].append(measure(name, command, data, chunk_size))
    results = {}
    for name, measured in runs.items():
        seconds = sorted(elapsed for elapsed, _ in measured)
        results[name] = (size / seconds[0] / 1e6, size / seconds[len(seconds) // 2] / 1e6, max(rss for _, rss in measured))

    print("DCC transfer: %d MiB as %g MiB chunks over loopback, %d runs each" % (args.size_mib, args.chunk_mib, args.runs))
    for name, (best, median, rss) in results.items():
        print("  %-9s  best %7.1f MB/s  median %7.1f MB/s  peak RSS %6.1f MiB (%.2fx the file)" % (
            name, best, median, rss / MIB, rss / size))
    ratio = results["bridge"][0] / results["reference"][0]
    median_ratio = results["bridge"][1] / results["reference"][1]
    rss_ratio = results["bridge"][2] / size
    print("  throughput ratio bridge/reference: best %.2fx, median %.2fx (target >= 3x: %s)" % (
        ratio, median_ratio, "met" if ratio >= 3 else "MISSED"))
    print("  bridge peak RSS / file size: %.2fx (target <= 2.2x: %s)" % (rss_ratio, "met" if rss_ratio <= 2.2 else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A scripted HTTP(S) server for the outgoing client's tests (standard library only).

Prints one line "<port> <silent_port> <ca_file>" once it listens on 127.0.0.1, then serves until its
standard input closes. The silent port accepts connections and never answers. With --tls DIR it makes a
test CA and a certificate for 127.0.0.1 and localhost in DIR with the openssl command and serves HTTPS
(ca_file is "-" without TLS).
"""

import argparse
import collections
import email.parser
import email.policy
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HITS = collections.Counter()
HITS_LOCK = threading.Lock()
BARRIERS = {}


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, name) for name in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Zelvo Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
            "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_GET

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with HITS_LOCK:
            HITS[url.path] += 1
        route = getattr(self, "route_" + url.path.strip("/").replace("-", "_"), None)
        if route is None:
            self.read_body()
            self.reply(404, b"no such route", reason="Not Found")
        else:
            route()

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def reply(self, status, body=b"", content_type="application/octet-stream", reason=None, headers=()):
        self.send_response(status, reason)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def reply_json(self, value):
        self.reply(200, json.dumps(value).encode(), "application/json")

    # The request body comes back as the body; method, path and headers as JSON in X-Echo-Request.
    def route_echo(self):
        body = self.read_body()
        meta = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        self.reply(200, body, headers=[("X-Echo-Request", json.dumps(meta))])

    route_chain_end = route_echo

    def route_form(self):
        body = self.read_body().decode("ascii")
        self.reply_json(urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=True))

    def route_multipart(self):
        body = self.read_body()
        head = ("Content-Type: " + self.headers["Content-Type"] + "\r\n\r\n").encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        parts = []
        for part in message.iter_parts():
            parts.append({
                "name": part.get_param("name", header="content-disposition"),
                "filename": part.get_filename(),
                "content_type": part.get("Content-Type"),
                "data_hex": part.get_payload(decode=True).hex(),
            })
        self.reply_json({"multipart": message.is_multipart(), "parts": parts})

    def route_status(self):
        self.read_body()
        self.reply(int(self.query["code"]), b"status body", "text/plain", reason=self.query.get("reason"))

    def route_headers(self):
        self.read_body()
        self.reply(200, headers=[("X-Multi", "a"), ("x-multi", "b"), ("X-Single", "one")])

    def route_hits(self):
        with HITS_LOCK:
            self.reply_json(HITS[self.query["path"]])

    # /barrier?key=K&n=N answers once N requests with key K wait at the same time (503 after 30 s).
    def route_barrier(self):
        self.read_body()
        with HITS_LOCK:
            barrier = BARRIERS.setdefault(self.query["key"], threading.Barrier(int(self.query["n"]), timeout=30))
        try:
            barrier.wait()
            self.reply(200, b"released", "text/plain")
        except threading.BrokenBarrierError:
            self.reply(503, b"not all requests arrived together", "text/plain")

    # /redirect?code=C&to=URL answers C with Location URL.
    def route_redirect(self):
        self.read_body()
        self.reply(int(self.query.get("code", "302")), b"moved", "text/plain", headers=[("Location", self.query["to"])])

    # /chain?n=K redirects K times (relative Locations), then echoes.
    def route_chain(self):
        self.read_body()
        n = int(self.query["n"])
        target = "chain?n=%d" % (n - 1) if n > 1 else "/chain-end"
        self.reply(302, b"", "text/plain", headers=[("Location", target)])

    def route_bytes(self):
        self.read_body()
        size = int(self.query["size"])
        body = bytes(i % 251 for i in range(size))
        if self.query.get("length", "1") == "1":
            self.reply(200, body)
        else:
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

    def route_drip(self):
        self.read_body()
        count, interval = int(self.query["count"]), float(self.query["interval"])
        self.send_response(200)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        for _ in range(count):
            self.wfile.write(b"d")
            self.wfile.flush()
            time.sleep(interval)

    # Never answers; returns when the client goes away.
    def route_stall(self):
        self.read_body()
        self.rfile.read(1)
        self.close_connection = True

    # Never reads the request body, so a large one cannot be sent.
    def route_no_read(self):
        time.sleep(120)
        self.close_connection = True

    def route_empty(self):
        self.read_body()
        self.close_connection = True

    # Promises 100000 bytes and sends 1000, then closes the connection.
    def route_truncated(self):
        self.read_body()
        self.send_response(200)
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"x" * 1000)
        self.wfile.flush()
        self.close_connection = True

    # Like truncated, but the connection is reset.
    def route_reset(self):
        self.route_truncated()
        # Closing with a zero linger time sends RST, not FIN; the socket closes once its files are closed.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.wfile.close()
        self.connection.close()


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up mid-answer are what several tests do


def hold_silent_connections(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", metavar="DIR")
    args = parser.parse_args()

    server = QuietServer(("127.0.0.1", 0), Handler)
    ca_file = "-"
    if args.tls:
        ca_file, cert, key = make_certificates(args.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    silent = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=hold_silent_connections, args=(silent,), daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], silent.getsockname()[1], ca_file, flush=True)
    sys.stdin.read()  # the test closes our input when it is done (or dies)


if __name__ == "__main__":
    main()

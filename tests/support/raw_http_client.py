"""Sends raw bytes to a local server and prints what comes back until the server closes.

Usage: raw_http_client.py PORT DATA_JSON
DATA_JSON is a JSON string (so CR LF can be given as \\r\\n); an empty string sends nothing. Prints the
answer as received, then one last line: "<eof>" when the server closed, "<timeout>" after 15 s.
"""
import json
import socket
import sys

port, data = int(sys.argv[1]), json.loads(sys.argv[2]).encode("latin-1")
received = b""
with socket.create_connection(("127.0.0.1", port)) as sock:
    sock.settimeout(15)
    if data:
        sock.sendall(data)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                end = "<eof>"
                break
            received += chunk
    except socket.timeout:
        end = "<timeout>"
    except ConnectionResetError:
        end = "<eof>"
sys.stdout.write(received.decode("latin-1") + "\n" + end + "\n")

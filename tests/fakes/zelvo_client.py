"""A fake Zelvo client for the bridge's DCC link: a small library and a command line.

Library (import it with tests/fakes on sys.path):

    chunk_message(file_id, file_name, file_type, index, total, data, chunk_size=None, extra=None) -> bytes
    split_file(data, chunk_size) -> list of chunks
    async with connect(url, origins=None) as client:       # origins: Origin header values to send
        await client.handshake()       -> the handshake_ack payload
        await client.ping()            -> the pong payload
        await client.send_chunks(data, file_name, file_type, chunk_size, file_id="file-1", order=None)
                                       # sends the chunks (or those of `order`) without reading replies
        await client.send_file(...)    # the same arguments -> the file_transfer_ack payloads, as they came
        await client.send(message)     # str: a text frame; bytes: a binary frame
        await client.receive(timeout)  -> (type, payload) of the next message
        await client.receive_until(kind, timeout) -> every message up to and including one of that type

Command line, for tests that script one connection and read what came back:

    zelvo_client.py script URL STEPS_JSON [ORIGINS_JSON]
    zelvo_client.py send URL FILE [--type T] [--name N] [--chunk-size BYTES] [--file-id ID] [--until TYPE]

`script` runs STEPS_JSON, a list of steps in order:
    {"handshake": true} / {"ping": true}   send that control message as a text frame (replies are not read)
    {"text": "..."}                         send a text frame
    {"binary_hex": "..."}                   send a binary frame
    {"binary_size": n}                      send n bytes of "x" as one binary frame
    {"chunk": {...}}                        send one transfer chunk; keys fileId, fileName, fileType,
                                            chunkIndex, chunkTotal, optional chunkSize (default: the data
                                            length), data (text) or data_size (n bytes of "x"), extra
                                            (more header keys) and payload (replaces the whole payload)
    {"file": {...}}                         send a whole file as chunks: data or data_size, name, type,
                                            chunk_size, optional file_id and order (chunk indexes)
    {"recv": n}                             print the next n messages
    {"recv_until": "type"}                  print messages up to one of that type
    {"sleep": seconds}
    {"close": true}                         close the connection and stop
ORIGINS_JSON is a list of Origin header values (absent or [] sends none).
Every received message is printed as one JSON line {"at": seconds since the connection opened,
"message": {...}}. The last line is {"open": true} when the steps ended with the connection open,
{"closed": code} when the bridge closed it, or {"refused": status} when the opening handshake failed.

`send` sends FILE, then prints every message until one of type --until (default file_loaded).
"""
import argparse
import asyncio
import contextlib
import json
import sys
import time

import websockets

RECEIVE_TIMEOUT = 20.0


def chunk_message(file_id, file_name, file_type, index, total, data, chunk_size=None, extra=None, payload=None):
    """One binary transfer message: the JSON header immediately followed by the chunk's bytes."""
    if payload is None:
        payload = {
            "fileId": file_id,
            "fileName": file_name,
            "fileType": file_type,
            "chunkIndex": index,
            "chunkTotal": total,
            "chunkSize": len(data) if chunk_size is None else chunk_size,
        }
        payload.update(extra or {})
    header = json.dumps({"type": "file_transfer", "payload": payload}, separators=(",", ":"))
    return header.encode("utf-8") + data


def split_file(data, chunk_size):
    """The chunks of a file; an empty file is one empty chunk."""
    return [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)] or [b""]


class ZelvoClient:
    def __init__(self, ws):
        self.ws = ws
        self.opened = time.monotonic()

    async def send(self, message):
        await self.ws.send(message)

    async def receive(self, timeout=RECEIVE_TIMEOUT):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        return message["type"], message["payload"]

    async def receive_until(self, kind, timeout=RECEIVE_TIMEOUT):
        messages = []
        while not messages or messages[-1][0] != kind:
            messages.append(await self.receive(timeout))
        return messages

    async def handshake(self):
        await self.send(json.dumps({"type": "handshake", "payload": {"client": "zelvo-fake"}}))
        return (await self.receive_until("handshake_ack"))[-1][1]

    async def ping(self):
        await self.send(json.dumps({"type": "ping", "payload": {}}))
        return (await self.receive_until("pong"))[-1][1]

    async def send_chunks(self, data, file_name, file_type, chunk_size, file_id="file-1", order=None):
        """Sends a file's chunks (all of them, or those of `order`) without reading replies; returns
        how many were sent."""
        chunks = split_file(data, chunk_size)
        indexes = range(len(chunks)) if order is None else order
        for index in indexes:
            await self.send(chunk_message(file_id, file_name, file_type, index, len(chunks), chunks[index]))
        return len(indexes)

    async def send_file(self, data, file_name, file_type, chunk_size, file_id="file-1", order=None):
        sent = await self.send_chunks(data, file_name, file_type, chunk_size, file_id, order)
        acks = []
        while len(acks) < sent:
            kind, payload = await self.receive()
            if kind == "error":
                raise RuntimeError("the bridge refused a chunk: " + payload["message"])
            if kind == "file_transfer_ack":
                acks.append(payload)
        return acks


@contextlib.asynccontextmanager
async def connect(url, origins=None):
    headers = [("Origin", value) for value in origins or []]
    async with websockets.connect(url, extra_headers=headers, max_size=None, compression=None,
                                  open_timeout=10) as ws:
        yield ZelvoClient(ws)


def emit(obj):
    print(json.dumps(obj), flush=True)


def step_data(step):
    if "data_size" in step:
        return b"x" * step["data_size"]
    return step.get("data", "").encode("utf-8")


async def run_step(client, step):
    """Runs one scripted step; False once the script should stop."""
    async def show(count=None, until=None):
        while True:
            text = await asyncio.wait_for(client.ws.recv(), RECEIVE_TIMEOUT)
            message = json.loads(text) if isinstance(text, str) else {"binary_hex": text.hex()}
            emit({"at": round(time.monotonic() - client.opened, 3), "message": message})
            if count is not None:
                count -= 1
                if count == 0:
                    return
            elif message.get("type") == until:
                return

    if "handshake" in step or "ping" in step:
        await client.send(json.dumps({"type": "handshake" if "handshake" in step else "ping", "payload": {}}))
    elif "text" in step:
        await client.send(step["text"])
    elif "binary_hex" in step:
        await client.send(bytes.fromhex(step["binary_hex"]))
    elif "binary_size" in step:
        await client.send(b"x" * step["binary_size"])
    elif "chunk" in step:
        c = step["chunk"]
        await client.send(chunk_message(c.get("fileId"), c.get("fileName"), c.get("fileType"), c.get("chunkIndex"),
                                        c.get("chunkTotal"), step_data(c), c.get("chunkSize"), c.get("extra"),
                                        c.get("payload")))
    elif "file" in step:
        f = step["file"]
        await client.send_chunks(step_data(f), f["name"], f["type"], f["chunk_size"], f.get("file_id", "file-1"),
                                 f.get("order"))
    elif "recv" in step:
        await show(count=step["recv"])
    elif "recv_until" in step:
        await show(until=step["recv_until"])
    elif "sleep" in step:
        await asyncio.sleep(step["sleep"])
    elif "close" in step:
        await client.ws.close()
        return False
    else:
        raise ValueError("unknown step: %r" % (step,))
    return True


async def run_script(url, steps, origins):
    try:
        async with connect(url, origins) as client:
            try:
                for step in steps:
                    if not await run_step(client, step):
                        break
                else:
                    emit({"open": True})
            except websockets.exceptions.ConnectionClosed as closed:
                emit({"closed": closed.code})
    except websockets.exceptions.InvalidStatusCode as refused:
        emit({"refused": refused.status_code})


async def run_send(args):
    with open(args.file, "rb") as source:
        data = source.read()
    name = args.name or args.file.replace("\\", "/").rsplit("/", 1)[-1]
    file_type = args.type or name.rsplit(".", 1)[-1]
    async with connect(args.url) as client:
        emit({"handshake": await client.handshake()})
        await client.send_chunks(data, name, file_type, args.chunk_size, args.file_id)
        while True:
            kind, payload = await client.receive(args.timeout)
            emit({"type": kind, "payload": payload})
            if kind == args.until or kind == "error":
                break


def main():
    parser = argparse.ArgumentParser(description="A fake Zelvo client for the DCC link.")
    sub = parser.add_subparsers(dest="command", required=True)
    script = sub.add_parser("script", help="run scripted steps on one connection")
    script.add_argument("url")
    script.add_argument("steps")
    script.add_argument("origins", nargs="?", default="[]")
    send = sub.add_parser("send", help="hand one file to the bridge and follow its import")
    send.add_argument("url")
    send.add_argument("file")
    send.add_argument("--type")
    send.add_argument("--name")
    send.add_argument("--chunk-size", type=int, default=1024 * 1024)
    send.add_argument("--file-id", default="file-1")
    send.add_argument("--until", default="file_loaded")
    send.add_argument("--timeout", type=float, default=300.0)
    args = parser.parse_args()
    if args.command == "script":
        asyncio.run(run_script(args.url, json.loads(args.steps), json.loads(args.origins)))
    else:
        asyncio.run(run_send(args))


if __name__ == "__main__":
    sys.exit(main())

"""The reference receiver of the DCC transfer benchmark: python3-websockets + asyncio doing the same
work per message as the bridge (find the header's end by a byte scan, parse and check the header,
keep the chunk, acknowledge it; join the chunks in index order once a file is complete).

Usage: dcc_reference_receiver.py [max_download_bytes]
Prints "port <n>" once listening and "assembled <bytes>" after each file; ends on SIGINT or SIGTERM.
"""
import asyncio
import json
import re
import signal
import sys

import websockets

FILE_ID = re.compile(r"[A-Za-z0-9._-]{1,128}", re.ASCII)
FORMATS = {"fbx", "glb", "obj", "zip", "gltf"}
MAX_CHUNKS = 4096


class Refused(Exception):
    pass


def find_json_end(data):
    depth, in_string, escaped, started = 0, False, False, False
    for index, byte in enumerate(data):
        if escaped:
            escaped = False
        elif in_string and byte == 0x5C:
            escaped = True
        elif byte == 0x22:
            in_string = not in_string
        elif in_string:
            continue
        elif byte == 0x7B:
            depth += 1
            started = True
        elif byte == 0x7D:
            depth -= 1
            if started and depth == 0:
                return index + 1
    return -1


def as_text(value):
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise Refused("Transfer metadata is incomplete.")
    return str(value)


def as_int(value):
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise Refused("Transfer metadata is incomplete.")
    return int(value)


def parse_transfer(header):
    payload = header.get("payload")
    if header.get("type") != "file_transfer" or not isinstance(payload, dict):
        raise Refused("Expected a file_transfer message.")
    try:
        file_id = as_text(payload["fileId"])
        name = as_text(payload["fileName"])
        kind = as_text(payload["fileType"]).lower().lstrip(".")
        index, total, size = (as_int(payload[k]) for k in ("chunkIndex", "chunkTotal", "chunkSize"))
    except (KeyError, ValueError):
        raise Refused("Transfer metadata is incomplete.")
    if not FILE_ID.fullmatch(file_id):
        raise Refused("fileId is invalid.")
    if kind not in FORMATS:
        raise Refused("Unsupported model format: " + kind)
    if total < 1 or not 0 <= index < total:
        raise Refused("Chunk index or total is invalid.")
    if size < 0:
        raise Refused("Chunk size is invalid.")
    return file_id, name, kind, index, total, size


def send(ws, kind, payload):
    return ws.send(json.dumps({"type": kind, "payload": payload}, separators=(",", ":")))


async def serve(ws, byte_limit):
    sessions = {}
    async for message in ws:
        try:
            if isinstance(message, str):
                header = json.loads(message)
                if header.get("type") == "ping":
                    await send(ws, "pong", {})
                continue
            end = find_json_end(message)
            if end < 0:
                raise Refused("Message does not contain a complete JSON object.")
            header = json.loads(message[:end].decode("utf-8"))
            if header.get("type") != "file_transfer":
                continue
            file_id, name, kind, index, total, size = parse_transfer(header)
            chunk = message[end:]
            if total > MAX_CHUNKS:
                raise Refused("Transfer has too many chunks.")
            if size != len(chunk):
                raise Refused("Chunk size does not match metadata.")
            session = sessions.setdefault(file_id, {"name": name, "kind": kind, "total": total, "chunks": {}, "size": 0})
            if (name, kind, total) != (session["name"], session["kind"], session["total"]):
                raise Refused("Transfer metadata changed between chunks.")
            projected = session["size"] - len(session["chunks"].get(index, b"")) + len(chunk)
            if projected > byte_limit:
                raise Refused("Transferred model exceeds the configured size limit.")
            session["chunks"][index] = chunk
            session["size"] = projected
            await send(ws, "file_transfer_ack", {"success": True, "fileId": file_id, "fileIndex": index, "code": 0})
            if len(session["chunks"]) == total:
                del sessions[file_id]
                data = b"".join(session["chunks"][i] for i in range(total))
                print("assembled %d" % len(data), flush=True)
                del data
        except (Refused, ValueError) as failure:
            await send(ws, "error", {"success": False, "message": str(failure), "code": 1001})


async def main():
    byte_limit = int(sys.argv[1]) if len(sys.argv) > 1 else 100 * 1024 * 1024
    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set_result, None)
    async with websockets.serve(lambda ws, *_: serve(ws, byte_limit), "127.0.0.1", 0,
                                max_size=byte_limit + 65536, compression=None) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main())

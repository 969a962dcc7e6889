"""A scripted WebSocket client for the listener tests.

Usage: ws_client.py URL STEPS_JSON [ORIGIN_HEADERS_JSON]

ORIGIN_HEADERS_JSON is a list of Origin values to send (absent or [] sends none). STEPS_JSON is a list of
steps, run in order:
  {"text": "..."}             send a text message
  {"binary_hex": "..."}       send a binary message
  {"binary_size": n}          send n bytes of "x" as a binary message
  {"recv": n}                 receive n messages
  {"wait_close": true}        receive until the server closes
Every received message is printed as one JSON line {"text": ...} or {"binary_hex": ...}; the end is one
line {"closed": code} when the server closed, {"open": true} when the steps ended with the connection
still open, or {"refused": status} when the opening handshake was refused.
"""
import asyncio
import json
import sys

import websockets


def emit(obj):
    print(json.dumps(obj), flush=True)


def show(message):
    if isinstance(message, str):
        emit({"text": message})
    else:
        emit({"binary_hex": message.hex()})


async def main():
    url, steps = sys.argv[1], json.loads(sys.argv[2])
    origins = json.loads(sys.argv[3]) if len(sys.argv) > 3 else []
    headers = [("Origin", value) for value in origins]
    try:
        ws = await websockets.connect(url, extra_headers=headers, max_size=None, open_timeout=10)
    except websockets.exceptions.InvalidStatusCode as refused:
        emit({"refused": refused.status_code})
        return
    try:
        for step in steps:
            if "text" in step:
                await ws.send(step["text"])
            elif "binary_hex" in step:
                await ws.send(bytes.fromhex(step["binary_hex"]))
            elif "binary_size" in step:
                await ws.send(b"x" * step["binary_size"])
            elif "recv" in step:
                for _ in range(step["recv"]):
                    show(await asyncio.wait_for(ws.recv(), 20))
            elif "wait_close" in step:
                while True:
                    show(await asyncio.wait_for(ws.recv(), 20))
        emit({"open": True})
        await ws.close()
    except websockets.exceptions.ConnectionClosed as closed:
        emit({"closed": closed.code})


asyncio.run(main())

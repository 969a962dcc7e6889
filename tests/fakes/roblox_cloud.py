#!/usr/bin/env python3
"""A fake Roblox cloud for tests: the OAuth 2.0 endpoints (authorize, token, revoke, resources, userinfo)
and the Open Cloud Assets API (asset creation, operations), in Roblox's documented shapes.

It checks what a client sends (client authentication, form fields and their order, PKCE, Bearer tokens,
the multipart parts of an asset creation and its request JSON), answers a violation with 400 and records
it, and plays scripted faults: any status with any body and content type, Retry-After, slow answers and
connection resets.

Usage: roblox_cloud.py [--port N] [--host H] [--client-id ID] [--client-secret SECRET]
With port 0 it picks a free port. Either way it prints the port on the first line of standard output.

Control endpoints (JSON in, JSON out):
  POST /_control/reset       forget tokens, operations, faults, the request log; restore the defaults
  POST /_control/config      merge settings: client_id, client_secret, user_id, username, display_name,
                             grant_creator, resource_owner_id, resource_ids, expires_in,
                             operation_polls (status reads before an operation is done, 0: done at once),
                             operation_error (message of a failed operation), asset_id (next asset ID)
  POST /_control/uplink      {"bytes_per_second": N}: read request bodies at N bytes per second in all,
                             as through one uplink that concurrent uploads share; null (the default,
                             also after a reset): as fast as they come. Control requests are not slowed.
  POST /_control/faults      {"method": "POST", "path": "/assets/v1/assets", "faults": [fault, ...]}: the
                             next requests to that path (a prefix when it ends with "*") get these
                             answers, in order. A fault is an object:
                             {"status": 503, "body": "...", "content_type": "text/html",
                              "headers": {"Retry-After": "2"}}, {"reset": true}, {"delay": 1.5} (then the
                             normal answer), or a delay together with a status. A reset comes after
                             the first bytes of an answer. "body_bytes": N with a status answers N
                             bytes of "x" in place of "body" (an oversized answer).
  POST /_control/tokens      mint a token pair for the configured user: {"expires_in": 900} ->
                             {"access_token", "refresh_token", "expires_in", "scope"}
  GET  /_control/requests    {"requests": [...], "violations": [...]}: what was received, in order; an
                             asset creation's record holds its "operation_id" and "asset_id", and it and every
                             operation read hold "done", whether the answer reported the operation done
"""

import argparse
import base64
import hashlib
import itertools
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OAUTH = "/oauth/v1"
ASSETS = "/assets/v1/assets"
OPERATIONS = "/assets/v1/operations/"
DEFAULT_SCOPE = "openid profile asset:read asset:write"
REQUIRED_AUTHORIZE = ["client_id", "redirect_uri", "scope", "response_type", "prompt", "state",
                      "code_challenge", "code_challenge_method"]

DEFAULTS = {
    "client_id": "zelvo-test-client",
    "client_secret": None,
    "user_id": "1234567",
    "username": "zelvo_tester",
    "display_name": "Zelvo Tester",
    "grant_creator": True,
    "resource_owner_id": None,  # None: the signed-in user
    "resource_ids": None,       # None: [the user ID]
    "expires_in": 900,
    "operation_polls": 1,
    "operation_error": None,
    "asset_id": 9000001,
}


class Violation(Exception):
    pass


class Uplink:
    """One link that every request body crosses, at a rate in bytes per second (None: unlimited).

    Concurrent readers take turns a slice at a time, so they share the rate as uploads share a user's
    uplink instead of each getting all of it. The link's clock runs by the bytes it carries, not by when
    a reader wakes: a reader that sleeps late (a loaded machine) does not slow the link, which may run
    up to SLACK seconds ahead of its rate to catch up, as a real link's buffers would let it."""

    SLICE = 16384  # 6.5 ms at 2.5 MB/s: turns fine enough for concurrent uploads to interleave
    SLACK = 0.25

    def __init__(self):
        self.lock = threading.Lock()
        self.rate = None
        self.free_at = 0.0  # monotonic time at which the bytes handed out so far have crossed

    def set_rate(self, rate):
        with self.lock:
            self.rate = rate
            self.free_at = 0.0

    def read(self, stream, length):
        if self.rate is None:
            return stream.read(length)
        pieces = []
        left = length
        while left > 0:
            piece = stream.read(min(self.SLICE, left))
            if not piece:
                break
            with self.lock:
                self.free_at = max(self.free_at, time.monotonic() - self.SLACK) + len(piece) / self.rate
                done_at = self.free_at
            time.sleep(max(0.0, done_at - time.monotonic()))
            pieces.append(piece)
            left -= len(piece)
        return b"".join(pieces)


class Cloud:
    """Everything the fake remembers; one lock guards it all."""

    def __init__(self, client_id, client_secret):
        self.lock = threading.Lock()
        self.base = dict(DEFAULTS, client_id=client_id, client_secret=client_secret)
        self.uplink = Uplink()
        self.reset()

    def reset(self):
        self.config = dict(self.base)
        self.codes = {}
        self.access = {}    # token -> {"expires_at", "revoked"}
        self.refresh = {}   # token -> {"used", "revoked"}
        self.operations = {}
        self.faults = []    # [method, path, [fault, ...]]
        self.requests = []
        self.violations = []
        self.serial = itertools.count(1)
        self.uplink.set_rate(None)

    def new_token(self, kind):
        return "%s-%d-%s" % (kind, next(self.serial), base64.urlsafe_b64encode(hashlib.sha256(
            str(time.time()).encode()).digest()[:9]).decode())

    def mint(self, expires_in=None):
        expires_in = self.config["expires_in"] if expires_in is None else expires_in
        access, refresh = self.new_token("at"), self.new_token("rt")
        self.access[access] = {"expires_at": time.time() + float(expires_in), "revoked": False}
        self.refresh[refresh] = {"used": False, "revoked": False}
        answer = {"access_token": access, "refresh_token": refresh, "token_type": "Bearer",
                  "expires_in": expires_in, "scope": DEFAULT_SCOPE}
        if "openid" in DEFAULT_SCOPE:
            answer["id_token"] = "header.payload.signature"
        return answer

    def take_fault(self, method, path):
        for entry in self.faults:
            pattern = entry[1]
            matches = path.startswith(pattern[:-1]) if pattern.endswith("*") else path == pattern
            if entry[0] == method and matches and entry[2]:
                return entry[2].pop(0)
        return None


def parse_multipart(content_type, body):
    boundary = None
    for param in content_type.split(";")[1:]:
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not content_type.lower().startswith("multipart/form-data") or not boundary:
        raise Violation("asset creation must be multipart/form-data with a boundary, got %r" % content_type)
    delimiter = b"--" + boundary.encode()
    if not body.startswith(delimiter):
        raise Violation("multipart body does not start with its boundary")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            raise Violation("multipart part is not framed by CRLF")
        head, sep, data = chunk[2:-2].partition(b"\r\n\r\n")
        if not sep:
            raise Violation("multipart part has no header end")
        headers = {}
        for line in head.decode("utf-8").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        fields = {}
        for item in disposition.split(";")[1:]:
            key, _, value = item.strip().partition("=")
            fields[key] = value.strip('"')
        if not disposition.startswith("form-data"):
            raise Violation("multipart part without form-data disposition: %r" % disposition)
        parts.append({"name": fields.get("name"), "filename": fields.get("filename"),
                      "content_type": headers.get("content-type"), "data": data})
    return parts


def check_request_json(text):
    try:
        request = json.loads(text)
    except ValueError:
        raise Violation("request part is not JSON: %r" % text[:200])
    if not isinstance(request, dict) or list(request) != ["assetType", "displayName", "description", "creationContext"]:
        raise Violation("request JSON members differ: %r" % text[:200])
    if request["assetType"] not in ("Model", "Image"):
        raise Violation("unknown assetType %r" % request["assetType"])
    if not isinstance(request["displayName"], str) or not 0 < len(request["displayName"]) <= 50:
        raise Violation("displayName must be 1 to 50 characters: %r" % request["displayName"])
    creator = request["creationContext"].get("creator") if isinstance(request["creationContext"], dict) else None
    if not isinstance(creator, dict) or len(creator) != 1 or not set(creator) <= {"userId", "groupId"}:
        raise Violation("creationContext.creator must hold exactly userId or groupId: %r" % text[:200])
    creator_id = next(iter(creator.values()))
    if not isinstance(creator_id, str) or not creator_id.isdigit():
        raise Violation("creator ID must be a string of digits: %r" % creator_id)
    return request


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: with Nagle's algorithm each answer on a kept-alive
    # connection would wait some 40 ms for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    cloud = None  # set by main

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        cloud = self.cloud
        if url.path.startswith("/_control/"):
            return self.control(method, url.path, self.rfile.read(length) if length else b"")
        body = cloud.uplink.read(self.rfile, length) if length else b""
        with cloud.lock:
            record = {"method": method, "path": url.path, "query": url.query,
                      "headers": {k.lower(): v for k, v in self.headers.items()}, "body_size": len(body),
                      "time": time.time()}
            if self.headers.get("Content-Type") == "application/x-www-form-urlencoded":
                record["form"] = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True)
            cloud.requests.append(record)
            fault = cloud.take_fault(method, url.path)
        if fault is not None:
            record["fault"] = fault
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("reset"):
                return self.reset_connection()
            if "status" in fault:
                body = b"x" * fault["body_bytes"] if "body_bytes" in fault else fault.get("body", "")
                return self.answer(fault["status"], body, fault.get("content_type", "text/html"),
                                   fault.get("headers", {}))
        try:
            with cloud.lock:
                self.route(method, url, body, record)
        except Violation as violation:
            with cloud.lock:
                cloud.violations.append("%s %s: %s" % (method, url.path, violation))
            self.answer_json(400, {"code": "INVALID_ARGUMENT", "message": str(violation)})

    # --- answers ---------------------------------------------------------------------------------

    def answer(self, status, body, content_type, headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer_json(self, status, value, headers=None):
        self.answer(status, json.dumps(value), "application/json", headers)

    def reset_connection(self):
        # Part of an answer first: a client may silently retry a request whose reused connection died
        # before any byte came back, so a reset in mid-answer is the one it must report.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    # --- control ---------------------------------------------------------------------------------

    def control(self, method, path, body):
        cloud = self.cloud
        payload = json.loads(body or b"{}")
        with cloud.lock:
            if path == "/_control/reset":
                cloud.reset()
                answer = {"ok": True}
            elif path == "/_control/config":
                cloud.config.update(payload)
                answer = cloud.config
            elif path == "/_control/faults":
                cloud.faults.append([payload.get("method", "POST"), payload["path"], list(payload["faults"])])
                answer = {"ok": True}
            elif path == "/_control/uplink":
                rate = payload.get("bytes_per_second")
                if rate is not None and (isinstance(rate, bool) or not isinstance(rate, (int, float)) or rate <= 0):
                    return self.answer_json(400, {"error": "bytes_per_second must be a positive number or null"})
                cloud.uplink.set_rate(rate)
                answer = {"bytes_per_second": rate}
            elif path == "/_control/tokens":
                answer = cloud.mint(payload.get("expires_in"))
            elif path == "/_control/requests":
                answer = {"requests": cloud.requests, "violations": cloud.violations}
            else:
                return self.answer_json(404, {"error": "unknown control path"})
        self.answer_json(200, answer)

    # --- the cloud -------------------------------------------------------------------------------

    def route(self, method, url, body, record):
        path = url.path
        if method == "GET" and path == OAUTH + "/authorize":
            return self.authorize(urllib.parse.parse_qsl(url.query, keep_blank_values=True), record)
        if method == "POST" and path == OAUTH + "/token":
            return self.token(self.form(body))
        if method == "POST" and path == OAUTH + "/token/revoke":
            return self.revoke(self.form(body))
        if method == "POST" and path == OAUTH + "/token/resources":
            return self.resources(self.form(body))
        if method == "GET" and path == OAUTH + "/userinfo":
            return self.userinfo()
        if method == "POST" and path == ASSETS:
            return self.create_asset(body, record)
        if method == "GET" and path.startswith(OPERATIONS):
            return self.operation(path[len(OPERATIONS):], record)
        self.answer_json(404, {"code": "NOT_FOUND", "message": "No route for %s %s" % (method, path)})

    def form(self, body):
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            raise Violation("form requests need Content-Type application/x-www-form-urlencoded, got %r"
                            % self.headers.get("Content-Type"))
        try:
            return urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=bool(body))
        except ValueError as error:
            raise Violation("the form body is not application/x-www-form-urlencoded: %s" % error)

    def client_authenticated(self, pairs):
        """Checks that exactly one client authentication is present; returns the fields without client_id."""
        config = self.cloud.config
        names = [name for name, _ in pairs]
        authorization = self.headers.get("Authorization")
        if config["client_secret"]:
            if "client_id" in names:
                raise Violation("a confidential client must not also send client_id in the form")
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (config["client_id"], config["client_secret"])).encode()).decode()
            if authorization != expected:
                self.answer_json(401, {"error": "invalid_client", "error_description": "Client credentials are incorrect"})
                return None
            return pairs
        if authorization is not None:
            raise Violation("a public client must not send an Authorization header")
        if not names or names[-1] != "client_id" or names.count("client_id") != 1:
            raise Violation("a public client sends client_id as the last form field: %r" % names)
        if pairs[-1][1] != config["client_id"]:
            self.answer_json(401, {"error": "invalid_client", "error_description": "Client credentials are incorrect"})
            return None
        return pairs[:-1]

    def authorize(self, pairs, record):
        config = self.cloud.config
        names = [name for name, _ in pairs]
        if names != REQUIRED_AUTHORIZE:
            raise Violation("authorize parameters differ: %r" % names)
        params = dict(pairs)
        if params["client_id"] != config["client_id"] or params["response_type"] != "code" \
                or params["code_challenge_method"] != "S256" or params["prompt"] != "select_account consent":
            raise Violation("authorize parameters have unexpected values: %r" % params)
        if len(params["code_challenge"]) != 43 or len(params["state"]) != 32:
            raise Violation("PKCE challenge or state has an unexpected length")
        code = self.cloud.new_token("code")
        self.cloud.codes[code] = {"challenge": params["code_challenge"], "redirect_uri": params["redirect_uri"],
                                  "used": False}
        record["code"] = code
        target = params["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": params["state"]})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def token(self, pairs):
        fields = self.client_authenticated(pairs)
        if fields is None:
            return
        names = [name for name, _ in fields]
        values = dict(fields)
        cloud = self.cloud
        if values.get("grant_type") == "authorization_code":
            if names != ["grant_type", "code", "redirect_uri", "code_verifier"]:
                raise Violation("authorization_code form fields differ: %r" % names)
            entry = cloud.codes.get(values["code"])
            if entry is None or entry["used"]:
                return self.answer_json(400, {"error": "invalid_grant", "error_description": "Invalid authorization code"})
            entry["used"] = True
            if values["redirect_uri"] != entry["redirect_uri"]:
                raise Violation("redirect_uri differs from the authorize request")
            digest = hashlib.sha256(values["code_verifier"].encode("ascii")).digest()
            if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != entry["challenge"]:
                return self.answer_json(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
            return self.answer_json(200, cloud.mint())
        if values.get("grant_type") == "refresh_token":
            if names != ["grant_type", "refresh_token"]:
                raise Violation("refresh_token form fields differ: %r" % names)
            entry = cloud.refresh.get(values["refresh_token"])
            if entry is not None and entry["used"]:
                cloud.violations.append("refresh token reused: %s" % values["refresh_token"])
            if entry is None or entry["used"] or entry["revoked"]:
                return self.answer_json(400, {"error": "invalid_grant", "error_description": "Invalid refresh token"})
            entry["used"] = True  # single use: the answer carries the next one
            return self.answer_json(200, cloud.mint())
        raise Violation("unknown grant_type %r" % values.get("grant_type"))

    def token_form(self, pairs, what):
        """The one token field of an authenticated revoke or resources form; None once answered here."""
        fields = self.client_authenticated(pairs)
        if fields is None:
            return None
        if [name for name, _ in fields] != ["token"]:
            raise Violation("%s form fields differ: %r" % (what, fields))
        return fields[0][1]

    def revoke(self, pairs):
        token = self.token_form(pairs, "revoke")
        if token is None:
            return
        for table in (self.cloud.access, self.cloud.refresh):
            if token in table:
                table[token]["revoked"] = True
        self.answer(200, "", None)

    def resources(self, pairs):
        token = self.token_form(pairs, "resources")
        if token is None:
            return
        if not self.live_access_token(token):
            return self.answer_json(401, {"error": "invalid_token"})
        config = self.cloud.config
        infos = []
        if config["grant_creator"]:
            owner = config["resource_owner_id"] or config["user_id"]
            ids = config["resource_ids"] if config["resource_ids"] is not None else [config["user_id"]]
            infos.append({"owner": {"id": owner, "type": "User"}, "resources": {"creator": {"ids": ids}}})
        self.answer_json(200, {"resource_infos": infos})

    def live_access_token(self, token):
        entry = self.cloud.access.get(token)
        return entry is not None and not entry["revoked"] and entry["expires_at"] > time.time()

    def bearer(self):
        authorization = self.headers.get("Authorization", "")
        if not authorization.startswith("Bearer "):
            raise Violation("Bearer authorization missing: %r" % authorization)
        return self.live_access_token(authorization[len("Bearer "):])

    def userinfo(self):
        if not self.bearer():
            return self.answer_json(401, {"error": "invalid_token"})
        config = self.cloud.config
        self.answer_json(200, {"sub": config["user_id"], "name": config["display_name"],
                               "nickname": config["display_name"], "preferred_username": config["username"],
                               "created_at": 1500000000, "profile": "https://www.roblox.com/users/%s/profile"
                               % config["user_id"]})

    def unauthenticated(self):
        self.answer_json(401, {"code": "UNAUTHENTICATED", "message": "Invalid OAuth token."})

    def create_asset(self, body, record):
        if not self.bearer():
            return self.unauthenticated()
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        record["parts"] = [{"name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                            "size": len(p["data"])} for p in parts]
        if [p["name"] for p in parts] != ["request", "fileContent"]:
            raise Violation("multipart parts must be request then fileContent: %r" % [p["name"] for p in parts])
        request_part, file_part = parts
        if request_part["content_type"] != "application/json" or request_part["filename"] is not None:
            raise Violation("the request part is application/json without a file name")
        if not file_part["filename"] or not file_part["content_type"] or not file_part["data"]:
            raise Violation("the fileContent part needs a file name, a content type and bytes")
        text = request_part["data"].decode("utf-8")
        record["request_json"] = text
        request = check_request_json(text)
        if request["assetType"] == "Image" and not file_part["content_type"].startswith("image/"):
            raise Violation("an Image upload needs an image content type")
        config = self.cloud.config
        operation_id = "%08x-0000-4000-8000-%012x" % (next(self.cloud.serial), int(time.time()))
        asset_id = str(config["asset_id"])
        config["asset_id"] += 1
        self.cloud.operations[operation_id] = {"polls": config["operation_polls"], "asset_id": asset_id,
                                               "request": request, "error": config["operation_error"]}
        record["operation_id"] = operation_id
        record["asset_id"] = asset_id
        state = self.operation_state(operation_id)
        record["done"] = state["done"]
        self.answer_json(200, state)

    def operation_state(self, operation_id):
        operation = self.cloud.operations[operation_id]
        state = {"path": "operations/" + operation_id, "operationId": operation_id, "done": False}
        if operation["polls"] is not None and operation["polls"] <= 0:
            state["done"] = True
            if operation["error"]:
                state["error"] = {"code": 3, "message": operation["error"]}
            else:
                request = operation["request"]
                state["response"] = {
                    "@type": "type.googleapis.com/roblox.open_cloud.assets.v1.Asset",
                    "path": "assets/" + operation["asset_id"], "revisionId": "1",
                    "revisionCreateTime": "2025-01-01T00:00:00.000Z", "assetId": operation["asset_id"],
                    "displayName": request["displayName"], "description": request["description"],
                    "assetType": request["assetType"], "creationContext": request["creationContext"],
                    "moderationResult": {"moderationState": "Approved"}}
        return state

    def operation(self, operation_id, record):
        if not self.bearer():
            return self.unauthenticated()
        operation = self.cloud.operations.get(operation_id)
        if operation is None:
            return self.answer_json(404, {"code": "NOT_FOUND", "message": "Operation not found."})
        if operation["polls"] is not None:  # None: stays processing for ever
            operation["polls"] -= 1
        state = self.operation_state(operation_id)
        record["done"] = state["done"]
        self.answer_json(200, state)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that timed out or was reset on purpose is no error of the fake.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="Fake Roblox OAuth and Open Cloud Assets endpoints")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--client-id", default=DEFAULTS["client_id"])
    parser.add_argument("--client-secret", default=None)
    args = parser.parse_args()
    Handler.cloud = Cloud(args.client_id, args.client_secret)
    server = Server((args.host, args.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

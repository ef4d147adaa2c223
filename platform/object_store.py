#!/usr/bin/env python3
"""Local stand-in for the platform's object store (brevant-store), for `make run` and the tests.

It is not part of the service. It speaks the exchanges brevant-vops uses on one machine and
keeps every object on disk under --root, so objects survive a restart. Bodies are streamed in
both directions: no object is ever held whole in memory.

    OBJECT_STORE_TOKEN=… python3 platform/object_store.py --root DIR [--port 3900]
                                                         [--token-file FILE] [--test-controls]

--port 0 picks a free port; without --port, OBJECT_STORE_PORT or else 3900. The first line on
standard output is "listening PORT". The bearer token comes from --token-file or from
OBJECT_STORE_TOKEN (never from the command line, where other users of the machine could read
it). It listens on 127.0.0.1 only.

Every call must carry "authorization: Bearer <token>" (else 401):
    POST   /v1/buckets                    {"name": "vops"} → 201; 409 when it exists
    PUT    /v1/objects/{bucket}/{name}    body = the object, content-type kept → 200
    GET    /v1/objects/{bucket}/{name}    the object with its content-type, etag and
                                          last-modified; 404 when missing
    DELETE /v1/objects/{bucket}/{name}    204; 404 when missing
    GET    /v1/objects/{bucket}?prefix=…&max_keys=…&continuation_token=…
           {"objects": [{"key", "size", "last_modified", "etag"}], "is_truncated",
            "next_continuation_token"}, keys in ascending byte order, at most max_keys (and at
           most the page size, 1000 by default) a page
{name} is the percent-encoded object name; it may hold "/". A missing bucket answers 404.

Test control (only with --test-controls, and without a token):
    GET    /__standin/calls      the calls so far, oldest first: method, target (path and query as
                                 sent), headers (names in lower case, authorization left out) and
                                 authorized (whether the bearer matched)
    DELETE /__standin/calls      forget them
    POST   /__standin/script     {"method": "GET", "path": "/v1/…" (exact, without the query),
                                  "query": "…" (a substring the query must hold), "status": 500,
                                  "raw": "text" | "body": {…}, "headers": {…} (a null value
                                  leaves that header out), "times": 1,
                                  "cut_after": N}: answer matching calls so, before anything
                                 else; "cut_after" declares the whole length but sends only N
                                 bytes of the body and closes the connection
    DELETE /__standin/script     forget every scripted answer
    POST   /__standin/config     {"page_size": N}: objects per listing page from now on
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import sys
import tempfile
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote

CHUNK = 64 * 1024
BUCKET_NAME = re.compile(r"^[a-z0-9]([a-z0-9-]{1,61}[a-z0-9])$")
MAX_NAME_BYTES = 2048


class Store:
    """Objects on disk: one folder per bucket; each object is a data file and a metadata file
    named after the SHA-256 of its name, so no name can ever reach a path of its own."""

    def __init__(self, root: str, max_object_bytes: int):
        self.root = os.path.abspath(root)
        self.max_object_bytes = max_object_bytes
        self.lock = threading.Lock()
        os.makedirs(os.path.join(self.root, "buckets"), exist_ok=True)

    def bucket_dir(self, bucket: str) -> str:
        return os.path.join(self.root, "buckets", bucket)

    def has_bucket(self, bucket: str) -> bool:
        return BUCKET_NAME.match(bucket) is not None and os.path.isdir(self.bucket_dir(bucket))

    def create_bucket(self, bucket: str) -> bool:
        try:
            os.makedirs(os.path.join(self.bucket_dir(bucket), "objects"))
            return True
        except FileExistsError:
            return False

    def paths(self, bucket: str, name: str):
        digest = hashlib.sha256(name.encode()).hexdigest()
        base = os.path.join(self.bucket_dir(bucket), "objects", digest)
        return base + ".data", base + ".json"

    def meta(self, bucket: str, name: str):
        _, meta_path = self.paths(bucket, name)
        try:
            with open(meta_path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def write(self, bucket: str, name: str, content_type: str, reader, length):
        """Streams `length` bytes (or chunks when length is None) from reader into the object.
        Returns None, or "too_large" when the body passes the bound."""
        data_path, meta_path = self.paths(bucket, name)
        folder = os.path.dirname(data_path)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".upload-")
        digest = hashlib.md5()
        size = 0
        try:
            with os.fdopen(fd, "wb") as out:
                for piece in reader(length):
                    size += len(piece)
                    if size > self.max_object_bytes:
                        return "too_large"
                    digest.update(piece)
                    out.write(piece)
            meta = {"name": name, "size": size, "content_type": content_type,
                    "etag": '"' + digest.hexdigest() + '"',
                    "last_modified": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
            fd2, meta_tmp = tempfile.mkstemp(dir=folder, prefix=".meta-")
            with os.fdopen(fd2, "w", encoding="utf-8") as f:
                json.dump(meta, f)
            with self.lock:
                os.replace(tmp, data_path)
                os.replace(meta_tmp, meta_path)
            tmp = None
            return None
        finally:
            if tmp and os.path.exists(tmp):
                os.unlink(tmp)

    def open(self, bucket: str, name: str):
        data_path, _ = self.paths(bucket, name)
        with self.lock:
            meta = self.meta(bucket, name)
            if meta is None:
                return None, None
            try:
                return meta, open(data_path, "rb")
            except FileNotFoundError:
                return None, None

    def delete(self, bucket: str, name: str) -> bool:
        data_path, meta_path = self.paths(bucket, name)
        with self.lock:
            if not os.path.exists(meta_path):
                return False
            os.unlink(meta_path)
            try:
                os.unlink(data_path)
            except FileNotFoundError:
                pass
            return True

    def names(self, bucket: str, prefix: str):
        folder = os.path.join(self.bucket_dir(bucket), "objects")
        out = []
        for entry in os.listdir(folder):
            if not entry.endswith(".json"):
                continue
            try:
                with open(os.path.join(folder, entry), encoding="utf-8") as f:
                    meta = json.load(f)
            except (FileNotFoundError, ValueError):
                continue
            if meta["name"].startswith(prefix):
                out.append(meta)
        # Code point order of the decoded names is the byte order of their UTF-8 form.
        out.sort(key=lambda m: m["name"])
        return out


class Controls:
    def __init__(self, page_size: int):
        self.lock = threading.Lock()
        self.calls = []
        self.scripts = []
        self.page_size = page_size

    def record(self, call):
        with self.lock:
            self.calls.append(call)

    def scripted(self, method: str, path: str, query: str):
        with self.lock:
            for script in self.scripts:
                if script.get("method", method) != method or script.get("path", path) != path:
                    continue
                if script.get("query", "") not in query:
                    continue
                if script.get("times") is not None:
                    script["times"] -= 1
                    if script["times"] <= 0:
                        self.scripts.remove(script)
                return dict(script)
        return None


def make_handler(store: Store, token: str, controls):
    expected = ("Bearer " + token).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "object-store-standin"

        def log_message(self, fmt, *args):  # quiet: the service logs what it needs
            pass

        def handle(self):
            # A client may leave mid-reply (a body over its bound, an aborted export).
            try:
                super().handle()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        # ---- plumbing

        def split_target(self):
            path, _, query = self.path.partition("?")
            return path, query

        def exactly(self, length):
            """`length` bytes of the body, in pieces of at most CHUNK."""
            left = length
            while left > 0:
                piece = self.rfile.read(min(CHUNK, left))
                if not piece:
                    raise ConnectionError("body ended early")
                left -= len(piece)
                yield piece

        def body_pieces(self, length):
            """The request body in pieces, by content-length or chunked coding."""
            if length is not None:
                yield from self.exactly(length)
                return
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return
                yield from self.exactly(size)
                self.rfile.readline(16)

        def body_length(self):
            if "chunked" in self.headers.get("transfer-encoding", "").lower():
                return None
            return int(self.headers.get("content-length") or 0)

        def drain(self):
            try:
                for _ in self.body_pieces(self.body_length()):
                    pass
            except (ValueError, ConnectionError):
                self.close_connection = True

        def read_small(self, limit=65536):
            length = self.body_length()
            if length is not None and length > limit:
                self.close_connection = True
                return None
            data = b""
            for piece in self.body_pieces(length):
                data += piece
                if len(data) > limit:
                    self.close_connection = True
                    return None
            return data

        def answer(self, status, body=b"", content_type="application/json", headers=None):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            elif isinstance(body, str):
                body = body.encode()
            self.send_response(status)
            if body or status not in (204, 304):
                self.send_header("content-type", content_type)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(body)))
            if self.close_connection:
                self.send_header("connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def error(self, status, code):
            self.answer(status, {"error": code})

        # ---- dispatch

        def handle_any(self):
            path, query = self.split_target()
            if controls is not None and path.startswith("/__standin/"):
                return self.control(path)
            authorized = hmac.compare_digest(
                self.headers.get("authorization", "").encode("latin-1", "replace"), expected)
            if controls is not None:
                headers = [[k.lower(), v] for k, v in self.headers.items()
                           if k.lower() != "authorization"]
                controls.record({"method": self.command, "target": self.path,
                                 "headers": headers, "authorized": authorized})
                script = controls.scripted(self.command, path, query)
                if script is not None and self.play(script):
                    return
            if not authorized:
                self.close_connection = True
                self.drain()
                return self.error(401, "unauthorized")
            if path == "/v1/buckets" and self.command == "POST":
                return self.create_bucket()
            if path.startswith("/v1/objects/"):
                rest = path[len("/v1/objects/"):]
                bucket, slash, encoded = rest.partition("/")
                if not slash and self.command == "GET":
                    return self.list(bucket, query)
                if slash:
                    return self.object(bucket, encoded)
            self.drain()
            self.error(404, "no_such_route")

        def play(self, script) -> bool:
            """Answers as scripted; False when the script only delays."""
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000)
            if "status" not in script:
                return False
            self.drain()
            body = script.get("raw")
            if body is None:
                body = json.dumps(script.get("body", {}))
            body = body.encode() if isinstance(body, str) else body
            cut = script.get("cut_after")
            self.send_response(script["status"])
            headers = script.get("headers", {})
            if "content-type" not in {k.lower() for k in headers}:
                self.send_header("content-type", "application/json")
            for name, value in headers.items():
                if value is not None:  # null leaves the header out
                    self.send_header(name, value)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            if cut is None:
                self.wfile.write(body)
            else:
                self.wfile.write(body[:cut])
                self.wfile.flush()
                self.close_connection = True
            return True

        def create_bucket(self):
            raw = self.read_small()
            try:
                name = json.loads(raw or b"")["name"]
            except (ValueError, KeyError, TypeError):
                return self.error(400, "invalid_bucket")
            if not isinstance(name, str) or not BUCKET_NAME.match(name):
                return self.error(400, "invalid_bucket")
            if not store.create_bucket(name):
                return self.error(409, "bucket_exists")
            self.answer(201, {"name": name})

        def decode_name(self, encoded: str):
            try:
                name = unquote(encoded, errors="strict")
            except UnicodeDecodeError:
                return None
            if not name or len(name.encode()) > MAX_NAME_BYTES or "\x00" in name:
                return None
            return name

        def object(self, bucket: str, encoded: str):
            name = self.decode_name(encoded)
            if name is None:
                self.drain()
                return self.error(400, "invalid_name")
            if not store.has_bucket(bucket):
                self.close_connection = self.command == "PUT"
                if not self.close_connection:
                    self.drain()
                return self.error(404, "no_such_bucket")
            if self.command == "PUT":
                content_type = self.headers.get("content-type", "application/octet-stream")
                try:
                    outcome = store.write(bucket, name, content_type, self.body_pieces,
                                          self.body_length())
                except (ValueError, ConnectionError):
                    self.close_connection = True
                    return self.error(400, "unreadable_body")
                if outcome == "too_large":
                    self.close_connection = True
                    return self.error(413, "too_large")
                return self.answer(200, {"stored": True})
            self.drain()
            if self.command in ("GET", "HEAD"):
                meta, data = store.open(bucket, name)
                if meta is None:
                    return self.error(404, "no_such_object")
                with data:
                    self.send_response(200)
                    self.send_header("content-type", meta["content_type"])
                    self.send_header("content-length", str(meta["size"]))
                    self.send_header("etag", meta["etag"])
                    self.send_header("last-modified", formatdate(
                        time.mktime(time.strptime(meta["last_modified"], "%Y-%m-%dT%H:%M:%SZ"))
                        - time.timezone, usegmt=True))
                    self.end_headers()
                    if self.command == "GET":
                        while True:
                            piece = data.read(CHUNK)
                            if not piece:
                                break
                            self.wfile.write(piece)
                return
            if self.command == "DELETE":
                if not store.delete(bucket, name):
                    return self.error(404, "no_such_object")
                return self.answer(204)
            self.error(405, "method_not_allowed")

        def list(self, bucket: str, query: str):
            self.drain()
            if not store.has_bucket(bucket):
                return self.error(404, "no_such_bucket")
            try:
                params = parse_qs(query, keep_blank_values=True, errors="strict")
            except UnicodeDecodeError:
                return self.error(400, "invalid_query")
            prefix = params.get("prefix", [""])[0]
            try:
                max_keys = int(params.get("max_keys", ["1000"])[0])
            except ValueError:
                return self.error(400, "invalid_max_keys")
            max_keys = max(1, min(max_keys, 1000, controls.page_size if controls else 1000))
            after = None
            token = params.get("continuation_token", [None])[0]
            if token is not None:
                try:
                    after = base64.urlsafe_b64decode(token.encode()).decode()
                except (ValueError, UnicodeDecodeError):
                    return self.error(400, "invalid_continuation_token")
            objects = [m for m in store.names(bucket, prefix) if after is None or m["name"] > after]
            page = objects[:max_keys]
            truncated = len(objects) > max_keys
            reply = {"objects": [{"key": m["name"], "size": m["size"],
                                  "last_modified": m["last_modified"], "etag": m["etag"]}
                                 for m in page],
                     "is_truncated": truncated,
                     "next_continuation_token":
                         base64.urlsafe_b64encode(page[-1]["name"].encode()).decode()
                         if truncated else None}
            self.answer(200, reply)

        def control(self, path: str):
            if path == "/__standin/calls":
                self.drain()
                if self.command == "GET":
                    with controls.lock:
                        return self.answer(200, list(controls.calls))
                if self.command == "DELETE":
                    with controls.lock:
                        controls.calls.clear()
                    return self.answer(204)
            elif path == "/__standin/script":
                if self.command == "POST":
                    script = json.loads(self.read_small(16 * 1024 * 1024) or b"{}")
                    with controls.lock:
                        controls.scripts.append(script)
                    return self.answer(204)
                self.drain()
                if self.command == "DELETE":
                    with controls.lock:
                        controls.scripts.clear()
                    return self.answer(204)
            elif path == "/__standin/config" and self.command == "POST":
                config = json.loads(self.read_small() or b"{}")
                if "page_size" in config:
                    controls.page_size = int(config["page_size"])
                return self.answer(204)
            self.drain()
            self.error(404, "no_such_control")

        def do_GET(self):
            self.handle_any()

        do_HEAD = do_GET
        do_PUT = do_GET
        do_POST = do_GET
        do_DELETE = do_GET

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Object store stand-in (loopback only)")
    parser.add_argument("--port", type=int, default=int(os.environ.get("OBJECT_STORE_PORT", "3900")))
    parser.add_argument("--root", required=True, help="folder that keeps the buckets")
    parser.add_argument("--token-file", help="file holding the bearer token")
    parser.add_argument("--max-object-bytes", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--test-controls", action="store_true")
    args = parser.parse_args()

    if args.token_file:
        with open(args.token_file, encoding="utf-8") as f:
            token = f.read().strip()
    else:
        token = os.environ.get("OBJECT_STORE_TOKEN", "")
    if not token:
        print("Give the bearer token in --token-file or OBJECT_STORE_TOKEN.", file=sys.stderr)
        sys.exit(2)

    store = Store(args.root, args.max_object_bytes)
    controls = Controls(1000) if args.test_controls else None
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(store, token, controls))
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

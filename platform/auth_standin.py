#!/usr/bin/env python3
"""Local stand-in for the platform's authentication service, for `make run` and the tests.

It is not part of the service. It plays what brevant-vops expects of the platform on one
machine: the platform's published key set, and (grown by later work) member validation,
membership lookup, hosting reservations and the single sign-on exchange.

    python3 platform/auth_standin.py [--port 3800] [--state DIR] [--config FILE]

--port 0 picks a free port. The first line on standard output is "listening PORT".

Test control (only on this stand-in):
    GET    /__standin/calls      the calls received so far, oldest first
    DELETE /__standin/calls      forget them
    POST   /__standin/script     {"path": "/v1/...", "status": 503, "delay_ms": 0, "body": {...},
                                  "token": "...", "label": "..."}: answer matching calls so
    DELETE /__standin/script     forget every scripted answer
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def load_or_make_key(state_dir: str) -> dict:
    """An RSA key of the stand-in's own, kept in the state folder, as a public JWK."""
    os.makedirs(state_dir, exist_ok=True)
    pem = os.path.join(state_dir, "platform-signing-key.pem")
    if not os.path.exists(pem):
        subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-RSAPublicKey_out", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    modulus = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"],
                             check=True, capture_output=True).stdout.decode().strip()
    n = bytes.fromhex(modulus.split("=", 1)[1])
    return {"kty": "RSA", "use": "sig", "alg": "RS256",
            "kid": hashlib.sha256(der).hexdigest(), "n": b64url(n), "e": b64url((65537).to_bytes(3, "big"))}


class State:
    def __init__(self, jwk: dict, config: dict):
        self.lock = threading.Lock()
        self.jwk = jwk
        self.config = config
        self.calls = []
        self.scripts = []

    def record(self, call: dict):
        with self.lock:
            self.calls.append(call)

    def scripted(self, path: str, token: str, label: str):
        with self.lock:
            for s in reversed(self.scripts):
                if s.get("path") not in (None, path):
                    continue
                if s.get("token") not in (None, token):
                    continue
                if s.get("label") not in (None, label):
                    continue
                return s
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None  # set at start-up
    routes = {}  # (method, path) -> function(handler, body) -> (status, json), grown by extensions

    def log_message(self, fmt, *args):  # quiet: the tests read the recorded calls instead
        pass

    def send_json(self, status: int, value, headers=None):
        body = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        if value is not None:
            self.send_header("content-type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bearer(self) -> str:
        auth = self.headers.get("authorization", "")
        return auth[7:] if auth.lower().startswith("bearer ") else ""

    def handle_any(self, method: str):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if path.startswith("/__standin/"):
            return self.control(method, path, raw)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        label = body.get("label", "") if isinstance(body, dict) else ""
        self.state.record({"method": method, "path": self.path, "headers": dict(self.headers.items()),
                           "body": body})
        script = self.state.scripted(path, self.bearer(), label)
        if script:
            time.sleep(script.get("delay_ms", 0) / 1000.0)
            if "status" in script:
                return self.send_json(script["status"], script.get("body"))
        if method == "GET" and path == "/.well-known/jwks.json":
            jwk = self.state.jwk
            return self.send_json(200, {"auth_kid": jwk["kid"], "keys": [jwk]})
        route = self.routes.get((method, path))
        if route is None:
            for (m, prefix), fn in self.routes.items():
                if m == method and prefix.endswith("/") and path.startswith(prefix):
                    route = fn
                    break
        if route is None:
            return self.send_json(404, {"error": "not found"})
        status, value = route(self, body)
        return self.send_json(status, value)

    def control(self, method, path, raw):
        if path == "/__standin/calls":
            if method == "GET":
                with self.state.lock:
                    return self.send_json(200, list(self.state.calls))
            if method == "DELETE":
                with self.state.lock:
                    self.state.calls.clear()
                return self.send_json(204, None)
        if path == "/__standin/script":
            if method == "POST":
                with self.state.lock:
                    self.state.scripts.append(json.loads(raw))
                return self.send_json(204, None)
            if method == "DELETE":
                with self.state.lock:
                    self.state.scripts.clear()
                return self.send_json(204, None)
        return self.send_json(404, {"error": "not found"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=3800)
    parser.add_argument("--state", default=os.path.join(os.path.dirname(__file__), "..", "build", "platform"))
    parser.add_argument("--config", help="JSON file of organisations, members and sessions")
    args = parser.parse_args(argv)
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    Handler.state = State(load_or_make_key(args.state), config)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

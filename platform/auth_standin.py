#!/usr/bin/env python3
"""Local stand-in for the platform's authentication service, for `make run` and the tests.

It is not part of the service. It plays what brevant-vops expects of the platform on one
machine: the published key set, member validation, membership lookup, organisation branding,
hosting reservations and the single sign-on exchange of vop addresses.

    python3 platform/auth_standin.py [--port 3800] [--state DIR] [--config FILE]

--port 0 picks a free port; without --port, STANDIN_PORT or else 3800. The first line on
standard output is "listening PORT".

The configuration file (platform/standin.example.json shows one) seeds organisations, their
members and the members' session tokens:

    {"callback_token": "…",            required for the hosting and sign-on calls
     "app_domain": "vops.localhost",    where vop addresses live (sign-on start only)
     "session_ttl_seconds": 3600,       lifetime the sign-on exchange hands out
     "orgs": [{"id": "<uuid>", "slug": "acme",
               "apps": ["www"],         labels held by platform apps
               "branding": {"accent_light": "#…", "accent_dark": "#…", "primary_color": "#…"},
               "members": [{"id": "<uuid>", "email": "ada@acme.example", "role": "owner",
                            "sessions": ["token", {"token": "t2", "me": {"token_type": "jwt"}}]}]}]}

A session given as an object may override members of its /v1/me reply with "me".

Platform calls (what the service sends):
    GET  /.well-known/jwks.json                         the key set, with auth_kid
    GET  /v1/me                                         x-session-token → the session's member
    GET  /v1/orgs/{org}/members/lookup?email=…          x-session-token → member_id, email, role
    GET  /v1/orgs/{org}/branding                        authorization: Bearer <session token>
    POST /v1/internal/hosting/reserve|tombstone|restore x-callback-token; label, org_id, owner_id
    POST /v1/internal/sso/vop-exchange                  x-callback-token; sso_token, host
    GET  /auth/sso/vop-start?vop=…&state=…              browser sign-on start (session cookie)

Test control (only on this stand-in):
    GET    /__standin/calls      the calls received so far, oldest first: method, path (with the
                                 query), headers (names in lower case), body (parsed JSON or
                                 null) and raw (its text)
    DELETE /__standin/calls      forget them
    POST   /__standin/script     {"path": "/v1/...", "method": "GET", "token": "...", "label": "...",
                                  "status": 503, "body": {...} | "raw": "text", "headers": {...},
                                  "delay_ms": 0, "times": 1}: answer matching calls so; "token"
                                  matches the session header, the bearer or the sso_token; without
                                  "status" only the delay applies and the call goes on as usual
    DELETE /__standin/script     forget every scripted answer
    POST   /__standin/sso        {"session": "...", "host": "..."} → {"sso_token": "..."}
    GET    /__standin/labels     every reserved label with its owner and tombstone
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlencode, urlsplit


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


class Directory:
    """Organisations, members and sessions of the configuration, indexed for the calls."""

    def __init__(self, config: dict):
        self.callback_token = config.get("callback_token")
        self.app_domain = config.get("app_domain", "vops.localhost")
        self.session_ttl = int(config.get("session_ttl_seconds", 3600))
        self.orgs = {}      # org id -> org
        self.slugs = {}     # slug -> org
        self.sessions = {}  # token -> (org, member, overrides of /v1/me)
        for org in config.get("orgs", []):
            org_id = org["id"].lower()
            self.orgs[org_id] = org
            self.slugs[org["slug"]] = org
            for member in org.get("members", []):
                for session in member.get("sessions", []):
                    if isinstance(session, str):
                        session = {"token": session}
                    self.sessions[session["token"]] = (org, member, session.get("me", {}))

    def me(self, token: str):
        found = self.sessions.get(token)
        if not found:
            return None
        org, member, overrides = found
        reply = {"valid": True, "org_id": org["id"], "member_id": member["id"], "org_slug": org["slug"],
                 "email": member["email"], "token_type": "session", "workspace_id": None, "project_id": None}
        reply.update(overrides)
        return reply


class State:
    def __init__(self, jwk: dict, config: dict):
        self.lock = threading.Lock()
        self.jwk = jwk
        self.directory = Directory(config)
        self.calls = []
        self.scripts = []
        self.labels = {}      # (org id, label) -> {"owner_id": ..., "tombstoned": bool}
        self.sso_tokens = {}  # one-time token -> {"session": ..., "host": ...}

    def record(self, call: dict):
        with self.lock:
            self.calls.append(call)

    def scripted(self, method: str, path: str, tokens: set, label: str):
        with self.lock:
            for s in reversed(self.scripts):
                if s.get("path") not in (None, path) or s.get("method") not in (None, method):
                    continue
                if "token" in s and s["token"] not in tokens:
                    continue
                if s.get("label") not in (None, label):
                    continue
                if "times" in s:
                    s["times"] -= 1
                    if s["times"] <= 0:
                        self.scripts.remove(s)
                return dict(s)
        return None

    def issue_sso(self, session: str, host: str) -> str:
        token = "sso_" + secrets.token_urlsafe(24)
        with self.lock:
            self.sso_tokens[token] = {"session": session, "host": host}
        return token


def uuid_text(value) -> str:
    """Lower-case hyphenated, the form the service sends and the configuration should use."""
    return value.lower() if isinstance(value, str) else ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each answer leaves in one send with Nagle off. Written as header and body in two small
    # sends, a kept-alive answer waits out the caller's delayed acknowledgement (~40 ms).
    disable_nagle_algorithm = True
    wbufsize = -1
    state: State = None  # set at start-up
    # (method, path) -> function(handler, body, query) -> (status, value[, headers]). A path
    # ending in "/" matches every path under it.
    routes = {}

    def log_message(self, fmt, *args):  # quiet: the tests read the recorded calls instead
        pass

    def send_json(self, status: int, value, headers=None, raw=None):
        if raw is not None:
            body = raw.encode()
        else:
            body = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        if value is not None and raw is None:
            self.send_header("content-type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bearer(self) -> str:
        auth = self.headers.get("authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else ""

    def callback_ok(self) -> bool:
        expected = self.state.directory.callback_token
        given = self.headers.get("x-callback-token")
        return bool(expected) and given is not None and secrets.compare_digest(given, expected)

    def handle_any(self, method: str):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query, keep_blank_values=True)
        if path.startswith("/__standin/"):
            return self.control(method, path, raw)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        fields = body if isinstance(body, dict) else {}
        # "raw" keeps the body's bytes as sent (member order included); "body" is it parsed.
        self.state.record({"method": method, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                           "body": body, "raw": raw.decode("utf-8", "replace")})
        tokens = {t for t in (self.headers.get("x-session-token"), self.bearer(), fields.get("sso_token")) if t}
        script = self.state.scripted(method, path, tokens, fields.get("label", ""))
        if script:
            time.sleep(script.get("delay_ms", 0) / 1000.0)
            if "status" in script:
                return self.send_json(script["status"], script.get("body"), script.get("headers"),
                                      script.get("raw"))
        route = self.routes.get((method, path))
        if route is None:
            for (m, prefix), fn in self.routes.items():
                if m == method and prefix.endswith("/") and path.startswith(prefix):
                    route = fn
                    break
        if route is None:
            return self.send_json(404, {"error": "not found"})
        status, value, *headers = route(self, body, query)
        return self.send_json(status, value, headers[0] if headers else None)

    def control(self, method, path, raw):
        state = self.state
        if path == "/__standin/calls":
            if method == "GET":
                with state.lock:
                    return self.send_json(200, list(state.calls))
            if method == "DELETE":
                with state.lock:
                    state.calls.clear()
                return self.send_json(204, None)
        if path == "/__standin/script":
            if method == "POST":
                with state.lock:
                    state.scripts.append(json.loads(raw))
                return self.send_json(204, None)
            if method == "DELETE":
                with state.lock:
                    state.scripts.clear()
                return self.send_json(204, None)
        if path == "/__standin/sso" and method == "POST":
            request = json.loads(raw)
            return self.send_json(200, {"sso_token": state.issue_sso(request["session"], request["host"])})
        if path == "/__standin/labels" and method == "GET":
            with state.lock:
                labels = [{"org_id": org, "label": label, **entry} for (org, label), entry in state.labels.items()]
            return self.send_json(200, labels)
        return self.send_json(404, {"error": "not found"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def refused(status: int, message: str):
    return status, {"error": {"message": message}, "message": message}


# --- the platform's calls ----------------------------------------------------------------------

def jwks(handler, body, query):
    jwk = handler.state.jwk
    return 200, {"auth_kid": jwk["kid"], "keys": [jwk]}


def me(handler, body, query):
    reply = handler.state.directory.me(handler.headers.get("x-session-token", ""))
    if reply is None:
        return refused(401, "The session is not valid.")
    return 200, reply


def org_scoped(handler, path: str, token: str):
    """(org, caller's member, rest of the path after the org id) or an answer to send."""
    directory = handler.state.directory
    session = directory.sessions.get(token)
    if session is None:
        return refused(401, "The session is not valid.")
    org_id, _, rest = path[len("/v1/orgs/"):].partition("/")
    org = directory.orgs.get(org_id.lower())
    if org is None:
        return refused(404, "No such organisation.")
    if session[0] is not org:
        return refused(403, "The session belongs to another organisation.")
    return org, session[1], rest


def org_get(handler, body, query):
    path = urlsplit(handler.path).path
    if path.endswith("/members/lookup"):
        found = org_scoped(handler, path, handler.headers.get("x-session-token", ""))
        if not isinstance(found[0], dict):
            return found
        org = found[0]
        email = (query.get("email") or [""])[0]
        for member in org.get("members", []):
            if member["email"].lower() == email.lower():
                return 200, {"member_id": member["id"], "email": member["email"], "role": member.get("role", "member")}
        return refused(404, "No active member has this address.")
    if path.endswith("/branding"):
        found = org_scoped(handler, path, handler.bearer())
        if not isinstance(found[0], dict):
            return found
        return 200, {"branding": found[0].get("branding", {})}
    return refused(404, "not found")


def hosting_body(handler, body):
    if not handler.callback_ok():
        return None, refused(401, "The callback token is not valid.")
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("label", "org_id", "owner_id")):
        return None, refused(400, "label, org_id and owner_id are required.")
    return (uuid_text(body["org_id"]), body["label"], uuid_text(body["owner_id"])), None


def held(owner_kind: str, tombstoned: bool):
    return 409, {"error": {"code": "HOSTNAME_HELD", "message": "This label is held."},
                 "details": {"owner_kind": owner_kind, "tombstoned": tombstoned}}


def reserve(handler, body, query):
    key, answer = hosting_body(handler, body)
    if answer:
        return answer
    org_id, label, owner_id = key
    if body.get("owner_kind") != "vop":
        return refused(400, "owner_kind must be vop.")
    state = handler.state
    org = state.directory.orgs.get(org_id)
    if org and label in org.get("apps", []):
        return held("app", False)
    with state.lock:
        entry = state.labels.get((org_id, label))
        if entry is None:
            state.labels[(org_id, label)] = {"owner_id": owner_id, "tombstoned": False}
            return 200, {"label": label, "reserved": True}
    if entry["tombstoned"]:
        return held("vop", True)
    if entry["owner_id"] != owner_id:
        return held("vop", False)
    return 200, {"label": label, "reserved": True}


def tombstone_or_restore(tombstoned: bool):
    def route(handler, body, query):
        key, answer = hosting_body(handler, body)
        if answer:
            return answer
        org_id, label, owner_id = key
        state = handler.state
        with state.lock:
            entry = state.labels.get((org_id, label))
            if entry is None:
                return refused(404, "This label is not reserved.")
            if entry["owner_id"] != owner_id:
                return held("vop", entry["tombstoned"])
            entry["tombstoned"] = tombstoned
        return 200, {"label": label, "tombstoned": tombstoned}
    return route


def vop_exchange(handler, body, query):
    if not handler.callback_ok():
        return refused(401, "The callback token is not valid.")
    if not isinstance(body, dict) or not isinstance(body.get("sso_token"), str) or not isinstance(body.get("host"), str):
        return refused(400, "sso_token and host are required.")
    state = handler.state
    with state.lock:
        issued = state.sso_tokens.pop(body["sso_token"], None)
    if issued is None:
        return refused(401, "This sign-in link was already used or never issued. Open the vop's address again.")
    directory = state.directory
    session = directory.sessions.get(issued["session"])
    if session is None:
        return refused(403, "The session behind this sign-in has ended.")
    org, member, _ = session
    label = issued["host"].split(".", 1)[0]
    with state.lock:
        entry = state.labels.get((uuid_text(org["id"]), label))
    if entry is None or entry["tombstoned"]:
        return refused(403, "No vop of this organisation holds this address.")
    return 200, {"member_id": member["id"], "org_id": org["id"], "org_slug": org["slug"],
                 "vop_id": entry["owner_id"], "session_token": issued["session"],
                 "host_aud": issued["host"], "session_ttl_seconds": directory.session_ttl}


def vop_start(handler, body, query):
    """The browser's way in: a signed-in member (platform cookie) is sent back to the vop."""
    directory = handler.state.directory
    org_slug = (handler.headers.get("host") or "").split(".", 1)[0].split(":", 1)[0]
    vop = (query.get("vop") or [""])[0]
    state_param = (query.get("state") or ["/"])[0]
    token = ""
    for piece in (handler.headers.get("cookie") or "").split(";"):
        name, _, value = piece.strip().partition("=")
        if name == "brevant_auth.session_token":
            token = value
    session = directory.sessions.get(token)
    if session is None or session[0]["slug"] != org_slug or not vop:
        return refused(401, "Sign in to the platform first (cookie brevant_auth.session_token).")
    host = f"{vop}.{org_slug}.{directory.app_domain}"
    sso = handler.state.issue_sso(token, host)
    target = f"https://{host}/__vops/sso/callback?" + urlencode({"sso_token": sso, "state": state_param}, quote_via=quote)
    return 302, None, {"location": target}


Handler.routes.update({
    ("GET", "/.well-known/jwks.json"): jwks,
    ("GET", "/v1/me"): me,
    ("GET", "/v1/orgs/"): org_get,
    ("POST", "/v1/internal/hosting/reserve"): reserve,
    ("POST", "/v1/internal/hosting/tombstone"): tombstone_or_restore(True),
    ("POST", "/v1/internal/hosting/restore"): tombstone_or_restore(False),
    ("POST", "/v1/internal/sso/vop-exchange"): vop_exchange,
    ("GET", "/auth/sso/vop-start"): vop_start,
})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=int(os.environ.get("STANDIN_PORT", "3800")))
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

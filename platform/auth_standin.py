#!/usr/bin/env python3
"""Local stand-in for the platform's authentication service, for `make run` and the tests.

It is not part of the service. It plays what brevant-vops expects of the platform on one
machine: the published key set, member validation, membership lookup, organisation branding,
hosting reservations and the single sign-on exchange of vop addresses.

    python3 platform/auth_standin.py [--port 3800] [--state DIR] [--config FILE] [--test-controls]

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

Test control, only with --test-controls (the tests; `STANDIN_CONTROLS=1 make run` for local
experiments). Without it these paths answer 404 and no call is recorded: what they show and do
(every call's headers with the members' session tokens and the callback token, scripted
answers, sign-on tokens for any session) is for tests, never for a reachable stand-in.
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
    GET    /__standin/connections  {"accepted": N, "open": N}: connections accepted since the
                                 start and those open now (the benchmark's measure of churn)
"""
import argparse
import asyncio
import base64
import email.utils
import hashlib
import html
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import time
import traceback
from http import HTTPStatus
from http.server import DEFAULT_ERROR_CONTENT_TYPE, DEFAULT_ERROR_MESSAGE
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
        self.accepted = 0  # connections, since the start
        self.open = 0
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


class Headers:
    """A request's header lines in the order received; `get` is the first of a name, any case."""

    def __init__(self, lines):
        self.lines = lines  # [(name, value)]
        self.first = {}
        for name, value in lines:
            self.first.setdefault(name.lower(), value)

    def get(self, name: str, default=None):
        return self.first.get(name.lower(), default)

    def items(self):
        return list(self.lines)


class Handler:
    """One request and the answer it gets (the routes read `headers`, `path` and `state`)."""

    state: State = None  # set at start-up
    controls = False  # --test-controls
    # (method, path) -> function(handler, body, query) -> (status, value[, headers]). A path
    # ending in "/" matches every path under it.
    routes = {}
    methods = ("GET", "POST", "PUT", "DELETE")

    def __init__(self, method: str, path: str, headers: Headers, raw: bytes):
        self.command = method
        self.path = path
        self.headers = headers
        self.raw = raw
        self.close_connection = False

    def send_json(self, status: int, value, headers=None, raw=None) -> bytes:
        if raw is not None:
            body = raw.encode()
        else:
            body = b"" if value is None else json.dumps(value).encode()
        lines = status_lines(status)
        if value is not None and raw is None:
            lines.append("content-type: application/json")
        for k, v in (headers or {}).items():
            if k.lower() == "connection":
                if v.lower() == "close":
                    self.close_connection = True
                elif v.lower() == "keep-alive":
                    self.close_connection = False
            lines.append(f"{k}: {v}")
        lines.append(f"content-length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "strict") + body

    def bearer(self) -> str:
        auth = self.headers.get("authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else ""

    def callback_ok(self) -> bool:
        expected = self.state.directory.callback_token
        given = self.headers.get("x-callback-token")
        return bool(expected) and given is not None and secrets.compare_digest(given, expected)

    def answer(self):
        """The answer's bytes, or (seconds, function giving them) when a script delays it."""
        method, raw = self.command, self.raw
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query, keep_blank_values=True)
        if path.startswith("/__standin/"):
            if not self.controls:
                return self.send_json(404, {"error": "not found"})
            return self.control(method, path, raw)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        fields = body if isinstance(body, dict) else {}
        # "raw" keeps the body's bytes as sent (member order included); "body" is it parsed.
        if self.controls:
            self.state.record({"method": method, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                               "body": body, "raw": raw.decode("utf-8", "replace")})
        tokens = {t for t in (self.headers.get("x-session-token"), self.bearer(), fields.get("sso_token")) if t}
        script = self.state.scripted(method, path, tokens, fields.get("label", ""))
        if script and script.get("delay_ms", 0) > 0:
            return script["delay_ms"] / 1000.0, lambda: self.after_script(script, method, path, body, query)
        return self.after_script(script, method, path, body, query)

    def after_script(self, script, method, path, body, query) -> bytes:
        if script and "status" in script:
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
        if path == "/__standin/connections" and method == "GET":
            return self.send_json(200, {"accepted": state.accepted, "open": state.open})
        if path == "/__standin/labels" and method == "GET":
            with state.lock:
                labels = [{"org_id": org, "label": label, **entry} for (org, label), entry in state.labels.items()]
            return self.send_json(200, labels)
        return self.send_json(404, {"error": "not found"})


# --- HTTP/1.1 on one event loop ----------------------------------------------------------------
# One thread serves every connection in turn: no lock convoys, and a caller holding 64 kept-alive
# connections is answered first come, first served. Each answer leaves in one write (Nagle off),
# so a kept-alive caller never waits out its delayed acknowledgement.

# The server name the stand-in has always given.
SERVER_NAME = "BaseHTTP/0.6 Python/" + sys.version.split()[0]
MAX_LINE = 65536
MAX_HEADERS = 100
_date = [0, ""]


def http_date() -> str:
    now = int(time.time())
    if _date[0] != now:
        _date[0], _date[1] = now, email.utils.formatdate(now, usegmt=True)
    return _date[1]


def status_lines(status: int) -> list:
    try:
        phrase = HTTPStatus(status).phrase
    except ValueError:
        phrase = ""
    return [f"HTTP/1.1 {status} {phrase}", f"Server: {SERVER_NAME}", f"Date: {http_date()}"]


def error_reply(status: int, message: str) -> bytes:
    """A refusal of a request that could not be read, worded as it always was; the connection
    then closes."""
    explain = HTTPStatus(status).description
    body = DEFAULT_ERROR_MESSAGE % {"code": status, "message": html.escape(message, quote=False),
                                    "explain": html.escape(explain, quote=False)}
    body = body.encode("utf-8", "replace")
    lines = [f"HTTP/1.1 {status} {message}", f"Server: {SERVER_NAME}", f"Date: {http_date()}",
             "Connection: close", f"Content-Type: {DEFAULT_ERROR_CONTENT_TYPE}",
             f"Content-Length: {len(body)}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace") + body


class BadRequest(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status, self.message = status, message


def parse_head(head: bytes):
    """(method, target, version, Headers) of a request's head, without its blank line."""
    lines = head.decode("latin-1").split("\r\n")
    if any(len(line) > MAX_LINE for line in lines):
        raise BadRequest(431, "Line too long")
    words = lines[0].rstrip("\r\n").split()
    if len(words) != 3 or not words[2].startswith("HTTP/"):
        raise BadRequest(400, f"Bad request syntax ({lines[0]!r})")
    method, target, version = words
    try:
        major, minor = (int(n) for n in version[5:].split("."))
    except ValueError:
        raise BadRequest(400, f"Bad request version ({version!r})") from None
    if major >= 2:
        raise BadRequest(505, f"Invalid HTTP version ({version[5:]})")
    fields = []
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and fields:  # a folded continuation of the previous field
            name, value = fields[-1]
            fields[-1] = (name, value + "\r\n" + line)
            continue
        name, colon, value = line.partition(":")
        if colon:
            fields.append((name, value.lstrip(" \t")))
    if len(fields) > MAX_HEADERS:
        raise BadRequest(431, "Too many headers")
    # "//x" would read as a network path; the stand-in takes it as "/x".
    if target.startswith("//"):
        target = "/" + target.lstrip("/")
    return method, target, (major, minor), Headers(fields)


class Connection(asyncio.Protocol):
    """Reads requests one after another on one connection and answers each in order."""

    def connection_made(self, transport):
        Handler.state.accepted += 1
        Handler.state.open += 1
        self.transport = transport
        self.buffer = bytearray()
        self.waiting = False  # an answer is delayed; later requests wait for it
        self.continued = False  # "100 Continue" sent for the request being read
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.buffer += data
        if not self.waiting:
            self.serve()

    def connection_lost(self, exc):
        Handler.state.open -= 1
        self.transport = None

    def serve(self):
        while self.transport is not None and not self.transport.is_closing() and not self.waiting:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_LINE * (MAX_HEADERS + 1):
                    return self.refuse(BadRequest(431, "Request header too large"))
                return
            try:
                method, target, version, headers = parse_head(bytes(self.buffer[:end]))
                length = int(headers.get("content-length") or 0)
                if length < 0:
                    raise ValueError(f"negative content-length {length}")
            except BadRequest as bad:
                return self.refuse(bad)
            except ValueError:
                return self.fail()
            if len(self.buffer) < end + 4 + length:
                if headers.get("expect", "").lower() == "100-continue" and version >= (1, 1) \
                        and not self.continued:
                    self.continued = True
                    self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                return
            self.continued = False
            raw = bytes(self.buffer[end + 4:end + 4 + length])
            del self.buffer[:end + 4 + length]
            handler = Handler(method, target, headers, raw)
            connection = headers.get("connection", "").lower()
            handler.close_connection = connection == "close" or (version < (1, 1) and connection != "keep-alive")
            if method not in Handler.methods:
                return self.refuse(BadRequest(501, f"Unsupported method ({method!r})"))
            try:
                answer = handler.answer()
            except Exception:
                return self.fail()
            if isinstance(answer, tuple):
                delay, later = answer
                self.waiting = True
                asyncio.get_running_loop().call_later(delay, self.resume, handler, later)
                return
            self.send(handler, answer)

    def resume(self, handler, later):
        # The call goes on even when its caller has given up meanwhile, as at the platform.
        self.waiting = False
        try:
            answer = later()
        except Exception:
            return self.fail()
        self.send(handler, answer)
        self.serve()

    def send(self, handler, answer: bytes):
        if self.transport is None or self.transport.is_closing():
            return
        self.transport.write(answer)
        if handler.close_connection:
            self.transport.close()

    def refuse(self, bad: BadRequest):
        self.transport.write(error_reply(bad.status, bad.message))
        self.transport.close()

    def fail(self):
        """A request the stand-in could not handle: reported on standard error, no answer."""
        print("error while handling a request:", file=sys.stderr)
        traceback.print_exc()
        if self.transport is not None:
            self.transport.close()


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
    parser.add_argument("--test-controls", action="store_true",
                        help="serve the /__standin/ routes (tests and local experiments only)")
    args = parser.parse_args(argv)
    Handler.controls = args.test_controls
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    Handler.state = State(load_or_make_key(args.state), config)
    try:
        asyncio.run(serve(args.port))
    except KeyboardInterrupt:
        pass


async def serve(port: int):
    # A deep backlog: a caller opening 64 connections at once must not see SYNs dropped, each of
    # which costs it a one-second retransmission.
    server = await asyncio.get_running_loop().create_server(Connection, "127.0.0.1", port, backlog=1024)
    print(f"listening {server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()

if __name__ == "__main__":
    sys.exit(main())

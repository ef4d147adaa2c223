#!/usr/bin/env python3
"""Mail a vop on a local service the way the platform's e-mail worker delivers parsed mail.

Each attachment is uploaded first (PUT /v1/internal/inbox/attachments/<id>), then the parsed
message is posted (POST /v1/internal/inbox), every request with the worker's bearer token, the
recipient and one delivery id. Prints the service's answer to the message.

    python3 platform/mail_post.py --to hello@<org slug>.brevant.email --subject hi --text 'Hello'

The token is VOPS_INBOX_TOKEN_HEX from the environment, else build/run/keys/VOPS_INBOX_TOKEN_HEX
as `make run` writes it. Only a service on this machine is addressed; its internal routes answer
on the control host only, which --host names when the URL's host is another (as with
--url http://127.0.0.1:4770 --host localhost). The delivery id is a UUID, a fresh one unless
--delivery-id repeats an earlier one. Standard library only.
"""
import argparse
import json
import mimetypes
import os
import pathlib
import sys
import urllib.error
import urllib.parse
import urllib.request
import uuid

LOOPBACK = {"localhost", "127.0.0.1", "::1"}


def token_of(args):
    if args.token_file:
        return pathlib.Path(args.token_file).read_text().strip()
    if os.environ.get("VOPS_INBOX_TOKEN_HEX"):
        return os.environ["VOPS_INBOX_TOKEN_HEX"]
    default = pathlib.Path(__file__).resolve().parent.parent / "build" / "run" / "keys" / "VOPS_INBOX_TOKEN_HEX"
    if default.exists():
        return default.read_text().strip()
    sys.exit("No inbox token: set VOPS_INBOX_TOKEN_HEX or pass --token-file.")


def delivery_id(text):
    try:
        return str(uuid.UUID(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a UUID")


def call(base, method, path, headers, body):
    request = urllib.request.Request(base + path, data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=120) as reply:
            return reply.status, json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as refused:
        text = refused.read().decode("utf-8", "replace")
        sys.exit(f"{method} {path}: {refused.code} {text}")
    except urllib.error.URLError as failed:
        sys.exit(f"{method} {path}: {failed.reason}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://localhost:4770", help="the service (loopback only)")
    parser.add_argument("--host", help="the control host to address (default: the URL's host)")
    parser.add_argument("--to", required=True, help="the vop's address: <vop>@<org slug>.brevant.email")
    parser.add_argument("--from", dest="sender", default="someone@example.com")
    parser.add_argument("--subject", default="")
    parser.add_argument("--text", help="plain-text body")
    parser.add_argument("--html", help="HTML body")
    parser.add_argument("--attach", action="append", default=[], metavar="FILE")
    parser.add_argument("--delivery-id", type=delivery_id, default=str(uuid.uuid4()),
                        help="a UUID; repeat one to see the delivery recognised as a repeat")
    parser.add_argument("--token-file")
    args = parser.parse_args()

    parsed = urllib.parse.urlsplit(args.url)
    if parsed.scheme != "http" or parsed.hostname not in LOOPBACK:
        sys.exit("--url must be plain http on localhost, 127.0.0.1 or [::1].")
    base = args.url.rstrip("/")
    worker = {
        "authorization": "Bearer " + token_of(args),
        **({"host": args.host} if args.host else {}),
        "x-vops-inbox-to": args.to,
        "x-vops-delivery-id": args.delivery_id,
    }

    attachments = []
    for name in args.attach:
        data = pathlib.Path(name).read_bytes()
        content_type = mimetypes.guess_type(name)[0] or "application/octet-stream"
        headers = dict(worker, **{"content-type": content_type})
        _, stored = call(base, "PUT", f"/v1/internal/inbox/attachments/{uuid.uuid4()}", headers, data)
        attachments.append({"key": stored["key"], "filename": pathlib.Path(name).name,
                            "content_type": stored["content_type"], "size_bytes": stored["size_bytes"]})

    message = {"from": args.sender, "to": args.to, "subject": args.subject,
               "text": args.text, "html": args.html, "attachments": attachments}
    headers = dict(worker, **{"content-type": "application/json"})
    status, answer = call(base, "POST", "/v1/internal/inbox", headers,
                          json.dumps(message).encode("utf-8"))
    print(status)
    print(json.dumps(answer, indent=2))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Mints the messaging service's credentials for trying the service and for tests: colleague
tokens and read-only service capabilities, HS256-signed with COMMS_VOPS_SIGNING_KEY_HEX.

    COMMS_VOPS_SIGNING_KEY_HEX=… python3 platform/mint_token.py colleague --org ORG [options]
    COMMS_VOPS_SIGNING_KEY_HEX=… python3 platform/mint_token.py service --org ORG

It prints the credential as it follows "Bearer " in the authorization header: the colleague
prefix, then the token. A colleague request also sends "x-brevant-client: comms":

    curl -H "authorization: Bearer $(python3 platform/mint_token.py colleague --org …)" \\
         -H "x-brevant-client: comms" …

Claims not given are filled in: iat now, exp iat + 60, random ids, autonomy "draft".
--claim NAME=JSON sets any claim (even one the service refuses), --drop NAME removes one;
--alg changes only the header's "alg" (the signature stays HMAC-SHA256).
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
# The prefix lives in one place, beside the code that recognises it.
PREFIX_SOURCE = os.path.join(HERE, "..", "src", "auth", "colleague_bearer.h")


def colleague_prefix() -> str:
    with open(PREFIX_SOURCE) as f:
        found = re.search(r'COLLEAGUE_TOKEN_PREFIX = "([^"]{4})"', f.read())
    if not found:
        sys.exit(f"cannot find COLLEAGUE_TOKEN_PREFIX in {PREFIX_SOURCE}")
    return found.group(1)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(claims: dict, key: bytes, alg: str = "HS256") -> str:
    header = b64url(json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":")).encode())
    payload = b64url(json.dumps(claims, separators=(",", ":")).encode())
    mac = hmac.new(key, f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{b64url(mac)}"


def claims_of(args) -> dict:
    iat = int(time.time()) if args.iat is None else args.iat
    claims = {"iss": "brevant-comms"}
    if args.kind == "colleague":
        claims.update({
            "aud": "brevant-vops-colleague",
            "colleague_id": args.colleague or str(uuid.uuid4()),
            "org_id": args.org,
            "run_id": args.run or str(uuid.uuid4()),
            "room_id": args.room or str(uuid.uuid4()),
            "autonomy": args.autonomy,
        })
        if args.label is not None:
            claims["colleague_label"] = args.label
        if args.asked_by is not None:
            claims["asked_by_member_id"] = args.asked_by
        if args.approved_handle is not None:
            claims["approved_handle"] = args.approved_handle
    else:
        claims.update({"aud": "brevant-vops-service", "org_id": args.org, "purpose": "read_runs"})
    claims.update({"iat": iat, "exp": iat + args.ttl if args.exp is None else args.exp,
                   "jti": str(uuid.uuid4())})
    for item in args.claim:
        name, _, value = item.partition("=")
        claims[name] = json.loads(value)
    for name in args.drop:
        claims.pop(name, None)
    return claims


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["colleague", "service"])
    parser.add_argument("--org", required=True, help="organisation id")
    parser.add_argument("--colleague", help="colleague id (random by default)")
    parser.add_argument("--run", help="colleague run id (random by default)")
    parser.add_argument("--room", help="chat room id (random by default)")
    parser.add_argument("--autonomy", default="draft", help="observe, draft or act")
    parser.add_argument("--label", help="the colleague's display name")
    parser.add_argument("--asked-by", help="id of the member who asked the colleague")
    parser.add_argument("--approved-handle", help="id of the proposal this credential may apply")
    parser.add_argument("--iat", type=int, help="issue time, Unix seconds (now by default)")
    parser.add_argument("--exp", type=int, help="expiry, Unix seconds (iat + ttl by default)")
    parser.add_argument("--ttl", type=int, default=60, help="lifetime in seconds (at most 60 is accepted)")
    parser.add_argument("--claim", action="append", default=[], metavar="NAME=JSON")
    parser.add_argument("--drop", action="append", default=[], metavar="NAME")
    parser.add_argument("--alg", default="HS256", help="the header's alg (signing is always HS256)")
    parser.add_argument("--jws", action="store_true", help="print the bare token, without the prefix")
    args = parser.parse_args(argv)

    key_hex = os.environ.get("COMMS_VOPS_SIGNING_KEY_HEX")
    if key_hex is None:
        sys.exit("COMMS_VOPS_SIGNING_KEY_HEX is required")
    try:
        key = bytes.fromhex(key_hex)
    except ValueError:
        sys.exit("COMMS_VOPS_SIGNING_KEY_HEX must be hex")
    token = sign(claims_of(args), key, args.alg)
    print(token if args.jws else colleague_prefix() + token)


if __name__ == "__main__":
    main()

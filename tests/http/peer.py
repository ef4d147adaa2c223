#!/usr/bin/env python3
"""A small HTTP(S) peer for the outbound client's tests.

    peer.py [--cert FILE --key FILE]

Prints "listening PORT". Routes: /echo (method, path, headers, body, client port),
/status/N, /redirect, /delay/MS, /big/N (N bytes), /close (answers, then drops the connection
as soon as the next request arrives), /gather/N (holds each request until N are waiting, then
answers each with its client port).
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


GATHER = {}
GATHER_LOCK = threading.Lock()


def gather(n):
    with GATHER_LOCK:
        barrier = GATHER.setdefault(n, threading.Barrier(n))
    barrier.wait(timeout=20)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/echo":
            value = {"method": self.command, "path": path, "headers": dict(self.headers.items()),
                     "body": body.decode(), "port": self.client_address[1]}
            return self.reply(200, json.dumps(value).encode(), {"content-type": "application/json"})
        if path.startswith("/status/"):
            return self.reply(int(path.split("/")[2]), b"status")
        if path == "/redirect":
            return self.reply(302, b"", {"location": "/echo"})
        if path.startswith("/delay/"):
            time.sleep(int(path.split("/")[2]) / 1000)
            return self.reply(200, b"late")
        if path.startswith("/gather/"):
            gather(int(path.split("/")[2]))
            return self.reply(200, str(self.client_address[1]).encode())
        if path.startswith("/big/"):
            return self.reply(200, b"x" * int(path.split("/")[2]))
        if path == "/close":
            self.reply(200, b"then closed")
            self.close_connection = True
            return
        return self.reply(404, b"")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    # A burst of connects at once must not overflow the listen queue (a dropped SYN costs the
    # caller a one-second retransmission).
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--cert" in sys.argv:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

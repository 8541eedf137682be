#!/usr/bin/env python3
"""Loopback stand-in for the model-hosting site, with fault modes.

    model_server.py --size N [--tls CERT KEY] [--log FILE]

Prints its port on the first line of standard output, then serves GET
/<mode>/<file name>. The body is the fixture: byte i is ((i % 65521) * 7 + i // 65521) & 255.
Every request is appended to the log as "<mode> <range or ->".
"""
import argparse
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


PERIOD = 65521
BASE = bytes(((j * 7) & 255) for j in range(PERIOD))
SHIFT = [bytes(((b + k) & 255) for b in range(256)) for k in range(256)]


def fixture(start, end):
    out = bytearray()
    pos = start
    while pos < end:
        k, j = divmod(pos, PERIOD)
        n = min(PERIOD - j, end - pos)
        out += BASE[j:j + n].translate(SHIFT[k & 255])
        pos += n
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, mode, rng):
        with LOCK:
            with open(ARGS.log, "a") as f:
                f.write("%s %s\n" % (mode, rng or "-"))

    def head(self, code, headers):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()

    def body(self, start, end, chunk=65536, delay=0.0, stop=None):
        pos = start
        while pos < end:
            if stop is not None and pos >= stop:
                return
            n = min(chunk, end - pos)
            if stop is not None:
                n = min(n, stop - pos)
            self.wfile.write(fixture(pos, pos + n))
            self.wfile.flush()
            pos += n
            if delay:
                time.sleep(delay)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        mode = parts[0] if parts else ""
        rng = self.headers.get("Range")
        self.record(mode, rng)
        size = ARGS.size
        start = 0
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])

        def honour_range(**kw):
            if rng:
                if start >= size:
                    self.head(416, [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
                    return
                self.head(206, [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size)),
                                ("Content-Length", str(size - start))])
                self.body(start, size, **kw)
            else:
                self.head(200, [("Content-Length", str(size))])
                self.body(0, size, **kw)

        if mode == "ok":
            honour_range()
        elif mode == "slow":
            honour_range(chunk=16384, delay=0.01)
        elif mode == "wrongstart":
            if rng:
                self.head(206, [("Content-Range", "bytes 0-%d/%d" % (size - 1, size)), ("Content-Length", str(size))])
            else:
                self.head(200, [("Content-Length", str(size))])
            self.body(0, size)
        elif mode == "ignorerange":
            self.head(200, [("Content-Length", str(size))])
            self.body(0, size)
        elif mode == "r416":
            if rng:
                self.head(416, [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
            else:
                self.head(200, [("Content-Length", str(size))])
                self.body(0, size)
        elif mode == "nf":
            self.head(404, [("Content-Length", "9")])
            self.wfile.write(b"not found")
        elif mode == "nolength":
            self.head(200, [])
            self.body(0, size)
        elif mode == "short":
            self.head(200, [])
            self.body(0, size, stop=size // 2)
        elif mode == "chunkdrop":
            self.head(200, [("Transfer-Encoding", "chunked")])
            data = fixture(0, size // 3)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        elif mode == "drop":
            if rng:
                self.head(206, [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size)),
                                ("Content-Length", str(size - start))])
            else:
                self.head(200, [("Content-Length", str(size))])
            self.body(start, size, stop=start + (size - start) * 2 // 5)
        elif mode == "stall":
            self.head(200, [("Content-Length", str(size))])
            self.body(0, size, stop=65536)
            time.sleep(30)
        elif mode == "redirect-http":
            self.head(302, [("Location", "http://127.0.0.1:%d/ok/%s" % (self.server.server_port, parts[-1])),
                            ("Content-Length", "0")])
        elif mode == "redirect-https":
            self.head(302, [("Location", "https://127.0.0.1:%d/ok/%s" % (self.server.server_port, parts[-1])),
                            ("Content-Length", "0")])
        else:
            self.head(400, [("Content-Length", "0")])


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early (refused certificates, fault modes) are expected


LOCK = threading.Lock()
parser = argparse.ArgumentParser()
parser.add_argument("--size", type=int, required=True)
parser.add_argument("--tls", nargs=2)
parser.add_argument("--log", default="/dev/null")
ARGS = parser.parse_args()
server = Server(("127.0.0.1", 0), Handler)
if ARGS.tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
sys.stdout.close()
server.serve_forever()

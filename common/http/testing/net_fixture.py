"""Loopback HTTP and HTTPS servers scripted by the test that starts them.

    net_fixture.py <work dir> [host name ...]

Makes a fixture CA and a server certificate for localhost, 127.0.0.1 and the given host names,
then serves the same routes over HTTPS and plain HTTP on two ephemeral loopback ports and prints
one JSON line: {"https": port, "http": port, "ca": "<ca.pem>"}. It stops when its standard input
closes.

Routes are set by the test through the server itself:
    POST /__set     body {"<path>": <route>, ...}   adds or replaces routes
    GET  /__log     every request so far: method, host, path, headers, body size, and "stalled":
                    true once the head of a stall_body answer is out and its pause has begun
    POST /__release body {"hold": "<name>"}          lets every answer held under that name go on,
                    now and later
    POST /__reset   forgets routes and requests, and lets every held answer go on

A route is an object; "sequence": [<route>, ...] answers the nth request with the nth entry
(the last repeats). Members:
    status, headers {name: value}, body (text), body_hex, body_file, body_size (+ seed: a
    deterministic pattern), range (true: honour Range, answer 206 with content-range), etag,
    if_range (true: an If-Range other than the current etag answers 200 with the whole body),
    total_text (the total written in content-range), length_delta (added to content-length),
    body_cut (bytes of the body actually sent before closing), stall (seconds before the head),
    hold (a name: no head until the test releases it; the request's log entry says "held"),
    stall_body (seconds after the head), redirect (Location; status defaults to 302),
    record_bytes (the body written this many bytes at a time: over HTTPS one TLS record each),
    trickle (bytes a second: the body, or without one an endless pattern, sent that slowly),
    endless (true: an endless pattern sent as fast as the client reads it),
    oss {"secret": ..., "expect_file": path} (checks an object-storage PUT: its signature over the
    sent Date and the raw key, and its gunzipped body against the start of the file; 403 when
    either fails).
"""

import base64
import gzip
import hashlib
import hmac
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

ROUTES = {}
LOG = []
COUNTS = {}
HOLDS = {}
LOCK = threading.Lock()


def hold_event(name):
    with LOCK:
        return HOLDS.setdefault(name, threading.Event())


def make_certificates(d, hosts):
    os.makedirs(d, exist_ok=True)
    names = ["DNS:localhost", "IP:127.0.0.1"] + [f"DNS:{h}" for h in hosts]
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write(f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=quillary fixture CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "leaf.key", "-out",
        "leaf.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
        "-days", "2", "-extfile", "leaf.ext")
    return os.path.join(d, "ca.pem"), os.path.join(d, "leaf.pem"), os.path.join(d, "leaf.key")


def pattern(size, seed):
    block = hashlib.sha256(str(seed).encode()).digest() * 2048
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


_BODY_CACHE = {}


def route_body(route):
    if "body" in route:
        return route["body"].encode("latin-1") if isinstance(route["body"], str) else bytes(route["body"])
    if "body_hex" in route:
        return bytes.fromhex(route["body_hex"])
    if "body_file" in route:
        key = ("file", route["body_file"], os.path.getmtime(route["body_file"]))
        if key not in _BODY_CACHE:
            with open(route["body_file"], "rb") as f:
                _BODY_CACHE[key] = f.read()
        return _BODY_CACHE[key]
    if "body_size" in route:
        key = ("size", route["body_size"], route.get("seed", 0))
        if key not in _BODY_CACHE:
            _BODY_CACHE[key] = pattern(route["body_size"], route.get("seed", 0))
        return _BODY_CACHE[key]
    return b""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, headers, body, cut=None, record_bytes=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if record_bytes and self.command != "HEAD":
            # The writer is unbuffered: each write is one send, and on TLS one record.
            for at in range(0, len(body), record_bytes):
                self.wfile.write(body[at:at + record_bytes])
            return
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(body)

    def _control(self, body):
        global ROUTES, LOG, COUNTS
        if self.path == "/__set":
            with LOCK:
                ROUTES.update(json.loads(body))
            return self._send(200, [("content-length", "0")], b"")
        if self.path == "/__release":
            hold_event(json.loads(body)["hold"]).set()
            return self._send(200, [("content-length", "0")], b"")
        if self.path == "/__reset":
            with LOCK:
                ROUTES, LOG, COUNTS = {}, [], {}
                for held in HOLDS.values():
                    held.set()
                HOLDS.clear()
            return self._send(200, [("content-length", "0")], b"")
        if self.path == "/__log":
            with LOCK:
                data = json.dumps(LOG).encode()
            return self._send(200, [("content-type", "application/json"), ("content-length", str(len(data)))], data)
        return self._send(404, [("content-length", "0")], b"")

    def _handle(self):
        body = self._body()
        if self.path.startswith("/__"):
            return self._control(body)
        path = urllib.parse.urlsplit(self.path).path
        entry = {"method": self.command, "host": self.headers.get("host", ""), "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body_size": len(body)}
        with LOCK:
            LOG.append(entry)
            route = ROUTES.get(path)
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
        if route is None:
            return self._send(404, [("content-length", "9")], b"not found")
        if "sequence" in route:
            seq = route["sequence"]
            route = seq[min(n, len(seq) - 1)]
        if route.get("stall"):
            time.sleep(route["stall"])
        if route.get("hold"):
            with LOCK:
                entry["held"] = True
            hold_event(route["hold"]).wait()
        if "oss" in route:
            return self._oss(route["oss"], body)
        status = route.get("status", 302 if "redirect" in route else 200)
        headers = list(route.get("headers", {}).items())
        if "redirect" in route:
            headers.append(("location", route["redirect"]))
        data = route_body(route)
        etag = route.get("etag")
        if etag is not None:
            headers.append(("etag", etag))
        rng = self.headers.get("range")
        if route.get("range") and rng and rng.startswith("bytes="):
            if_range = self.headers.get("if-range")
            if not (route.get("if_range") and if_range is not None and if_range != etag):
                first, last = rng[6:].split("-")
                first = int(first)
                last = min(int(last), len(data) - 1)
                total = route.get("total_text", str(len(data)))
                headers.append(("content-range", f"bytes {first}-{last}/{total}"))
                data = data[first:last + 1]
                status = 206
        if route.get("trickle") or route.get("endless"):
            return self._drip(status, headers, data, route.get("trickle"))
        length = len(data) + route.get("length_delta", 0)
        if "no_length" not in route:
            headers.append(("content-length", str(length)))
        else:
            self.close_connection = True
        cut = route.get("body_cut")
        if route.get("stall_body"):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()
            with LOCK:
                entry["stalled"] = True
            time.sleep(route["stall_body"])
            self.close_connection = True
            return
        self._send(status, headers, data, cut, route.get("record_bytes"))
        if "no_length" in route:
            self.wfile.flush()

    def _drip(self, status, headers, data, rate):
        # Without a body the answer has no length and never ends: only the client stops it.
        if data:
            headers.append(("content-length", str(len(data))))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        block = pattern(65536, 7)
        sent = 0
        try:
            while not data or sent < len(data):
                size = rate or len(block)
                piece = data[sent:sent + size] if data else block[:size]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if rate:
                    time.sleep(1)
        except OSError:
            pass

    def _oss(self, oss, body):
        date = self.headers.get("date", "")
        token = self.headers.get("x-oss-security-token", "")
        bucket = self.headers.get("host", "").split(".")[0]
        key = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path[1:])
        to_sign = f"PUT\n\napplication/gzip\n{date}\nx-oss-security-token:{token}\n/{bucket}/{key}"
        digest = base64.b64encode(hmac.new(oss["secret"].encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
        auth = self.headers.get("authorization", "")
        ok = auth.endswith(":" + digest) and auth.startswith("OSS ")
        ok = ok and self.headers.get("content-type") == "application/gzip"
        try:
            # The upload is a snapshot: the log may have grown since.
            data = gzip.decompress(body)
            with open(oss["expect_file"], "rb") as f:
                ok = ok and len(data) > 0 and f.read()[:len(data)] == data
        except Exception:
            ok = False
        status = 200 if ok else 403
        self._send(status, [("content-length", "0")], b"")

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    work = sys.argv[1]
    ca, cert, key = make_certificates(os.path.join(work, "certs"), sys.argv[2:])
    https = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    http = Server(("127.0.0.1", 0), Handler)
    for s in (https, http):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"https": https.server_address[1], "http": http.server_address[1], "ca": ca}), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()

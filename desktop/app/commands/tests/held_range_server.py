"""A publisher of one PDF over HTTPS on a loopback port that holds its range answers.

    held_range_server.py <certificate.pem> <key.pem> <document>

A range that starts at byte 0 (the reader's opening request) is answered with a 206 from the
document, with a strong entity tag. Every other range request is held: the server prints
"held N" (N counts the held requests) and answers nothing until a line "release" arrives on its
standard input; then each held request, and each later one, gets a 503. It prints one JSON line
{"port": N} once it listens, and stops when its standard input closes.
"""

import json
import os
import socketserver
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

DOCUMENT = b""
RELEASED = threading.Event()
LOCK = threading.Lock()
HELD = 0


def say(text):
    with LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global HELD
        first, last = self.headers.get("range", "bytes=0-0")[6:].split("-")
        first, last = int(first), min(int(last), len(DOCUMENT) - 1)
        if first != 0:
            with LOCK:
                HELD += 1
                n = HELD
            say(f"held {n}")
            RELEASED.wait()
            self.send_response(503)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        body = DOCUMENT[first:last + 1]
        self.send_response(206)
        self.send_header("etag", '"v1"')
        self.send_header("content-range", f"bytes {first}-{last}/{len(DOCUMENT)}")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    global DOCUMENT
    certificate, key, document = sys.argv[1:4]
    with open(document, "rb") as f:
        DOCUMENT = f.read()
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say(json.dumps({"port": server.server_address[1]}))
    for line in sys.stdin:
        if line.strip() == "release":
            RELEASED.set()
    os._exit(0)


if __name__ == "__main__":
    main()

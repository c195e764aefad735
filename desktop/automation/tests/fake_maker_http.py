"""The maker service's plain HTTP routes on loopback HTTPS, for the agent's tests.

    fake_maker_http.py <work dir>

Makes a per-run CA and a leaf certificate for 127.0.0.1 with the openssl command, then serves
on two ephemeral loopback ports: the service (HTTPS, keep-alive) and a recorder (HTTPS) that
only logs what reaches it, the target of redirect faults. A third, plain-HTTP port is the test's
control. Prints one JSON line {"https", "recorder", "control", "ca"} and stops when its standard
input closes.

Routes of the service:
    GET  /api/v1/leafgate/tasks/<task>/browser-control/calls/<call>   the stored call ("calls" route)
    GET  /api/v1/leafgate/workflows/by-task/<task>           the task's current workflow
    POST /api/v1/leafgate/workflows/<id>/universal-agent/upload-path   multipart upload, kept
Anything else answers 404.

Control (plain HTTP):
    POST /set    {"workflow": <data>, "upload": <data or null: echo>, "calls": {<call id>: <data>},
                  "faults": {<route>: fault}}
                 route is "calls", "workflow" or "upload"; a fault is an object with any of:
                   status (answer with it), body (raw text instead of the envelope),
                   oversize (bytes of a body over the limit), redirect (true: 302 to the recorder),
                   hang (seconds before the head), reset (close without answering),
                   close_after (answer, then close the connection without saying so),
                   times (how many requests it hits; absent: all)
    GET  /log    every request: method, path, headers, connection number, body size
    GET  /uploads  {"<file name>": hex of the bytes}
    GET  /recorded every request that reached the recorder, headers included

The module can be imported: `Maker` holds the state and `serve(work_dir)` starts the servers.
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificates(d):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=fake maker CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "leaf.key",
        "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
        "-days", "2", "-extfile", "leaf.ext")
    return os.path.join(d, "ca.pem"), os.path.join(d, "leaf.pem"), os.path.join(d, "leaf.key")


class Maker:
    def __init__(self):
        self.lock = threading.Lock()
        self.workflow = None
        self.upload = None
        self.faults = {}
        self.log = []
        self.recorded = []
        self.uploads = {}
        self.calls = {}
        self.connections = 0
        self.recorder_port = 0

    def take_fault(self, route):
        with self.lock:
            fault = self.faults.get(route)
            if not fault:
                return None
            if "times" in fault:
                if fault["times"] <= 0:
                    return None
                fault["times"] -= 1
            return dict(fault)


def multipart_file(content_type, body):
    boundary = None
    for part in content_type.split(";"):
        part = part.strip()
        if part.startswith("boundary="):
            boundary = part[len("boundary="):].strip('"')
    if not boundary:
        return None, None
    delimiter = b"--" + boundary.encode()
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        head = head.decode("utf-8", "replace")
        if 'name="file"' in head and "filename=" in head:
            name = head.split('filename="', 1)[1].split('"', 1)[0]
            return name, data
    return None, None


def service_handler(maker):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            with maker.lock:
                maker.connections += 1
                self.connection_number = maker.connections

        def read_body(self):
            n = int(self.headers.get("content-length") or 0)
            return self.rfile.read(n) if n else b""

        def answer(self, status, body, close=False):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            if close:
                # Gone without a "connection: close": a client that reuses it finds it dead.
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def serve(self, method):
            body = self.read_body() if method == "POST" else b""
            entry = {"method": method, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                     "connection": self.connection_number, "body_size": len(body)}
            with maker.lock:
                maker.log.append(entry)
            prefix = "/api/v1/leafgate/workflows/"
            if method == "GET" and self.path.startswith("/api/v1/leafgate/tasks/") and "/browser-control/calls/" in self.path:
                route = "calls"
                data = maker.calls.get(self.path.rsplit("/", 1)[1])
                if data is None:
                    return self.answer(404, json.dumps({"success": False}))
            elif method == "GET" and self.path.startswith(prefix + "by-task/"):
                route, data = "workflow", maker.workflow
            elif method == "POST" and self.path.startswith(prefix) and self.path.endswith("/universal-agent/upload-path"):
                route = "upload"
                name, content = multipart_file(self.headers.get("content-type", ""), body)
                if name is None:
                    return self.answer(400, json.dumps({"success": False}))
                with maker.lock:
                    maker.uploads[name] = content.hex()
                data = maker.upload
                if data is None:
                    task = maker.workflow["runTask"]["id"] if maker.workflow else ""
                    data = {"taskId": task, "source_id": task, "path": "downloads/" + name, "bucket": "workspace"}
            else:
                return self.answer(404, json.dumps({"success": False}))
            fault = maker.take_fault(route) or {}
            if fault.get("hang"):
                time.sleep(fault["hang"])
            if fault.get("reset"):
                self.close_connection = True
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.connection.close()
                return
            if fault.get("redirect"):
                self.send_response(302)
                self.send_header("location", f"https://127.0.0.1:{maker.recorder_port}{self.path}")
                self.send_header("content-length", "0")
                self.end_headers()
                return
            if "oversize" in fault:
                return self.answer(200, b'{"success":true,"data":"' + b"x" * fault["oversize"] + b'"}')
            if "body" in fault:
                return self.answer(fault.get("status", 200), fault["body"], fault.get("close_after", False))
            return self.answer(fault.get("status", 200), json.dumps({"success": True, "data": data}),
                               fault.get("close_after", False))

        def do_GET(self):
            self.serve("GET")

        def do_POST(self):
            self.serve("POST")

    return Handler


def recorder_handler(maker):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            n = int(self.headers.get("content-length") or 0)
            if n:
                self.rfile.read(n)
            with maker.lock:
                maker.recorded.append({"method": self.command, "path": self.path,
                                       "headers": {k.lower(): v for k, v in self.headers.items()}})
            body = json.dumps({"success": True, "data": None}).encode()
            self.send_response(200)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = handle_any

    return Handler


def control_handler(maker):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, value):
            body = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("content-length") or 0)
            change = json.loads(self.rfile.read(n) or b"{}")
            with maker.lock:
                if "workflow" in change:
                    maker.workflow = change["workflow"]
                if "upload" in change:
                    maker.upload = change["upload"]
                if "calls" in change:
                    maker.calls = change["calls"]
                if "faults" in change:
                    maker.faults = change["faults"]
            self.reply({})

        def do_GET(self):
            with maker.lock:
                value = {"/log": maker.log, "/uploads": maker.uploads, "/recorded": maker.recorded}.get(self.path)
                value = json.loads(json.dumps(value))
            self.reply(value)

    return Handler


def tls_server(handler, cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def serve(work_dir, maker=None):
    maker = maker or Maker()
    ca, cert, key = make_certificates(os.path.join(work_dir, "maker-tls"))
    service = tls_server(service_handler(maker), cert, key)
    recorder = tls_server(recorder_handler(maker), cert, key)
    control = ThreadingHTTPServer(("127.0.0.1", 0), control_handler(maker))
    control.daemon_threads = True
    maker.recorder_port = recorder.server_address[1]
    for s in (service, recorder, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return maker, {"https": service.server_address[1], "recorder": recorder.server_address[1],
                   "control": control.server_address[1], "ca": ca}


def main():
    _, ports = serve(sys.argv[1])
    print(json.dumps(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

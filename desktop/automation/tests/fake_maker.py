"""A stand-in for the maker's web service on 127.0.0.1: HTTPS and the control WebSocket on one
port, with a per-run CA and a leaf certificate for 127.0.0.1 made by the openssl command.

    fake_maker.py <work dir>

Prints one JSON line, {"port": N, "ca": "<ca.pem>"}, then reads one JSON command per line on
standard input and answers each with one JSON line on standard output. It stops when standard
input closes.

Commands ("op"):
    route     {"method", "path", "status", "headers", "body" | "json", "stall"}: a scripted HTTP
              answer for that exact path (query ignored); replaces an earlier one
    upgrade   {"status": N} refuses WebSocket upgrades with that HTTP status; {"stall": true}
              never answers them; {"subprotocol": text or null} selects another protocol or
              none; {} restores the normal behaviour
    handshake {"commands": [...], "ready": [...], "connection": id}: answer "hello" with
              "requirements" and "requirements_ack" with "ready" by themselves; {"off": true}
              stops doing so
    auto_ack  {"on": bool}: acknowledge every result by itself
    wait_connection {"timeout"}: waits for a control connection ({"connections": count})
    send      {"json": value} | {"text": raw text} | {"close": [code, reason]} | {"drop": true}
              (cut the TCP connection)
    ping      {"data": text, "timeout"}: answers {"pong": true} once the pong came back
    recv      {"timeout", "type"}: the next message from the client (of that type when given):
              {"message": value, "text": the message as it came} or {"closed": {"code", "reason"}}
              or {"timeout": true}
    stop_reading {}: the server stops reading the socket
    log       {}: every request so far: method, path, headers (WebSocket upgrades included)

Other HTTP routes are Python functions registered with `@route(method, pattern)`: they receive
(path, query, headers, body) and return (status, headers, body bytes). Scripted routes win over
registered ones.
"""

import asyncio
import base64
import hashlib
import json
import os
import re
import ssl
import sys
import threading
import urllib.parse

from websockets.connection import State
from websockets.frames import Opcode
from websockets.server import ServerConnection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "common", "http", "testing"))
from net_fixture import make_certificates  # noqa: E402

SUBPROTOCOL = "quillary.browser.v1"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

ROUTES = []  # (method, compiled pattern, handler)
SCRIPTED = {}  # (method, path) -> route
LOG = []
UPGRADE = {}
HANDSHAKE = {}
AUTO_ACK = {"on": False}
CONNECTIONS = []  # every control connection, newest last


def route(method, pattern):
    """Registers an HTTP handler for a path pattern (a regular expression matched in full)."""

    def register(handler):
        ROUTES.append((method.upper(), re.compile(pattern), handler))
        return handler

    return register


@route("GET", r"/__health")
def _health(path, query, headers, body):
    return 200, {"content-type": "application/json"}, b"{}"


class Connection:
    """One control WebSocket: the framing comes from websockets' sans-I/O layer, the I/O is ours,
    so a test can stop reading, cut the connection or watch every frame."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.ws = ServerConnection(state=State.OPEN, max_size=16 * 1024 * 1024)
        self.inbox = asyncio.Queue()
        self.resume = asyncio.Event()
        self.resume.set()
        self.pongs = {}
        self.parts = []

    async def flush(self):
        for data in self.ws.data_to_send():
            if data:
                self.writer.write(data)
            else:
                self.writer.write_eof() if self.writer.can_write_eof() else None
        await self.writer.drain()

    async def send_text(self, text):
        self.ws.send_text(text.encode())
        await self.flush()

    async def reply(self, message):
        await self.send_text(json.dumps(message, separators=(",", ":")))

    async def on_message(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            message = None
        kind = message.get("type") if isinstance(message, dict) else None
        if HANDSHAKE.get("commands") is not None and not HANDSHAKE.get("off"):
            if kind == "hello":
                await self.reply({"type": "requirements", "protocolVersion": 1, "commands": HANDSHAKE["commands"]})
            elif kind == "requirements_ack":
                await self.reply({"type": "ready", "protocolVersion": 1,
                                  "connectionId": HANDSHAKE.get("connection", "conn-1"),
                                  "commands": HANDSHAKE.get("ready", HANDSHAKE["commands"])})
        if AUTO_ACK["on"] and kind == "result":
            await self.reply({"type": "ack", "callId": message.get("callId")})
        await self.inbox.put({"message": message if message is not None else text, "text": text})

    async def run(self):
        try:
            while True:
                await self.resume.wait()
                data = await self.reader.read(65536)
                if not data:
                    self.ws.receive_eof()
                else:
                    self.ws.receive_data(data)
                for frame in self.ws.events_received():
                    if frame.opcode == Opcode.PONG:
                        waiter = self.pongs.pop(bytes(frame.data), None)
                        if waiter and not waiter.done():
                            waiter.set_result(True)
                    elif frame.opcode in (Opcode.TEXT, Opcode.CONT) or self.parts:
                        if frame.opcode in (Opcode.TEXT, Opcode.CONT):
                            self.parts.append(bytes(frame.data))
                            if frame.fin:
                                text = b"".join(self.parts).decode("utf-8", "replace")
                                self.parts = []
                                await self.on_message(text)
                await self.flush()
                if not data or self.ws.state == State.CLOSED or self.ws.close_code is not None:
                    break
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        await self.inbox.put({"closed": {"code": self.ws.close_code, "reason": self.ws.close_reason}})
        try:
            self.writer.close()
        except Exception:  # noqa: BLE001
            pass


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
    body = b""
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    return method, target, headers, body


def http_response(status, headers, body):
    out = [f"HTTP/1.1 {status} X"]
    names = {k.lower() for k, _ in headers}
    for k, v in headers:
        out.append(f"{k}: {v}")
    if "content-length" not in names:
        out.append(f"content-length: {len(body)}")
    out.append("connection: close")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body


async def answer_http(method, parsed, headers, body):
    scripted = SCRIPTED.get((method, parsed.path))
    if scripted is not None:
        if scripted.get("stall"):
            await asyncio.sleep(scripted["stall"])
        out = scripted.get("json")
        data = json.dumps(out).encode() if out is not None else scripted.get("body", "").encode()
        hdrs = list(scripted.get("headers", {}).items())
        if out is not None:
            hdrs.append(("content-type", "application/json"))
        return scripted.get("status", 200), hdrs, data
    query = urllib.parse.parse_qs(parsed.query)
    for m, pattern, handler in ROUTES:
        if m == method and pattern.fullmatch(parsed.path):
            status, hdrs, data = handler(parsed.path, query, headers, body)
            return status, list(hdrs.items()), data
    return 404, [], b"not found\n"


async def serve_client(reader, writer):
    try:
        method, target, headers, body = await read_request(reader)
    except (asyncio.IncompleteReadError, ValueError, ConnectionError, ssl.SSLError, OSError):
        writer.close()
        return
    parsed = urllib.parse.urlsplit(target)
    upgrade = headers.get("upgrade", "").lower() == "websocket"
    LOG.append({"method": method, "path": parsed.path, "query": parsed.query, "headers": headers, "upgrade": upgrade,
                "body_size": len(body)})
    try:
        if upgrade:
            if UPGRADE.get("stall"):
                await asyncio.sleep(3600)
            if "status" in UPGRADE:
                writer.write(http_response(UPGRADE["status"], [("content-type", "text/plain")], b"refused\n"))
                await writer.drain()
                writer.close()
                return
            if not re.fullmatch(r"/api/v1/leafgate/tasks/[A-Za-z0-9_-]+/browser-control/client", parsed.path):
                writer.write(http_response(404, [], b""))
                await writer.drain()
                writer.close()
                return
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
            lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                     f"Sec-WebSocket-Accept: {accept}"]
            offered = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",") if p.strip()]
            chosen = UPGRADE["subprotocol"] if "subprotocol" in UPGRADE else (SUBPROTOCOL if SUBPROTOCOL in offered else None)
            if chosen:
                lines.append(f"Sec-WebSocket-Protocol: {chosen}")
            writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
            await writer.drain()
            conn = Connection(reader, writer)
            CONNECTIONS.append(conn)
            await conn.run()
            return
        status, hdrs, data = await answer_http(method, parsed, headers, body)
        writer.write(http_response(status, hdrs, data))
        await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    writer.close()


async def next_message(conn, timeout, kind):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        left = end - loop.time()
        if left <= 0:
            return {"timeout": True}
        try:
            item = await asyncio.wait_for(conn.inbox.get(), left)
        except asyncio.TimeoutError:
            return {"timeout": True}
        if kind is None or "closed" in item or (isinstance(item.get("message"), dict) and item["message"].get("type") == kind):
            if "closed" in item:
                await conn.inbox.put(item)  # stays visible to later reads
            return item


async def command(cmd):
    op = cmd.get("op")
    conn = CONNECTIONS[-1] if CONNECTIONS else None
    if op == "route":
        SCRIPTED[(cmd.get("method", "GET"), cmd["path"])] = cmd
        return {"ok": True}
    if op == "upgrade":
        UPGRADE.clear()
        UPGRADE.update({k: v for k, v in cmd.items() if k != "op"})
        return {"ok": True}
    if op == "handshake":
        HANDSHAKE.clear()
        HANDSHAKE.update({k: v for k, v in cmd.items() if k != "op"})
        return {"ok": True}
    if op == "auto_ack":
        AUTO_ACK["on"] = bool(cmd.get("on"))
        return {"ok": True}
    if op == "wait_connection":
        want = cmd.get("count", 1)
        loop = asyncio.get_running_loop()
        end = loop.time() + cmd.get("timeout", 20)
        while len(CONNECTIONS) < want and loop.time() < end:
            await asyncio.sleep(0.02)
        return {"connections": len(CONNECTIONS)}
    if op == "log":
        return {"log": LOG}
    if conn is None and op in ("recv", "ping"):
        loop = asyncio.get_running_loop()
        end = loop.time() + cmd.get("timeout", 10)
        while not CONNECTIONS and loop.time() < end:
            await asyncio.sleep(0.02)
        conn = CONNECTIONS[-1] if CONNECTIONS else None
        if conn is None:
            return {"timeout": True}
    if conn is None:
        return {"error": "no connection"}
    if op == "send":
        try:
            if "json" in cmd:
                await conn.send_text(json.dumps(cmd["json"], separators=(",", ":")))
            elif "text" in cmd:
                await conn.send_text(cmd["text"])
            elif "close" in cmd:
                code, reason = cmd["close"]
                conn.ws.send_close(code, reason)
                await conn.flush()
            elif cmd.get("drop"):
                conn.writer.transport.abort()
        except (ConnectionError, OSError):
            return {"closed": True}
        return {"ok": True}
    if op == "ping":
        data = cmd.get("data", "").encode()
        waiter = asyncio.get_running_loop().create_future()
        conn.pongs[data] = waiter
        try:
            conn.ws.send_ping(data)
            await conn.flush()
            await asyncio.wait_for(waiter, cmd.get("timeout", 10))
            return {"pong": True}
        except (asyncio.TimeoutError, ConnectionError, OSError):
            return {"pong": False}
    if op == "recv":
        return await next_message(conn, cmd.get("timeout", 10), cmd.get("type"))
    if op == "stop_reading":
        conn.resume.clear()
        conn.writer.transport.pause_reading()
        return {"ok": True}
    return {"error": f"unknown op {op}"}


def stdin_commands(loop, stop):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = asyncio.run_coroutine_threadsafe(command(json.loads(line)), loop).result()
        except Exception as e:  # noqa: BLE001 - the test sees the failure text
            reply = {"error": repr(e)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    # The test is gone: nothing is left to serve, whatever connections are still open.
    os._exit(0)


async def main():
    work = sys.argv[1]
    ca, cert, key = make_certificates(work, [])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    stop = asyncio.Event()
    server = await asyncio.start_server(serve_client, "127.0.0.1", 0, ssl=ctx, limit=1 << 20)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(json.dumps({"port": port, "ca": ca}) + "\n")
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    threading.Thread(target=stdin_commands, args=(loop, stop), daemon=True).start()
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())

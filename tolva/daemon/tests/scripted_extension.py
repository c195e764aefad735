#!/usr/bin/python3
"""A scripted browser extension for the daemon's end-to-end tests.

It connects to the daemon's loopback WebSocket with an allowed origin, sends the handshake,
answers the daemon's calls by the current script and sends events on command. Commands come as
JSON lines on stdin; everything it receives and does is written as JSON lines on stdout.

Commands:
  {"cmd": "mode", "method": "tool.click", "mode": "answer"|"silent"|"late", "delay_ms": N,
   "result": {...}, "error": {...}}
  {"cmd": "mode", "method": "tool.evaluate", "mode": "answer", "result_bytes": N}
                                                        answer with a message of exactly N bytes
  {"cmd": "mode", "method": "tool.cooperate", "sequence": [{...}, {...}]}
                                                        answer successive calls by the listed
                                                        specs in turn; the last one stays
  {"cmd": "mode", "method": "tool.wait_for_element", "mode": "silent", "on_cancel": {"code": ..., "message": ...}}
                                                        hold the calls; a "cancel" naming one ends it
                                                        with that error, as a browser does
  {"cmd": "event", "event": "dialog.changed", "payload": {...}}
  {"cmd": "answer", "id": "...", "result": {...}}       answer a held call now
  {"cmd": "raw", "bytes": N}                            a heartbeat of exactly N bytes
  {"cmd": "request", "id": "...", "method": "audit.request", "params": {...}}
                                                        a request of the extension's own
  {"cmd": "capture", "image_base64": "...", "chunk": N}  full-page captures served in N-byte chunks
                                                        (optional "dialogs": listed by the capture call)
  {"cmd": "close"}
  {"cmd": "quit", "code": 1001}                         a browser that quits: the close frame with
                                                        that code, then the process is gone at once
  {"cmd": "video", "browser": "inst-1", "capability": "...", "recording": {...}, "bytes": N,
   "chunk": N, "bad_chunk_at": OFFSET, "others": [{"recording": {...}, "capability": "..."}]}
                                                        answer tool.video for one recording whose
                                                        finished file is N bytes (byte i is
                                                        (7 * i + 3) % 256), read in N-byte slices;
                                                        the slice at OFFSET reports a wrong end
  {"cmd": "debug", "fixtures": {"requests": {...}, ...}}  answer tool.debug by its action
  {"cmd": "download", "dir": "/path", "name": "f.bin", "bytes": N}
                                                        answer tool.download by saving N bytes
                                                        (byte i is i % 251) under dir, in the
                                                        folder the daemon named, as a browser would
  {"cmd": "background_pdf", "name": "paper.pdf", "base64": "...", "chunk": N}
                                                        a browser that fetches PDFs itself: it offers
                                                        the background import, answers tool.download
                                                        with a download id and serves the file in
                                                        N-byte tool.download_read chunks
  {"cmd": "record", "trace": {...}, "tab_id": N}       a recorder: tool.record_start answers the tab,
                                                        tool.record_await is held until the user
                                                        finishes or tool.record_stop arrives; the
                                                        stop answers the trace (stopped_by cli_stop)
                                                        and ends the held await with an error
  {"cmd": "record_finish"}                              the user finishes: the held await answers
                                                        the trace (stopped_by user_finish)

Arguments: <port> [instance id] [protocol version] [audit|no-audit] [reconnect]. With "reconnect"
a link the daemon ends is opened again at once, with a new handshake, as a browser does.

Run as `scripted_extension.py gateway <pairing link> [CA file] [instance id]` it is a remote
browser of a server-mode daemon: it pairs through the link (the link's URL with "/authorize"),
trusting the CA file's certificates for a wss:// link, then opens its link with the device
credential it chose and serves it as above. Its first line is {"kind": "paired", "device_id": ...}.

Run as `scripted_extension.py native <host program> <origin> [instance id]` it plays the browser
side of quillary-browser-host instead (see native_main below).
"""

import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import time

import websockets

ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"


def save_download(msg, spec):
    """The browser side of a download: the file lands in the folder the daemon asked for."""
    params = msg.get("params", {})
    folder = os.path.join(spec["dir"], params["browser_relative_dir"])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, spec["name"])
    with open(path, "wb") as f:
        f.write(bytes(i % 251 for i in range(spec["bytes"])))
    return {"tab_id": 1, "suggested_filename": spec["name"], "byte_size": spec["bytes"], "browser_path": path,
            "mime": "application/octet-stream"}


def close_frame(code):
    """A masked close frame with a status code and no reason, as a client sends it."""
    payload = code.to_bytes(2, "big")
    mask = os.urandom(4)
    return bytes([0x88, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


CAPTURE_METHODS = ("tool.screenshot_full_page", "tool.screenshot_read", "tool.screenshot_release")


def capture_spec(msg, capture):
    """The answer to a full-page capture call: the capture, one chunk from the asked offset, or
    the release; every call is also reported as a "capture" line."""
    image = base64.b64decode(capture["image_base64"])
    method = msg["method"]
    params = msg.get("params", {})
    emit({"kind": "capture", "method": method, "params": params})
    if method == "tool.screenshot_full_page":
        result = {"capture_id": "cap-1", "width": 10, "height": len(image), "format": "png",
                  "tab_id": params.get("tab_id", 7), "byte_size": len(image)}
        if "dialogs" in capture:
            result["dialogs"] = capture["dialogs"]
        return {"mode": "answer", "result": result}
    if method == "tool.screenshot_read":
        offset = params.get("offset", 0)
        piece = image[offset:offset + capture.get("chunk", 4096)]
        end = offset + len(piece)
        return {"mode": "answer", "result": {"data_base64": base64.b64encode(piece).decode(), "next_offset": end,
                                             "eof": end == len(image)}}
    return {"mode": "answer", "result": {"released": True}}


# ---- tab video: one recording served from a generated blob ----

def video_blob(n):
    return bytes((7 * i + 3) % 256 for i in range(n))


def video_spec(msg, video):
    """The answer to a tool.video call on the scripted recording."""
    params = msg.get("params", {})
    action = params.get("action")
    rec = video["recording"]
    if action == "capabilities":
        return {"mode": "answer", "result": {"version": 1, "formats": ["mp4"]}}
    if action == "start":
        return {"mode": "answer", "result": {"browser": video["browser"], "recording": rec,
                                             "capability": video["capability"]}}
    if action == "list":
        grants = [{"recording": rec, "capability": video["capability"]}] + video.get("others", [])
        return {"mode": "answer", "result": {"browser": video["browser"], "recordings": grants}}
    granted = [video["capability"]] + [g["capability"] for g in video.get("others", [])]
    if params.get("capability") not in granted:
        return {"mode": "answer", "error": {"code": "permission_denied", "message": "unknown recording capability"}}
    if action == "stop" and rec["state"] != "failed":
        rec.update({"state": "ready", "byte_size": video["bytes"], "stop_reason": "user", "completeness": "complete",
                    "duration_ms": 2500})
    if action in ("status", "stop"):
        return {"mode": "answer", "result": {"recording": rec}}
    if action == "read":
        blob = video.setdefault("blob", video_blob(video["bytes"]))
        offset = params.get("offset", 0)
        piece = blob[offset:offset + video.get("chunk", 262144)]
        end = offset + len(piece)
        if video.get("bad_chunk_at") == offset:
            end += 1
        return {"mode": "answer", "result": {"recording_id": rec["recording_id"], "offset": offset,
                                             "byte_size": len(blob), "next_offset": end,
                                             "data_base64": base64.b64encode(piece).decode()}}
    if action == "exported":
        rec["exported"] = True
    return {"mode": "answer", "result": {"ok": True}}


# ---- background PDF downloads: the extension keeps the file and the daemon reads it ----

BACKGROUND_METHODS = ("tool.download_capabilities", "tool.download", "tool.download_read", "tool.download_release")
BACKGROUND_ID = "6f1c2a4e-93b7-4d1e-8a55-0c7d2e9b41a0"


def background_pdf_spec(msg, pdf):
    method = msg["method"]
    params = msg.get("params", {})
    data = base64.b64decode(pdf["base64"])
    if method == "tool.download_capabilities":
        return {"mode": "answer", "result": {"background_pdf": True, "max_byte_size": 33554432}}
    if method == "tool.download":
        return {"mode": "answer", "result": {"tab_id": 1, "suggested_filename": pdf["name"], "byte_size": len(data),
                                             "mime": "application/pdf", "download_id": BACKGROUND_ID}}
    if method == "tool.download_read":
        offset = params.get("offset", 0)
        piece = data[offset:offset + pdf.get("chunk", 65536)]
        end = offset + len(piece)
        return {"mode": "answer", "result": {"data_base64": base64.b64encode(piece).decode(), "next_offset": end,
                                             "eof": end == len(data)}}
    return {"mode": "answer", "result": {"released": True}}


def settle_cancelled(msg, held, cancellable):
    """A "cancel" from the daemon: the held call it names, when it ends on cancel, with its error."""
    rpc = msg.get("params", {}).get("rpc_id")
    if rpc in held and rpc in cancellable:
        return held.pop(rpc), {"mode": "answer", "error": cancellable.pop(rpc)}
    return None


# ---- network debugging: fixture results by action ----

def debug_spec(msg, fixtures):
    action = msg.get("params", {}).get("action")
    if action not in fixtures:
        return {"mode": "answer", "error": {"code": "unsupported", "message": "no fixture for " + str(action)}}
    return {"mode": "answer", "result": fixtures[action]}


RECORD_METHODS = ("tool.record_start", "tool.record_await", "tool.record_stop")


def record_trace(recording, stopped_by):
    trace = json.loads(json.dumps(recording["trace"]))
    if trace.get("version") == 3:
        trace["stopped_by"] = stopped_by
    return trace


def record_call(msg, recording):
    """The recorder's answer to one record call, and the held awaits it settles: (spec for this
    call or None to hold it, [(held message, spec), ...])."""
    method = msg["method"]
    emit({"kind": "record", "method": method, "params": msg.get("params", {})})
    if method == "tool.record_start":
        recording["active"] = True
        return {"mode": "answer", "result": {"tab_id": recording.get("tab_id", 7), "recording": True}}, []
    if method == "tool.record_await":
        recording.setdefault("awaits", []).append(msg)
        return None, []
    held = recording.pop("awaits", [])
    recording["active"] = False
    stopped = {"mode": "answer", "error": {"code": "not_found", "message": "the recording was stopped from the CLI"}}
    return {"mode": "answer", "result": {"trace": record_trace(recording, "cli_stop")}}, [(m, stopped) for m in held]


def record_finish(recording):
    """The user pressed finish in the browser: every held await gets the trace."""
    held = recording.pop("awaits", [])
    recording["active"] = False
    spec = {"mode": "answer", "result": {"trace": record_trace(recording, "user_finish")}}
    return [(m, spec) for m in held]


async def handshake(ws, instance_id, protocol, audit, started):
    """The extension's first call on a fresh link; False when the daemon refused it."""
    await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
        "client": "scripted-extension", "version": "1.2.3", "protocol_version": protocol,
        "instance_id": instance_id, "browser": {"name": "Chrome", "version": "120.0"},
        "label": "Test", "audit_enabled": audit}}))
    reply = json.loads(await ws.recv())
    # From the first connect to the handshake's reply: what a user waits for when the browser starts.
    emit({"kind": "handshake", "reply": reply, "connect_ms": int((time.monotonic() - started) * 1000)})
    return "error" not in reply


def stdin_lines():
    """One reader of stdin for a run of several links: (the queue of lines, "" at the end; a flag
    that is cleared at the end; the reading task's coroutine)."""
    lines = asyncio.Queue()
    stdin_open = [True]

    async def read_stdin():
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            await lines.put(line)
            if not line:
                stdin_open[0] = False
                return
    return lines, stdin_open, read_stdin


async def main():
    port = int(sys.argv[1])
    instance_id = sys.argv[2] if len(sys.argv) > 2 else "inst-1"
    protocol = sys.argv[3] if len(sys.argv) > 3 else "1.8"
    audit = len(sys.argv) > 4 and sys.argv[4] == "audit"
    # "reconnect": as a browser does, a link the daemon ends is opened again at once; the
    # commands from stdin go to whichever link is open.
    reconnect = len(sys.argv) > 5 and sys.argv[5] == "reconnect"
    started = time.monotonic()

    async def connect():
        # The daemon's pings and large results must not be cut by the client's own defaults.
        return await websockets.connect(f"ws://127.0.0.1:{port}/extension", origin=ORIGIN, ping_interval=None,
                                        max_size=None, compression=None)
    if not reconnect:
        ws = await connect()
        if await handshake(ws, instance_id, protocol, audit, started):
            await serve(ws)
        return
    lines, stdin_open, read_stdin = stdin_lines()

    stdin_task = asyncio.ensure_future(read_stdin())
    while stdin_open[0]:
        ws = await connect()
        if not await handshake(ws, instance_id, protocol, audit, started):
            break
        await serve(ws, lines.get)
    stdin_task.cancel()


async def serve(ws, next_command=None):
    """Answers the daemon's calls on an open link and runs the commands from stdin (or from
    `next_command`, which gives "" at the end) until either side ends."""
    modes = {}
    held = {}
    cancellable = {}
    capture = {}
    video = {}
    background = {}
    debug_fixtures = {}
    recording = {}
    next_window = [100]

    async def answer(msg, spec):
        if spec.get("delay_ms"):
            await asyncio.sleep(spec["delay_ms"] / 1000)
        if spec.get("mode") == "download":
            await ws.send(json.dumps({"id": msg["id"], "result": save_download(msg, spec)}))
        elif "result_bytes" in spec:
            head = '{"id":' + json.dumps(msg["id"]) + ',"result":{"value":"'
            tail = '"}}'
            try:
                await ws.send(head + "x" * (spec["result_bytes"] - len(head) - len(tail)) + tail)
            except websockets.ConnectionClosed:
                # The daemon may end the link before the message is all out: that is its answer.
                emit({"kind": "send_failed", "id": msg["id"]})
                return
        elif "error" in spec:
            await ws.send(json.dumps({"id": msg["id"], "error": spec["error"]}))
        else:
            await ws.send(json.dumps({"id": msg["id"], "result": spec.get("result", {})}))
        emit({"kind": "answered", "id": msg["id"], "method": msg.get("method")})

    async def reader():
        try:
            await read_link()
        except websockets.ConnectionClosed:
            pass  # the daemon went without a close frame: the link is over all the same

    async def read_link():
        async for text in ws:
            msg = json.loads(text)
            emit({"kind": "received", "frame": msg})
            method = msg.get("method")
            if method is None:
                continue
            spec = modes.get(method)
            if spec is not None and "sequence" in spec:
                steps = spec["sequence"]
                spec = dict(steps.pop(0) if len(steps) > 1 else steps[0])
                spec.setdefault("mode", "answer")
            if spec is None and capture and method in CAPTURE_METHODS:
                spec = capture_spec(msg, capture)
            if spec is None and video and method == "tool.video":
                spec = video_spec(msg, video)
            if spec is None and background and method in BACKGROUND_METHODS:
                spec = background_pdf_spec(msg, background)
            if spec is None and debug_fixtures and method == "tool.debug":
                spec = debug_spec(msg, debug_fixtures)
            if spec is None and recording and method in RECORD_METHODS:
                spec, settled = record_call(msg, recording)
                for held_msg, held_spec in settled:
                    asyncio.ensure_future(answer(held_msg, held_spec))
                if spec is None:
                    continue
            if spec is None:
                if method == "tool.session_start":
                    next_window[0] += 1
                    spec = {"mode": "answer", "result": {"agent_window_id": next_window[0]}}
                elif method == "cancel":
                    spec = {"mode": "answer", "result": {"cancelled": True}}
                else:
                    spec = {"mode": "answer", "result": {"ok": True}}
            if method == "cancel":
                settled = settle_cancelled(msg, held, cancellable)
                if settled:
                    asyncio.ensure_future(answer(*settled))
            if spec["mode"] == "silent":
                held[msg["id"]] = msg
                if "on_cancel" in spec:
                    cancellable[msg["id"]] = spec["on_cancel"]
                continue
            asyncio.ensure_future(answer(msg, spec))

    input_ended = [False]

    async def commands():
        loop = asyncio.get_running_loop()
        while True:
            if next_command:
                line = await next_command()
            else:
                line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                input_ended[0] = True
                break
            cmd = json.loads(line)
            if cmd["cmd"] == "mode":
                modes[cmd["method"]] = cmd
            elif cmd["cmd"] == "event":
                await ws.send(json.dumps({"event": cmd["event"], "payload": cmd.get("payload", {})}))
            elif cmd["cmd"] == "answer":
                msg = held.pop(cmd["id"], {"id": cmd["id"]})
                await answer(msg, cmd)
            elif cmd["cmd"] == "capture":
                capture.clear()
                capture.update(cmd)
            elif cmd["cmd"] == "video":
                video.clear()
                video.update(cmd)
            elif cmd["cmd"] == "background_pdf":
                background.clear()
                background.update(cmd)
            elif cmd["cmd"] == "debug":
                debug_fixtures.clear()
                debug_fixtures.update(cmd["fixtures"])
            elif cmd["cmd"] == "raw":
                # A heartbeat padded to exactly `bytes` bytes of text.
                head = '{"event":"system.heartbeat","payload":{"pad":"'
                tail = '"}}'
                await ws.send(head + "x" * (cmd["bytes"] - len(head) - len(tail)) + tail)
            elif cmd["cmd"] == "request":
                await ws.send(json.dumps({"id": cmd["id"], "method": cmd["method"], "params": cmd.get("params")}))
            elif cmd["cmd"] == "download":
                modes["tool.download"] = dict(cmd, mode="download")
            elif cmd["cmd"] == "record":
                recording.clear()
                recording.update(cmd)
            elif cmd["cmd"] == "record_finish":
                for held_msg, held_spec in record_finish(recording):
                    asyncio.ensure_future(answer(held_msg, held_spec))
            elif cmd["cmd"] == "close":
                await ws.close()
                break
            elif cmd["cmd"] == "quit":
                # Straight onto the socket, which is then closed: the process does not wait for
                # the daemon's answer. Corked, the frame leaves with the connection's end in one
                # segment, so the connection is gone before any answer comes, however fast.
                sock = ws.transport.get_extra_info("socket")
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                os.write(sock.fileno(), close_frame(cmd.get("code", 1001)))
                os.close(sock.fileno())
                emit({"kind": "quit"})
                os._exit(0)
            emit({"kind": "ack", "cmd": cmd["cmd"]})

    read_task = asyncio.ensure_future(reader())
    cmd_task = asyncio.ensure_future(commands())
    done, pending = await asyncio.wait([read_task, cmd_task], return_when=asyncio.FIRST_COMPLETED)
    if next_command:
        # The commands go on to the next link.
        for task in pending:
            task.cancel()
    if input_ended[0]:
        # The script ends with its input. The link goes as it would with the process, without a
        # closing handshake: left open, the client's end of it would wait out its 10 s close
        # timeout for the daemon to close first.
        ws.transport.abort()
    emit({"kind": "closed"})


# ---- native messaging: the browser's side of quillary-browser-host ----
#
#   scripted_extension.py native <host program> <extension origin> [instance id]
#
# Starts the host as the browser does (origin argument, frames on its standard streams), sends
# the extension's hello and answers the host's requests. "browser.connect" pairs with the daemon
# through its gateway (the pairing link's /extension/authorize, then the link's WebSocket with
# the device credential) and answers the device id; from then on the link is served as above and
# the stdin commands apply to it. Every frame from the host is written as {"kind": "native"}.

def native_frame(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    return len(body).to_bytes(4, "little") + body


async def native_read(stream):
    try:
        head = await stream.readexactly(4)
        return json.loads(await stream.readexactly(int.from_bytes(head, "little")))
    except (asyncio.IncompleteReadError, ConnectionError):
        return None


def gateway_pair(link, label, tls=None):
    """Pairs one device through the gateway named by a pairing link, over `tls` (a client context)
    for a wss:// link; gives (link URL, device id, device credential)."""
    import secrets
    import urllib.request
    url, _, pairing = link.partition("#")
    credential = secrets.token_urlsafe(32)[:43]
    authorize = "http" + url[len("ws"):] + "/authorize"
    request = urllib.request.Request(authorize, method="POST", headers={
        "authorization": "Bearer " + pairing, "content-type": "application/json"},
        data=json.dumps({"action": "pair", "next_token": credential, "label": label}).encode())
    with urllib.request.urlopen(request, timeout=30, context=tls) as answer:
        grant = json.loads(answer.read())
    return url, grant["device_id"], credential


async def gateway_link(url, credential, tls=None):
    """The paired device's link to the gateway, before its handshake."""
    secure = {"ssl": tls} if url.startswith("wss:") and tls is not None else {}
    return await websockets.connect(url, origin=ORIGIN, subprotocols=["tolva-auth." + credential], ping_interval=None,
                                    max_size=None, compression=None, open_timeout=30, **secure)


async def gateway_main():
    link = sys.argv[2]
    cafile = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    instance_id = sys.argv[4] if len(sys.argv) > 4 else "inst-1"
    tls = ssl.create_default_context(cafile=cafile) if cafile else None
    started = time.monotonic()
    url, device, credential = await asyncio.get_running_loop().run_in_executor(None, gateway_pair, link, "Test", tls)
    emit({"kind": "paired", "device_id": device})
    ws = await gateway_link(url, credential, tls)
    if await handshake(ws, instance_id, "1.8", False, started):
        await serve(ws)


async def native_connect(params, instance_id, links, next_command):
    """The extension's answer to browser.connect: a paired, handshaken link being served."""
    started = time.monotonic()
    loop = asyncio.get_running_loop()
    url, device, credential = await loop.run_in_executor(None, gateway_pair, params["pairingUrl"], "Test")
    ws = await gateway_link(url, credential)
    if not await handshake(ws, instance_id, "1.8", False, started):
        raise RuntimeError("the daemon refused the handshake")
    links.append(asyncio.ensure_future(serve(ws, next_command)))
    return {"deviceId": device}


async def native_main():
    host, origin = sys.argv[2], sys.argv[3]
    instance_id = sys.argv[4] if len(sys.argv) > 4 else "inst-1"
    proc = await asyncio.create_subprocess_exec(host, origin, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    proc.stdin.write(native_frame({"version": 1, "id": "hello-1", "method": "bridge.hello", "params": {
        "profileId": "Default", "browserName": "Chrome", "extensionVersion": "1.2.3"}}))
    await proc.stdin.drain()
    emit({"kind": "native", "frame": await native_read(proc.stdout)})
    # One reader of stdin for the whole run: the application may pair again (after a restart),
    # and each new link takes the commands from there on.
    lines, stdin_open, read_stdin = stdin_lines()

    links = []

    async def requests():
        while True:
            frame = await native_read(proc.stdout)
            if frame is None:
                return
            emit({"kind": "native", "frame": frame})
            answer = {"version": 1, "id": frame.get("id")}
            try:
                if frame.get("method") == "browser.connect":
                    answer["result"] = await native_connect(frame.get("params", {}), instance_id, links, lines.get)
                else:
                    answer["result"] = {}
            except Exception as e:  # noqa: BLE001 - the host hears of it as the browser would say it
                answer["error"] = {"code": "connect_failed", "message": str(e)}
            proc.stdin.write(native_frame(answer))
            await proc.stdin.drain()

    stdin_task = asyncio.ensure_future(read_stdin())
    host_task = asyncio.ensure_future(requests())
    served = 0
    while stdin_open[0] and not host_task.done():
        if served < len(links):
            await links[served]
            served += 1
        else:
            await asyncio.sleep(0.05)
    proc.stdin.close()
    try:
        await asyncio.wait_for(proc.wait(), 10)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
    host_task.cancel()
    stdin_task.cancel()
    emit({"kind": "native_closed", "status": proc.returncode})


MODES = {"native": native_main, "gateway": gateway_main}
asyncio.run(MODES[sys.argv[1]]() if len(sys.argv) > 1 and sys.argv[1] in MODES else main())

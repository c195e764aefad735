#!/usr/bin/python3
"""The real tolva binary in server mode, in a temporary home, with TLS from the test fixture:
pairing through `daemon pair` and /authorize, the authenticated extension WebSocket, the
byte-exact refusals read off raw sockets, revocation, replacement, capacity and key handling.

Usage: remote_gateway_test.py <path to tolva> [unittest arguments]"""

import asyncio
import base64
import collections
import contextlib
import ctypes
import ipaddress
import itertools
import json
import mmap
import os
import queue
import re
import resource
import secrets
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_peers import (ORIGIN, DeviceLink, daemon_sockets, held_connections, open_files, seed_devices,  # noqa: E402
                           socket_open, stop_process)
from ports import DEFAULT_PORT, free_port  # noqa: E402
from tls_fixture import make_certificates, make_rsa4096_leaf  # noqa: E402

TOLVA = sys.argv.pop(1)


def sanitizers_of(program):
    """The sanitizers `program` was built with, by the runtimes it loads."""
    loaded = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    runtimes = {"libasan": "AddressSanitizer", "libtsan": "ThreadSanitizer", "liblsan": "LeakSanitizer",
                "libubsan": "UBSan"}
    return [name for runtime, name in runtimes.items() if runtime + ".so" in loaded]


# A sanitizer's checks and allocator cost the daemon several times what an optimised build spends,
# in time and in memory: a bound only such a build can meet is not checked under one.
SANITIZERS = sanitizers_of(TOLVA)

# The address the tests' clients connect from. The daemon's and the desktop's default port, 52800,
# lies in the range the kernel hands out to the ends of outgoing connections: a client's end on
# 127.0.0.1 may take it, and while it lasts (a minute more in TIME-WAIT after its client closes
# first) no listener can bind 127.0.0.1:52800, which the tests that need that port do. An end on
# another loopback address blocks no such bind, so those tests run beside these; and the gateway
# counts a peer of any 127/8 address as the local user it is, as it counts one of 127.0.0.1.
CLIENT = "127.0.0.2"
# What Linux's <netinet/in.h> names IP_BIND_ADDRESS_NO_PORT.
_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def loopback_connection(port, host="127.0.0.1", timeout=10, source=CLIENT):
    """A TCP connection to `host`:`port` from `source` (from the address the kernel picks when None,
    as in a network of a test's own). Its port is chosen at the connect, among those no connection
    to the same place uses: one chosen at the bind would be the address's alone, and thousands of
    connections would use up the range."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if source is not None:
            sock.setsockopt(socket.IPPROTO_IP, _BIND_ADDRESS_NO_PORT, 1)
            sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((host, port))
    except BaseException:
        sock.close()
        raise
    return sock


async def websocket_over(url, port, host="127.0.0.1", source=CLIENT, **options):
    """`websockets.connect` to `url` over a connection of `loopback_connection` to `host`:`port`."""
    plain = loopback_connection(port, host, options.get("open_timeout", 10), source)
    if url.startswith("wss:"):
        options.setdefault("server_hostname", "localhost")
    try:
        return await websockets.connect(url, sock=plain, **options)
    except BaseException:
        plain.close()
        raise


class ClientOnDefaultAddress(AssertionError):
    """A test's connection to loopback from 127.0.0.1, where its end could take the default port."""


def _guard(connect):
    def guarded(sock, address):
        if sock.family == socket.AF_INET and sock.type == socket.SOCK_STREAM:
            try:
                loopback = ipaddress.ip_address(address[0]).is_loopback
            except ValueError:
                loopback = False
            if loopback and sock.getsockname()[0] in ("0.0.0.0", "127.0.0.1"):
                raise ClientOnDefaultAddress(
                    f"a connection to {address[0]}:{address[1]} from 127.0.0.1, whose end may take the default "
                    f"port 52800: connect from {CLIENT} (loopback_connection, websocket_over) or another "
                    "loopback address")
        return connect(sock, address)
    return guarded


# Every connection this process and its forks make goes through the check: one from 127.0.0.1
# fails its test at once, naming itself, instead of now and then keeping another test from the
# default port.
socket.socket.connect = _guard(socket.socket.connect)
socket.socket.connect_ex = _guard(socket.socket.connect_ex)

# What a waiting connection's first bytes are kept to: with TLS a whole hello and 4 KiB besides a
# record of the longest, without it a request of the longest head and body the gateway serves.
TLS_WAITER_KEEPS = 5 + 16384 + 2048 + 4096
PLAIN_WAITER_KEEPS = 16384 + 4096


def new_token():
    return secrets.token_urlsafe(32)[:43]


# Every daemon the run started: one still running at its end was left by a set-up or a test that
# did not stop what it started, and fails the run (see the end of this file).
DAEMONS = []
_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


class Daemon:
    def __init__(self, root, args, port, preexec=None, env=None):
        self.home = os.path.join(root, f"home-{port}")
        self.port = port
        self.env = dict(os.environ, TOLVA_HOME=self.home, TOLVA_AUTO_START="0", TOLVA_LOG="warn", **(env or {}))
        self.stderr = open(os.path.join(root, f"daemon-{port}.err"), "w+")

        def start():
            # A run killed (as at its time limit) ends its daemons too.
            _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
            if preexec:
                preexec()
        self.proc = subprocess.Popen([TOLVA, "daemon", "start", "--mode", "server", "--port", str(port), *args],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, preexec_fn=start)
        DAEMONS.append(self)

    def wait_ready(self, limit=15):
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with loopback_connection(self.port, timeout=0.2):
                    if os.path.exists(os.path.join(self.home, "daemon.json")):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def run(self, *args):
        return subprocess.run([TOLVA, *args], env=self.env, capture_output=True, text=True, timeout=30)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        stop_process(self.proc)
        self.stderr.close()


def read_all(sock, limit=5.0):
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError):
        pass
    return data


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body


def chunked(chunks, extension=b"", trailer=b""):
    """A chunked body of `chunks`, each behind `extension`, its last chunk followed by `trailer`
    (trailer fields, each ending in CRLF)."""
    framed = b"".join(b"%x" % len(c) + extension + b"\r\n" + c + b"\r\n" for c in chunks)
    return framed + b"0\r\n" + trailer + b"\r\n"


def pair_device(daemon, port):
    """Pairs a device through `daemon pair` and /authorize; returns its credential."""
    pairing = daemon.run("daemon", "pair").stdout.strip().split("#", 1)[1]
    token = new_token()
    with loopback_connection(port, timeout=5) as s:
        payload = json.dumps({"action": "pair", "next_token": token, "label": "Here"}).encode()
        s.sendall(b"POST /authorize HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + pairing.encode() +
                  b"\r\ncontent-type: application/json\r\ncontent-length: " + str(len(payload)).encode() +
                  b"\r\n\r\n" + payload)
        line, _, grant = split_response(read_all(s))
        assert line == "HTTP/1.1 200 OK", grant
    return token


async def open_extension(port, token, instance_id):
    """The paired device's extension WebSocket, past its handshake."""
    ws = await websocket_over(f"ws://127.0.0.1:{port}/", port, origin=ORIGIN, subprotocols=["tolva-auth." + token],
                              ping_interval=None, open_timeout=5, max_size=None)
    await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
        "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8", "instance_id": instance_id,
        "browser": {"name": "Chrome", "version": "120.0"}, "label": "Here", "audit_enabled": False}}))
    reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
    assert "result" in reply, reply
    return ws


async def daemon_call(daemon, request_id, method, params):
    """One request on a fresh connection to the daemon's socket, and its reply."""
    with open(os.path.join(daemon.home, "daemon.json")) as f:
        sock = json.load(f)["sock_path"]
    reader, writer = await asyncio.open_unix_connection(sock, limit=1 << 24)
    writer.write(json.dumps({"id": request_id, "method": method, "params": params}).encode() + b"\n")
    await writer.drain()
    line = await asyncio.wait_for(reader.readline(), 30)
    writer.close()
    return json.loads(line)


class Flood:
    """A process holding up to `held` connections to the port and replacing each one the server
    ends, about `per_second` new ones a second. The n-th goes out from `address(n)`, one of eight
    loopback addresses as any local process can use, to `target`, and `open_one` turns the plain
    socket into what the flood holds. With `dribble` (bytes, seconds) each held connection sends
    the next of those bytes every that many seconds. It runs as `uid`, or as this process's own
    user when that is None. It opens up to `burst` (all it holds, unless given) at once after a
    pause, as many as it could have opened meanwhile."""

    def __init__(self, port, open_one, address, held, per_second=16, uid=None, dribble=None, niceness=0,
                 target="127.0.0.1", burst=None):
        parent = os.getpid()
        self.held = held
        # How many connections it has opened, and how many of them the server answered with a TLS
        # handshake record (its hello, a handshake it made), shared with the forked process.
        self.counter = mmap.mmap(-1, 16)
        self.pid = os.fork()
        if self.pid:
            return
        try:
            os.nice(niceness)
            if uid is not None:
                os.setuid(uid)
            sockets = {}
            next_byte = {}  # fd: [index into the dribbled bytes, when it is due]
            poller = select.poll()
            bucket = held if burst is None else burst
            tokens, last, n = float(bucket), time.monotonic(), 0
            while os.getppid() == parent:
                now = time.monotonic()
                tokens, last = min(bucket, tokens + (now - last) * per_second), now
                while len(sockets) < held and tokens >= 1:
                    tokens -= 1
                    n += 1
                    plain = None
                    try:
                        plain = socket.create_connection((target, port), timeout=1, source_address=(address(n), 0))
                        # Ended with a reset, by this process or by its end: a flood's own ends
                        # would otherwise keep their ports, of the range the default port lies in,
                        # in TIME-WAIT for a minute after it.
                        plain.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s = open_one(plain)
                    except OSError:
                        if plain is not None:
                            plain.close()
                        break
                    s.setblocking(False)
                    struct.pack_into("Q", self.counter, 0, struct.unpack_from("Q", self.counter)[0] + 1)
                    sockets[s.fileno()] = s
                    if dribble:
                        next_byte[s.fileno()] = [0, time.monotonic() + dribble[1]]
                    poller.register(s, select.POLLIN | select.POLLRDHUP)
                for fd, _ in poller.poll(1000 / per_second):
                    # TLS records without data (session tickets) keep a connection; an answer or
                    # the end of the stream ends it.
                    try:
                        answer = sockets[fd].recv(1)
                        if answer == b"\x16" and not isinstance(sockets[fd], ssl.SSLSocket):
                            struct.pack_into("Q", self.counter, 8, struct.unpack_from("Q", self.counter, 8)[0] + 1)
                    except ssl.SSLWantReadError:
                        continue
                    except OSError:
                        pass
                    poller.unregister(fd)
                    sockets.pop(fd).close()
                    next_byte.pop(fd, None)
                now = time.monotonic()
                for fd, due in next_byte.items():
                    if due[1] <= now and due[0] < len(dribble[0]):
                        try:
                            sockets[fd].send(dribble[0][due[0]:due[0] + 1])
                        except OSError:
                            pass
                        due[0] += 1
                        due[1] += dribble[1]
        finally:
            os._exit(0)

    def alive(self):
        return os.waitpid(self.pid, os.WNOHANG) == (0, 0)

    def opened(self):
        return struct.unpack_from("Q", self.counter)[0]

    def handshakes(self):
        """How many of its plain connections the server answered with a TLS handshake record."""
        return struct.unpack_from("Q", self.counter, 8)[0]

    def stop(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def send_over_tls(ctx, plain, data):
    """`plain` in TLS, past its handshake, with `data` sent; closed when either fails."""
    s = ctx.wrap_socket(plain, server_hostname="localhost", do_handshake_on_connect=False)
    try:
        s.do_handshake()
        s.sendall(data)
    except OSError:
        s.close()
        raise
    return s


class IdleFlood(Flood):
    """`held` connections that never send a byte, by another user (nobody) unless `uid` says
    otherwise."""

    def __init__(self, port, uid=65534, per_second=16, held=64):
        super().__init__(port, lambda plain: plain, lambda n: f"127.0.0.{2 + n % 8}", held=held, per_second=per_second,
                         uid=uid)


class DelayingProxy:
    """A device far from the gateway: a loopback relay that holds every chunk `delay` seconds in
    each direction. It connects to the gateway with the device's first bytes, which over a real
    network arrive right behind the TCP handshake."""

    def __init__(self, port, delay):
        self.target, self.delay = port, delay
        # A port below the range outgoing connections are given, as the daemons'.
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                device, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(device,), daemon=True).start()

    def relay(self, device):
        try:
            first = device.recv(65536)
        except OSError:
            first = b""
        if not first:
            device.close()
            return
        time.sleep(self.delay)
        with device, loopback_connection(self.target, timeout=None) as gateway:
            gateway.sendall(first)
            upstream = threading.Thread(target=self.pipe, args=(device, gateway), daemon=True)
            upstream.start()
            self.pipe(gateway, device)
            upstream.join()

    def pipe(self, source, sink):
        """Relays until the source ends; each chunk leaves `delay` seconds after it came."""
        held = queue.Queue()

        def send_later():
            while True:
                due, chunk = held.get()
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if chunk is None:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    sink.sendall(chunk)
                except OSError:
                    return
        sender = threading.Thread(target=send_later, daemon=True)
        sender.start()
        while True:
            try:
                chunk = source.recv(65536)
            except OSError:
                chunk = b""
            held.put((time.monotonic() + self.delay, chunk or None))
            if not chunk:
                break
        sender.join()

    def close(self):
        self.listener.close()


class StalledBodyFlood(Flood):
    """`held` connections of one caller (`uid`, or this process's user when None) that completed
    TLS and sent an authorization request head whose body stalls: it never comes, or, with
    `begun`, only its first byte comes, in the head's own record. From 127.0.0.2 to 127.0.0.9,
    leaving the device its own address."""

    def __init__(self, port, cafile, uid=None, held=16, per_second=16, begun=False):
        ctx = ssl.create_default_context(cafile=cafile)
        head = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " + b"a" * 43 +
                b"\r\ncontent-type: application/json\r\ncontent-length: 64\r\n\r\n" + (b"{" if begun else b""))

        def open_one(plain):
            return send_over_tls(ctx, plain, head)
        super().__init__(port, open_one, lambda n: f"127.0.0.{2 + n % 8}", held=held, per_second=per_second, uid=uid)


class BurstFlood(Flood):
    """`held` connections of one caller (`uid`), each sending at once the first 16,000 bytes of a
    16 KiB TLS record (a ClientHello that never ends) and then nothing, up to `per_second` new
    ones a second. What the kernel counts as received is eight times a device's whole handshake."""

    RECORD = b"\x16\x03\x01\x40\x00" + b"\x01\x00\x3f\xfc\x03\x03"
    BURST = RECORD + b"\x00" * (16000 - len(RECORD))

    def __init__(self, port, uid, held=12, per_second=100):
        def open_one(plain):
            plain.sendall(self.BURST)
            return plain
        super().__init__(port, open_one, lambda n: f"127.0.0.{2 + n % 8}", held=held, per_second=per_second, uid=uid)


class SlowFlood(Flood):
    """8 connections of one caller (`uid`, or this process's user when None), each sending one
    byte when it connects and another every 4 seconds: of a TLS handshake, or, with `tls` (a client
    context), of a request head once its handshake is done."""

    HANDSHAKE = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
    HEAD = b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\n"

    def __init__(self, port, uid, tls=None, per_second=16):
        data = self.HANDSHAKE if tls is None else self.HEAD

        def open_one(plain):
            if tls is not None:
                return send_over_tls(tls, plain, data[:1])
            plain.sendall(data[:1])
            return plain
        super().__init__(port, open_one, lambda n: f"127.0.0.{2 + n % 8}", held=8, per_second=per_second, uid=uid,
                         dribble=(data[1:], 4.0))


def gateway_connections(daemon):
    """How many TCP connections on the gateway's port the daemon has accepted and still holds."""
    return held_connections(daemon.proc.pid, daemon.port)


class ConnectGuard(unittest.TestCase):
    """The module's check on its own connections (`_guard`): one to loopback from 127.0.0.1, as the
    kernel picks for an unbound socket or as bound, fails by name before it is made; one from
    another loopback address is made."""

    def test_a_connection_from_the_default_address_fails_by_name_and_others_are_made(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            target = listener.getsockname()

            def connect(sock):
                sock.connect(target)

            def connect_ex(sock):
                sock.connect_ex(target)
            for source in (None, "127.0.0.1"):
                for how in (connect, connect_ex):
                    with self.subTest(source=source, how=how.__name__), socket.socket() as sock:
                        if source:
                            sock.bind((source, 0))
                        with self.assertRaisesRegex(ClientOnDefaultAddress, f"to 127.0.0.1:{target[1]} from 127.0.0.1"):
                            how(sock)
                        self.assertEqual(select.select([listener], [], [], 0)[0], [], "the connection was made")
            with self.subTest("socket.create_connection"):
                with self.assertRaises(ClientOnDefaultAddress):
                    socket.create_connection(target, timeout=5).close()
                self.assertEqual(select.select([listener], [], [], 0)[0], [], "the connection was made")
            with self.subTest(source=CLIENT), loopback_connection(target[1], timeout=5) as sock:
                accepted, peer = listener.accept()
                accepted.close()
                self.assertEqual((peer, sock.getsockname()[0]), (sock.getsockname(), CLIENT))


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Cleanups, not tearDownClass: they run when the set-up fails too.
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvg-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.port = free_port()
        cls.url = f"wss://localhost:{cls.port}/extension"
        cls.daemon = Daemon(cls.tmp.name, ["--public-url", cls.url, "--tls-cert", cls.certs["rsa.chain.pem"],
                                           "--tls-key", cls.certs["rsa.pkcs8.key"], "--max-connections", "1"], cls.port)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_ready():
            raise RuntimeError("daemon did not start: " + cls.daemon.errors())

    def tearDown(self):
        self.daemon.run("daemon", "revoke", "--all")
        # The links of revoked devices end, and give their slot back, before the next case takes
        # the one there is.
        self.wait_for_no_links()

    # ---- helpers ----

    def context(self):
        ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def raw(self, request, host="localhost", port=None):
        with loopback_connection(port or self.port, timeout=5) as plain:
            with self.context().wrap_socket(plain, server_hostname=host) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
                tls.sendall(request)
                return read_all(tls)

    def authorize(self, credential, body, extra=b"", port=None):
        payload = json.dumps(body).encode() if not isinstance(body, bytes) else body
        request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                   credential.encode() + b"\r\ncontent-type: application/json\r\n" + extra +
                   b"content-length: " + str(len(payload)).encode() + b"\r\n\r\n" + payload)
        return split_response(self.raw(request, port=port))

    def pair_device(self, label="Laptop", port=None):
        out = self.daemon.run("daemon", "pair")
        self.assertEqual(out.returncode, 0, out.stderr)
        link = out.stdout
        self.assertTrue(link.startswith(self.url + "#") and link.endswith("\n"), link)
        pairing = link.strip().split("#", 1)[1]
        self.assertEqual(len(pairing), 43)
        token = new_token()
        status, headers, body = self.authorize(pairing, {"action": "pair", "next_token": token, "label": label},
                                               port=port)
        self.assertEqual(status, "HTTP/1.1 200 OK", body)
        grant = json.loads(body)
        self.assertEqual(list(grant), ["device_id", "expires_at", "renew_after", "service_name"])
        return grant["device_id"], token

    async def connect(self, token, instance="inst-r", port=None):
        url = self.url if port is None else f"wss://localhost:{port}/extension"
        ws = await websocket_over(url, port or self.port, ssl=self.context(), origin=ORIGIN,
                                  subprotocols=["tolva-auth." + token], ping_interval=None, open_timeout=5)
        await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
            "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
            "instance_id": instance, "browser": {"name": "Chrome", "version": "120.0"},
            "label": "Remote", "audit_enabled": True}}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
        return ws, reply

    async def wait_closed(self, ws, limit):
        """How long the link took to end, and how it ended (the ConnectionClosed)."""
        start = time.monotonic()
        try:
            while True:
                await asyncio.wait_for(ws.recv(), limit)
        except (websockets.ConnectionClosed, asyncio.TimeoutError) as e:
            self.assertIsInstance(e, websockets.ConnectionClosed, "link still open")
            return time.monotonic() - start, e

    def wait_for_flood(self, flood):
        """Until `flood` is up: it has opened as many connections as it holds, and the daemon holds
        some of them."""
        deadline = time.monotonic() + 60
        while flood.opened() < flood.held or not gateway_connections(self.daemon):
            self.assertLess(time.monotonic(), deadline, "the flood never got going")
            time.sleep(0.05)
        self.assertTrue(flood.alive())

    def wait_for_no_links(self):
        """Until the daemon holds no connection of the gateway: every link closed has given its
        slot back."""
        deadline = time.monotonic() + 30
        while gateway_connections(self.daemon):
            self.assertLess(time.monotonic(), deadline, "links stayed open")
            time.sleep(0.02)

    def assert_device_gets_in_past(self, flood, label):
        """With `flood` up, a newly paired device connects ten times in ten."""
        try:
            self.wait_for_flood(flood)
            _, token = self.pair_device(label)

            async def body():
                for attempt in range(10):
                    ws, reply = await self.connect(token, f"inst-{attempt}")
                    self.assertIn("result", reply, attempt)
                    await ws.close()
            asyncio.run(body())
        finally:
            flood.stop()

    # ---- cases ----

    def test_upgrade_reply_carries_only_the_handshake_headers(self):
        _, token = self.pair_device("Raw")
        request = (b"GET /extension HTTP/1.1\r\nhost: localhost\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                   b"sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"origin: " + ORIGIN.encode() + b"\r\nsec-websocket-protocol: tolva-auth." + token.encode() +
                   b"\r\n\r\n")
        with loopback_connection(self.port, timeout=5) as plain:
            with self.context().wrap_socket(plain, server_hostname="localhost") as tls:
                tls.sendall(request)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    head += chunk
        lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 101 Switching Protocols", lines)
        self.assertEqual([line.split(": ", 1)[0] for line in lines[1:]],
                         ["connection", "upgrade", "sec-websocket-accept", "sec-websocket-protocol", "date"], lines)
        self.assertIn("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", lines)
        self.assertIn("sec-websocket-protocol: tolva-auth." + token, lines)

    def test_pair_connect_renew_and_list(self):
        device, token = self.pair_device("Laptop\x07 of Ada")

        async def body():
            ws, reply = await self.connect(token)
            self.assertEqual(reply["id"], "hs-1")
            self.assertEqual(reply["result"]["audit_version"], 1)
            self.assertIn(reply["result"]["audit_ready"], (True, False))
            self.assertEqual(ws.subprotocol, "tolva-auth." + token)
            await ws.close()
        asyncio.run(body())
        devices = json.loads(self.daemon.run("daemon", "devices").stdout)
        self.assertEqual([d["device_id"] for d in devices], [device])
        self.assertEqual(list(devices[0]), ["device_id", "browser_id", "label", "expires_at"])
        self.assertEqual(devices[0]["label"], "Laptop of Ada")
        # Renewal rotates the credential; a repeat with the old one and the same next token is
        # answered again, the old credential no longer opens a link.
        newer = new_token()
        status, _, body = self.authorize(token, {"action": "renew", "next_token": newer})
        self.assertEqual(status, "HTTP/1.1 200 OK", body)
        self.assertEqual(json.loads(body)["device_id"], device)
        status, _, _ = self.authorize(token, {"action": "renew", "next_token": newer})
        self.assertEqual(status, "HTTP/1.1 200 OK")
        status, _, _ = self.authorize(token, {"action": "renew", "next_token": new_token()})
        self.assertEqual(status, "HTTP/1.1 401 Unauthorized")

        async def old_credential():
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await self.connect(token)
            self.assertEqual(refused.exception.status_code, 401)
        asyncio.run(old_credential())

    def test_clients_as_they_come_pair_and_relay(self):
        """Whatever key exchange a real client offers first, it pairs, and a Python client then opens
        its link and has its handshake answered over the same TLS: a Python whose OpenSSL
        configuration puts P-384 first is asked to retry with a share the gateway takes (a round
        trip more)."""
        def python(change=None):
            ctx = self.context()
            if change:
                change(ctx)
            return ctx

        def tls12(ctx):
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2

        contexts = (("Python, this system's groups (a P-384 share first)", python()),
                    ("Python, P-256 alone", python(lambda c: c.set_ecdh_curve("prime256v1"))),
                    ("Python, TLS 1.2", python(tls12)))
        for case, ctx in contexts:
            with self.subTest(case):
                out = self.daemon.run("daemon", "pair")
                pairing = out.stdout.strip().split("#", 1)[1]
                token = new_token()
                body = json.dumps({"action": "pair", "next_token": token}).encode()
                request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                           pairing.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
                           str(len(body)).encode() + b"\r\n\r\n" + body)
                with loopback_connection(self.port, timeout=5) as plain:
                    with ctx.wrap_socket(plain, server_hostname="localhost") as tls:
                        tls.sendall(request)
                        status, _, answer = split_response(read_all(tls))
                self.assertEqual(status, "HTTP/1.1 200 OK", answer)

                async def link():
                    ws = await websocket_over(self.url, self.port, ssl=ctx, origin=ORIGIN,
                                              subprotocols=["tolva-auth." + token], ping_interval=None, open_timeout=5)
                    await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
                        "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
                        "instance_id": "inst-c", "browser": {"name": "Chrome", "version": "120.0"}, "label": ""}}))
                    reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
                    await ws.close()
                    return reply
                self.assertIn("result", asyncio.run(link()))
                self.daemon.run("daemon", "revoke", "--all")
                self.wait_for_no_links()
        # openssl s_client, over a Unix socket relayed to the gateway from the tests' own address.
        for case, options in (("s_client, TLS 1.3, X25519 alone", ("-tls1_3", "-groups", "X25519")),
                              ("s_client, TLS 1.3, its own groups", ("-tls1_3",)),
                              ("s_client, TLS 1.2", ("-tls1_2",))):
            with self.subTest(case):
                out = self.daemon.run("daemon", "pair")
                pairing = out.stdout.strip().split("#", 1)[1]
                body = json.dumps({"action": "pair", "next_token": new_token()}).encode()
                request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                           pairing.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
                           str(len(body)).encode() + b"\r\n\r\n" + body)
                self.assertIn(b"HTTP/1.1 200 OK", s_client_exchange(self.port, self.certs["ca.pem"], request, *options))

    def test_a_second_hello_longer_than_a_first_may_be_ends_at_its_first_record(self):
        # Asked to retry (a P-384 share alone), the client's second hello announces 40,000 bytes in
        # its first record: the gateway ends the connection there, long before the handshake's 5 s,
        # and never waits for or reads the rest.
        first = record_client_hello("-tls1_3", "-groups", "P-384:X25519")
        with loopback_connection(self.port, timeout=10) as s:
            s.sendall(first)
            s.settimeout(10)
            answer = b""
            while len(answer) < 5 or len(answer) < 5 + int.from_bytes(answer[3:5], "big"):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the gateway closed before it asked for a retry")
                answer += chunk
            self.assertEqual(answer[0], 0x16)
            message = 40000
            body = b"\x01" + message.to_bytes(3, "big") + b"\x00" * 16000
            start = time.monotonic()
            s.sendall(b"\x16\x03\x03" + len(body).to_bytes(2, "big") + body)
            s.settimeout(4)
            ended = False
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        ended = True
                        break
            except ConnectionResetError:
                ended = True
            except socket.timeout:
                pass
            self.assertTrue(ended, "the connection was still open 4 s after the second hello's first record")
            print(f"a second hello of 40,000 bytes ended at its first record in "
                  f"{(time.monotonic() - start) * 1000:.0f} ms", file=sys.stderr)
        # Logged as a hello refused for its length (within the minute, the class's only such line).
        deadline = time.monotonic() + 10
        while "list=hello length" not in self.daemon.errors() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("a remote TLS hello holds more than any client sends; refusing its connection caller=local user "
                      f"{os.getuid()} list=hello length count=", re.sub(r"\x1b\[[0-9;]*m", "", self.daemon.errors()))

    def test_refusals_are_byte_exact(self):
        def check(request, status, body, retry=None):
            line, headers, got = split_response(self.raw(request))
            self.assertEqual(line, status)
            names = [h[0] for h in headers]
            want = ["content-type", "cache-control", "connection"] + (["retry-after"] if retry else []) + \
                ["content-length", "date"]
            self.assertEqual(names, want, headers)
            values = dict(headers)
            self.assertEqual(values["content-type"], "application/json")
            self.assertEqual(values["cache-control"], "no-store")
            self.assertEqual(values["connection"], "close")
            if retry:
                self.assertEqual(values["retry-after"], retry)
            self.assertEqual(values["content-length"], str(len(body)))
            self.assertTrue(values["date"].endswith(" GMT"))
            self.assertEqual(got, body)

        nf = b'{"error":"not_found"}'
        denied = b'{"error":"invalid_authorization"}'
        check(b"GET /other HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found", nf)
        check(b"GET /extension/authorize HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 404 Not Found", nf)
        check(b"POST /extension/authorize/ HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", nf)
        check(b"POST /EXTENSION/authorize HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", nf)
        check(b"POST /extension/authorize?x=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n",
              "HTTP/1.1 401 Unauthorized", denied)
        check(b"GET /other? HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized", denied)
        good = "a" * 32
        for header in (b"authorization: bearer " + good.encode(), b"authorization: Bearer " + b"a" * 31,
                       b"authorization: Bearer " + b"a" * 257,
                       b"authorization: Bearer " + good.encode() + b"\r\nauthorization: Bearer " + good.encode()):
            check(b"POST /extension/authorize HTTP/1.1\r\nhost: x\r\n" + header + b"\r\ncontent-length: 2\r\n\r\n{}",
                  "HTTP/1.1 401 Unauthorized", denied)
        invalid = b'{"error":"invalid_request"}'
        for body in (b'{"action":"pair","next_token":"x","label":null}', b'{"action":"pair"}',
                     b'{"action":"pair","next_token":"x","extra":1}', b" " * 4097):
            check(b"POST /extension/authorize HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + good.encode() +
                  b"\r\ncontent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body,
                  "HTTP/1.1 400 Bad Request", invalid)
        # A well-formed request whose credential matches nothing.
        unknown = b'{"action":"pair","next_token":"' + b"b" * 43 + b'"}'
        check(b"POST /extension/authorize HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + good.encode() +
              b"\r\ncontent-length: " + str(len(unknown)).encode() + b"\r\n\r\n" + unknown,
              "HTTP/1.1 401 Unauthorized", denied)
        upgrade = (b"GET /extension HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                   b"sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        check(upgrade + b"sec-websocket-protocol: tolva-auth." + good.encode() + b"\r\n\r\n",
              "HTTP/1.1 401 Unauthorized", denied)
        check(upgrade + b"origin: https://example.org\r\nsec-websocket-protocol: tolva-auth." + good.encode() +
              b"\r\n\r\n", "HTTP/1.1 401 Unauthorized", denied)
        check(upgrade + b"origin: " + ORIGIN.encode() + b"\r\nsec-websocket-protocol: other\r\n\r\n",
              "HTTP/1.1 401 Unauthorized", denied)
        # An authenticated request that is not a valid WebSocket handshake.
        device, token = self.pair_device()
        check(b"GET /extension HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
              b"sec-websocket-version: 13\r\norigin: " + ORIGIN.encode() + b"\r\nsec-websocket-protocol: tolva-auth." +
              token.encode() + b"\r\n\r\n", "HTTP/1.1 400 Bad Request", b'{"error":"invalid_upgrade"}')

    def test_a_chunked_body_counts_its_framing_toward_its_limit_and_pairs_within_it(self):
        """A pairing body chunked in a few chunks pairs; one whose chunk-size lines, extensions and
        data go past 4,096 bytes together is refused at once, however little data it carries."""
        def post(credential, body):
            request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                       credential.encode() + b"\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n" +
                       body)
            start = time.monotonic()
            line, _, got = split_response(self.raw(request))
            return line, got, time.monotonic() - start

        invalid = ("HTTP/1.1 400 Bad Request", b'{"error":"invalid_request"}')
        good = "a" * 32
        # A request the store would refuse (its credential is no pairing's), were its body read.
        request = json.dumps({"action": "pair", "next_token": "b" * 43}).encode()
        padded = request + b" " * (4096 - len(request))
        rows = (
            ("its data behind a 5,000-byte extension", chunked([request], b";" + b"e" * 5000)),
            ("its data behind a chunk-size line of 5,000 zeros",
             b"0" * (5000 - len(b"%x" % len(request))) + b"%x\r\n" % len(request) + request + b"\r\n0\r\n\r\n"),
            ("4,096 bytes of data in one chunk, its framing beyond them", chunked([padded])),
            ("4,096 one-byte chunks", chunked([padded[i:i + 1] for i in range(len(padded))])),
        )
        for what, body in rows:
            with self.subTest(what):
                line, got, took = post(good, body)
                print(f"chunked body, {what}: answered in {took * 1000:.0f} ms", file=sys.stderr)
                self.assertEqual((line, got), invalid)
                # Refused as soon as the limit is in, not at the body's 5 s.
                self.assertLess(took, 4.5)
        out = self.daemon.run("daemon", "pair")
        self.assertEqual(out.returncode, 0, out.stderr)
        pairing = out.stdout.strip().split("#", 1)[1]
        payload = json.dumps({"action": "pair", "next_token": new_token(), "label": "Chunked"}).encode()
        line, got, _ = post(pairing, chunked([payload[:10], payload[10:40], payload[40:]], b";x=1"))
        self.assertEqual(line, "HTTP/1.1 200 OK", got)
        self.assertEqual(list(json.loads(got)), ["device_id", "expires_at", "renew_after", "service_name"])

    def test_a_body_of_4096_bytes_in_all_is_read_and_one_of_4097_is_refused(self):
        """An authorization body of 4,096 bytes, its framing counted, is read whole and parsed: its
        credential, no pairing's, is refused then. One byte more, however it is framed, is refused
        400 as soon as its first 4,096 bytes are in. Each body comes in a TLS record of its own,
        after its head's, and the gateway takes from a record no more than the body may still
        take: the last byte of a longer one is still to read when the limit is reached."""
        denied = ("HTTP/1.1 401 Unauthorized", b'{"error":"invalid_authorization"}')
        invalid = ("HTTP/1.1 400 Bad Request", b'{"error":"invalid_request"}')
        request = json.dumps({"action": "pair", "next_token": "b" * 43}).encode()
        tenths = [request[i:i + 10] for i in range(0, len(request), 10)]
        # How each body is framed around `n` bytes of filler, and whether it is chunked.
        rows = (
            ("declared by its length, its data padded", False, lambda n: request + b" " * n),
            ("in one chunk, its data padded", True, lambda n: chunked([request + b" " * n])),
            ("in one chunk behind a chunk extension", True, lambda n: chunked([request], b";" + b"e" * n)),
            ("in chunks of 10 bytes behind extensions, then a trailer", True,
             lambda n: chunked(tenths, b";x=1", b"x-pad: " + b"v" * n + b"\r\n")),
        )

        def fitted(frame, total):
            for n in range(total):
                if len(frame(n)) == total:
                    return frame(n)
            raise AssertionError(f"no filler frames the request in {total} bytes")

        def post(is_chunked, body):
            framing = b"transfer-encoding: chunked" if is_chunked else b"content-length: %d" % len(body)
            head = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " + b"a" * 32 +
                    b"\r\ncontent-type: application/json\r\n" + framing + b"\r\n\r\n")
            with loopback_connection(self.port, timeout=10) as plain:
                with self.context().wrap_socket(plain, server_hostname="localhost") as tls:
                    tls.sendall(head)
                    tls.sendall(body)
                    start = time.monotonic()
                    line, _, got = split_response(read_all(tls, 10))
                    return (line, got), time.monotonic() - start

        for what, is_chunked, frame in rows:
            for total, answer in ((4096, denied), (4097, invalid)):
                with self.subTest(what, bytes=total):
                    body = fitted(frame, total)
                    got, took = post(is_chunked, body)
                    print(f"a body of {total} bytes {what}: answered in {took * 1000:.0f} ms", file=sys.stderr)
                    self.assertEqual(got, answer)
                    # Answered once the body or the limit is in, not at the body's 5 s.
                    self.assertLess(took, 4.5)

    def test_a_stalled_body_gets_invalid_request_after_five_seconds(self):
        with loopback_connection(self.port, timeout=10) as plain:
            with self.context().wrap_socket(plain, server_hostname="localhost") as tls:
                tls.sendall(b"POST /extension/authorize HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + b"a" * 32 +
                            b"\r\ncontent-length: 40\r\n\r\n{\"action\"")
                start = time.monotonic()
                line, _, body = split_response(read_all(tls, 10))
                waited = time.monotonic() - start
                print(f"a stalled body answered after {waited:.2f} s", file=sys.stderr)
                self.assertGreater(waited, 4.5)
                self.assertEqual((line, body), ("HTTP/1.1 400 Bad Request", b'{"error":"invalid_request"}'))

    def test_tls_client_checks_refuse_wrong_name_and_untrusted_ca(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.raw(b"GET / HTTP/1.1\r\n\r\n", host="wrong.example")
        with loopback_connection(self.port, timeout=5) as plain:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ssl.create_default_context().wrap_socket(plain, server_hostname="localhost")
        # The IP form is checked against the certificate's IP entry.
        with loopback_connection(self.port, timeout=5) as plain:
            with self.context().wrap_socket(plain, server_hostname="127.0.0.1") as tls:
                self.assertIsNotNone(tls.getpeercert())

    def test_revoke_closes_the_link_within_two_seconds(self):
        device, token = self.pair_device()

        async def body():
            ws, reply = await self.connect(token)
            self.assertIn("result", reply)
            out = self.daemon.run("daemon", "revoke", device)
            self.assertEqual(out.stdout, "Authorization revoked\n")
            elapsed, closed = await self.wait_closed(ws, 3)
            print(f"a revoke ended the link in {elapsed * 1000:.0f} ms", file=sys.stderr)
            self.assertLess(elapsed, 2.0)
            # A close frame without a status: the client reads it as "no status received".
            self.assertIsNotNone(closed.rcvd, "the link was dropped without a close frame")
            self.assertEqual((closed.rcvd.code, closed.rcvd.reason), (1005, ""))
        asyncio.run(body())
        out = self.daemon.run("daemon", "revoke", device)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("device grant not found", out.stderr)

    def test_a_check_of_the_grant_that_fails_in_the_daemon_ends_no_link_and_is_made_again(self):
        """A store the daemon runs out of memory reading throws in the middle of a link's check:
        that is the daemon's failure, not the grant's. The link stays, with a warning, the daemon
        runs on, and the grant is checked again every second: once the store can be read, a
        revocation ends the link as ever."""
        if SANITIZERS:
            self.skipTest(f"built with {' and '.join(SANITIZERS)}: a sanitizer's runtime ends a process that runs "
                          "out of memory instead of letting it throw")
        device, token = self.pair_device("Out of memory")
        store = os.path.join(self.daemon.home, "remote-authorization.json")
        pid = self.daemon.proc.pid

        def replace(path, write):
            tmp = path + ".test"
            with open(tmp, "wb") as f:
                write(f)
            os.chmod(tmp, 0o600)
            os.replace(tmp, path)

        def read_bytes():
            with open(f"/proc/{pid}/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])

        async def body():
            ws, reply = await self.connect(token, "inst-oom")
            self.assertIn("result", reply)
            with open(store, "rb") as f:
                original = f.read()
            before = len(self.daemon.errors())
            with open(f"/proc/{pid}/status") as f:
                mapped = int(next(line for line in f if line.startswith("VmSize:")).split()[1]) * 1024
            limits = resource.prlimit(pid, resource.RLIMIT_AS)
            read_before = read_bytes()
            try:
                # 256 MiB more than the daemon maps now, and a store of 1 GiB (a hole, on disk): its
                # read runs out of memory, every time, a third of the way in at the latest.
                resource.prlimit(pid, resource.RLIMIT_AS, (mapped + (256 << 20), limits[1]))
                replace(store, lambda f: f.truncate(1 << 30))
                deadline = time.monotonic() + 30
                while "could not read the authorization store" not in self.daemon.errors()[before:]:
                    self.assertIsNone(self.daemon.proc.poll(), "the daemon ended: " + self.daemon.errors()[-2000:])
                    self.assertFalse(ws.closed, "the link ended")
                    self.assertLess(time.monotonic(), deadline, "no check of the grant failed")
                    await asyncio.sleep(0.05)
                # Two more checks, each reading as far as the first did.
                first = read_bytes() - read_before
                print(f"the first failed check read {first / 2**20:.1f} MiB", file=sys.stderr)
                self.assertGreater(first, 16 << 20)
                while read_bytes() < read_before + 3 * first * 9 // 10:
                    self.assertIsNone(self.daemon.proc.poll(), "the daemon ended: " + self.daemon.errors()[-2000:])
                    self.assertFalse(ws.closed, "the link ended")
                    self.assertLess(time.monotonic(), deadline, "the grant was not checked again")
                    await asyncio.sleep(0.05)
                self.assertIsNone(self.daemon.proc.poll())
                await asyncio.wait_for(await ws.ping(), 5)
            finally:
                replace(store, lambda f: f.write(original))
                # A check under way reads the file it opened to its end, which it can once the
                # limit is gone, and finds no grant in it: the limit goes once none has it open.
                deadline = time.monotonic() + 30
                while self.daemon.proc.poll() is None and any(
                        link.endswith("remote-authorization.json (deleted)") for link in open_files(pid)):
                    self.assertLess(time.monotonic(), deadline, "a check kept the large store open")
                    await asyncio.sleep(0.01)
                if self.daemon.proc.poll() is None:
                    resource.prlimit(pid, resource.RLIMIT_AS, limits)
            warnings = self.daemon.errors()[before:]
            self.assertIn("their links stay until it can be read", warnings)
            self.assertIn("std::bad_alloc", warnings)
            out = self.daemon.run("daemon", "revoke", device)
            self.assertEqual(out.stdout, "Authorization revoked\n")
            elapsed, _ = await self.wait_closed(ws, 3)
            print(f"a revoke after the failed checks ended the link in {elapsed * 1000:.0f} ms", file=sys.stderr)
            self.assertLess(elapsed, 2.0)
        asyncio.run(body())

    def test_a_device_that_drops_its_link_ends_it_without_a_warning(self):
        """A remote browser that quits or dies ends its link as one that closes it: the TCP
        end may come without TLS's closing alert, after a close frame or without one."""
        _, token = self.pair_device("Dropping")

        def online():
            out = subprocess.run([TOLVA, "browsers", "--json"], capture_output=True, text=True, timeout=30,
                                 env=dict(self.daemon.env, TOLVA_BROWSER_WAIT_MS="0"))
            self.assertEqual(out.returncode, 0, out.stderr)
            # The gateway's one slot: the device is the only browser there can be.
            return len(json.loads(out.stdout)) > 0

        async def body(close_frame):
            ws, reply = await self.connect(token, "inst-drop")
            self.assertIn("result", reply)
            self.assertTrue(online())
            if close_frame:
                # A close frame 1001 ("going away"), as a browser sends on its way out, without
                # waiting for the answer.
                mask = secrets.token_bytes(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate((1001).to_bytes(2, "big")))
                ws.transport.write(b"\x88\x82" + mask + payload)
                while ws.transport.get_write_buffer_size():
                    await asyncio.sleep(0.01)
            # The TCP end, without TLS's closing alert.
            ws.transport.get_extra_info("socket").shutdown(socket.SHUT_WR)
            ws.transport.abort()

        for close_frame in (False, True):
            with self.subTest(close_frame=close_frame):
                before = len(self.daemon.errors())
                asyncio.run(body(close_frame))
                deadline = time.monotonic() + 10
                while online() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(online(), "the link did not end")
                self.assertNotIn("ws read error", self.daemon.errors()[before:])
                self.assertNotIn("ws connection error", self.daemon.errors()[before:])

    def test_second_connection_replaces_the_first_and_capacity_refuses_others(self):
        device, token = self.pair_device()
        other_device, other_token = self.pair_device("Other")

        async def body():
            first, _ = await self.connect(token, "inst-a")
            second, reply = await self.connect(token, "inst-b")
            self.assertIn("result", reply)
            replaced, _ = await self.wait_closed(first, 3)
            print(f"the replaced link ended in {replaced * 1000:.0f} ms", file=sys.stderr)
            self.assertLess(replaced, 1.0)
            # One slot, held by the online device: another device is refused for capacity.
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await self.connect(other_token)
            self.assertEqual(refused.exception.status_code, 503)
            self.assertEqual(refused.exception.headers["retry-after"], "5")
            await second.close()
            self.wait_for_no_links()
            third, reply = await self.connect(other_token)
            self.assertIn("result", reply)
            await third.close()
        asyncio.run(body())


    def test_idle_connections_of_another_user_leave_the_paired_device_its_way_in(self):
        if os.getuid() != 0:
            self.skipTest("needs root to connect as another uid")
        # The flood holds its 64 connections and replaces those the gateway drops.
        self.assert_device_gets_in_past(IdleFlood(self.port), "Flooded")

    def test_idle_connections_of_the_devices_own_user_leave_it_its_way_in(self):
        # Behind a reverse proxy on this host every remote device is the proxy's user; a flood of
        # this user's idle connections must not shut the paired device out.
        self.assert_device_gets_in_past(IdleFlood(self.port, uid=None), "Same user")

    def test_idle_connections_of_the_devices_own_user_filling_its_waiting_room_leave_it_its_way_in(self):
        # The flood knows a caller's newcomers wait for its places: it keeps its user's 8 places
        # and all 120 waiting turns taken with silent connections, 200 new ones a second. A
        # device's hello, in as its connection is, takes the turn of one that has shown nothing.
        self.assert_device_gets_in_past(IdleFlood(self.port, uid=None, per_second=200, held=200), "Waiting room")

    def test_a_fast_silent_flood_does_not_push_out_a_distant_device_midway(self):
        # 200 silent connections a second of the device's own user: each one's turn before it
        # gives its place to a newer one is shorter than a distant device's TLS handshake and
        # request, which must all the same get through while it pairs and connects.
        flood = IdleFlood(self.port, uid=None, per_second=200)
        proxy = DelayingProxy(self.port, 0.05)
        try:
            self.wait_for_flood(flood)
            _, token = self.pair_device("Far away", port=proxy.port)

            async def body():
                for attempt in range(5):
                    ws, reply = await self.connect(token, f"inst-{attempt}", port=proxy.port)
                    self.assertIn("result", reply, attempt)
                    await ws.close()
            asyncio.run(body())
        finally:
            flood.stop()
            proxy.close()

    def test_connections_of_the_devices_own_user_that_show_no_hello_hold_no_place_and_leave_it_its_way_in(self):
        # The device's own user (one caller) keeps 200 connections coming, 200 new ones a second,
        # that show no hello to wait behind: a byte that begins no TLS record, five bytes that
        # are no TLS record, or a whole hello and then their end, with or without more after the
        # hello than a waiting connection's bytes are kept (whatever a waiter sent, its end is
        # seen). Silent ones fill the caller's 8 places and its 120 waiting turns, and the device,
        # whose hello comes with its connection, takes the turn of one of them. These are let go
        # as they come, so the daemon holds fewer of them than the caller has places, and none
        # spends one of the caller's handshakes: the device gets in on every try all the same.
        hello = record_client_hello("-tls1_3", "-groups", "X25519")

        def sending(data, close=False):
            def open_one(plain):
                plain.sendall(data)
                if close:
                    plain.shutdown(socket.SHUT_WR)
                return plain
            return open_one
        _, token = self.pair_device("Own user")
        pid = self.daemon.proc.pid
        # (case, what its connections send, whether the daemon keeps them)
        for case, open_one, kept in (("silent", lambda plain: plain, True),
                                     ("a byte 0x00", sending(b"\x00"), False),
                                     ("five bytes that are no TLS record", sending(b"\x16\x03\x01\x00\x00"), False),
                                     ("a whole hello, then their end", sending(hello, close=True), False),
                                     ("a whole hello and 22,600 bytes more, then their end",
                                      sending(hello + b"\x00" * 22600, close=True), False)):
            with self.subTest(case):
                flood = Flood(self.port, open_one, lambda n: f"127.0.0.{2 + n % 8}", held=200, per_second=200)
                times, held, looking = [], [], threading.Event()

                def look():
                    # The connections the daemon holds, in any state: one whose peer ended it and
                    # that the daemon has not let go stays in CLOSE-WAIT, not established.
                    while True:
                        held.append(sum(state != "0A" for state, _, _ in daemon_sockets(pid, self.port).values()))
                        if looking.wait(0.02):
                            return
                looker = threading.Thread(target=look)
                try:
                    # Up once it has gone through twice what it holds.
                    deadline = time.monotonic() + 60
                    while flood.opened() < 400:
                        self.assertLess(time.monotonic(), deadline, "the flood never got going")
                        time.sleep(0.05)
                    looker.start()

                    async def body():
                        for attempt in range(10):
                            began = time.monotonic()
                            ws, reply = await self.connect(token, f"inst-{attempt}")
                            self.assertIn("result", reply, attempt)
                            times.append(time.monotonic() - began)
                            await ws.close()
                    asyncio.run(body())
                    self.assertTrue(flood.alive())
                finally:
                    looking.set()
                    if looker.is_alive():
                        looker.join()
                    flood.stop()
                print(f"the device's own user, {case}: connects in {sorted(times)[len(times) // 2] * 1000:.0f} ms "
                      f"(median), {max(times) * 1000:.0f} ms at most; the daemon held {min(held)} to {max(held)} "
                      f"connections, {sum(held) / len(held):.1f} on average", file=sys.stderr)
                # The device's own link is one of them.
                if not kept:
                    self.assertLess(sum(held) / len(held), 8 + 1, "the daemon kept connections that showed no hello")

    def test_a_waiter_whose_peer_went_leaves_the_queue_at_once_and_the_device_gets_in(self):
        # Eight silent connections of one user hold its places; three more of it send a whole
        # hello, perhaps more, and end or reset their connections, and wait. Gone, they take no
        # place: none of the eight, though they overstay an ordinary client's time after a second,
        # gives its place to one of them. The device of that user then gets in on its first try.
        hello = record_client_hello("-tls1_3", "-groups", "X25519")
        _, token = self.pair_device("Past the departed")
        pid = self.daemon.proc.pid
        # (what each departing waiter sent, how it goes)
        for sent, more in (("a bare hello", b""), ("a hello and 4,096 bytes", b"\x00" * 4096),
                           ("exactly what a waiter keeps", b"\x00" * (TLS_WAITER_KEEPS - len(hello))),
                           ("a hello and 22,600 bytes", b"\x00" * 22600)):
            for how in ("end", "reset"):
                with self.subTest(sent=sent, how=how):
                    self.wait_for_no_links()
                    holders = [loopback_connection(self.port, timeout=5) for _ in range(8)]
                    closers = []
                    try:
                        deadline = time.monotonic() + 30
                        while gateway_connections(self.daemon) < 8:
                            self.assertLess(time.monotonic(), deadline, "the daemon never held the eight")
                            time.sleep(0.01)
                        # On loopback the daemon tells whose they are by the sockets still open at
                        # this end: until the daemon has them, they stay open.
                        for _ in range(3):
                            closer = loopback_connection(self.port, timeout=5)
                            closer.sendall(hello + more)
                            closers.append(closer)
                        # Each taken by the daemon, or, past what a waiter keeps, closed by it already.
                        inodes = {}
                        while len(inodes) < 3:
                            self.assertLess(time.monotonic(), deadline, "the daemon never took the three")
                            held = daemon_sockets(pid, self.port)
                            for i, closer in enumerate(closers):
                                peer = closer.getsockname()[:2]
                                if peer in held:
                                    inodes[i] = held[peer][2]
                                elif i not in inodes and peer_closed(closer) != "open":
                                    inodes[i] = None
                            time.sleep(0.01)
                        for closer in closers:
                            if how == "reset":
                                closer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                                closer.close()
                            else:
                                try:
                                    closer.shutdown(socket.SHUT_WR)
                                except OSError:
                                    pass
                        inodes = [inode for inode in inodes.values() if inode is not None]
                        while any(socket_open(pid, inode) for inode in inodes):
                            self.assertLess(time.monotonic(), deadline, "the daemon kept the departed")
                            time.sleep(0.01)
                        for i, holder in enumerate(holders):
                            readable = select.select([holder], [], [], 0)[0]
                            self.assertFalse(readable and holder.recv(1, socket.MSG_PEEK) == b"",
                                             f"connection {i} gave its place to one whose peer had gone")

                        async def device():
                            ws, reply = await self.connect(token, "inst-departed")
                            self.assertIn("result", reply)
                            await ws.close()
                        asyncio.run(device())
                    finally:
                        for sock in holders + closers:
                            sock.close()

    def test_stalled_authorization_bodies_of_the_devices_own_user_leave_it_its_way_in(self):
        # A request whose body never comes has shown no credential the store accepted: it is
        # as idle as a connection that sent nothing.
        self.assert_device_gets_in_past(StalledBodyFlood(self.port, self.certs["ca.pem"]), "Stalled bodies")


class DeviceRounds(unittest.TestCase):
    """A paired device (`token`) of the class's daemon that pairs again and connects, round after
    round, while floods run: to `host`, from `source` (the address the kernel picks when None)."""

    host = "127.0.0.1"
    source = CLIENT

    @classmethod
    def open_plain(cls, port, timeout):
        return loopback_connection(port, cls.host, timeout, cls.source)

    @classmethod
    def context(cls):
        ctx = ssl.create_default_context(cafile=cls.certs["ca.pem"])
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    @classmethod
    def pairing_link(cls):
        out = cls.daemon.run("daemon", "pair")
        assert out.returncode == 0 and "#" in out.stdout, out.stderr
        return out.stdout.strip().split("#", 1)[1]

    @classmethod
    def pair(cls, pairing, port):
        """A pairing through `port`: the new device's credential, or None when the gateway let the
        device down (and `pairing` is still unused)."""
        token = new_token()
        payload = json.dumps({"action": "pair", "next_token": token, "label": "Device"}).encode()
        request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                   pairing.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
                   str(len(payload)).encode() + b"\r\n\r\n" + payload)
        try:
            with cls.open_plain(port, 10) as plain:
                with cls.context().wrap_socket(plain, server_hostname="localhost") as tls:
                    tls.sendall(request)
                    line, _, _ = split_response(read_all(tls, 10))
        except (OSError, UnicodeDecodeError):
            return None
        return token if line == "HTTP/1.1 200 OK" else None

    async def connect(self, port, attempt):
        """The device's extension WebSocket through `port`, past its first frame; whether it got in."""
        try:
            plain = self.open_plain(port, 10)
        except OSError:
            return False
        try:
            ws = await websockets.connect(f"wss://localhost:{port}/extension", ssl=self.context(), origin=ORIGIN,
                                          subprotocols=["tolva-auth." + self.token], ping_interval=None,
                                          open_timeout=10, sock=plain, server_hostname="localhost")
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            plain.close()
            return False
        try:
            await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
                "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
                "instance_id": f"inst-{attempt}", "browser": {"name": "Chrome", "version": "120.0"},
                "label": "Remote", "audit_enabled": False}}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            return "result" in reply
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            return False
        finally:
            await ws.close()

    def attempts(self, rounds, port, seconds=0.0, pairing_times=None):
        """Pairings and connects of the device through `port`, one of each a round, for `rounds`
        rounds and at least `seconds`: how many rounds ran, and how many of each got through. The
        seconds each pairing that got through took are added to `pairing_times`."""
        paired, connected, done, pairing = 0, 0, 0, None
        start = time.monotonic()
        while done < rounds or time.monotonic() - start < seconds:
            # At most 16 rounds a second, 32 TLS handshakes: half of what one caller may begin in a
            # second, which is not what these cases measure.
            time.sleep(max(0.0, start + done / 16 - time.monotonic()))
            # A pairing link the gateway let down is tried again, so few are ever outstanding.
            pairing = pairing or self.pairing_link()
            began = time.monotonic()
            if self.pair(pairing, port) is not None:
                paired, pairing = paired + 1, None
                if pairing_times is not None:
                    pairing_times.append(time.monotonic() - began)
            connected += asyncio.run(self.connect(port, done))
            done += 1
        return done, paired, connected

    def wait_for_connections(self, count, at_most=False):
        """Until the daemon holds `count` gateway connections or more (at most `count`, with
        `at_most`)."""
        deadline = time.monotonic() + 60
        while (gateway_connections(self.daemon) > count) if at_most else (gateway_connections(self.daemon) < count):
            self.assertLess(time.monotonic(), deadline, f"the daemon never held {count} connections")
            time.sleep(0.05)


class SlowFloods(DeviceRounds):
    """A daemon that takes authorization requests as fast as the cases make them, and a device of
    it that pairs and connects while other connections flood the gateway. Each kind of flood has
    a class of its own, so that the suite runs them side by side."""

    @classmethod
    def setUpClass(cls):
        # Cleanups, not tearDownClass: they run when the set-up fails too.
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvs-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.port = free_port()
        cls.daemon = Daemon(cls.tmp.name, ["--public-url", f"wss://localhost:{cls.port}/extension", "--tls-cert",
                                           cls.certs["rsa.chain.pem"], "--tls-key", cls.certs["rsa.pkcs8.key"],
                                           "--authorize-rate-limit", "60000"], cls.port)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_ready():
            raise RuntimeError("daemon did not start: " + cls.daemon.errors())
        cls.token = cls.pair(cls.pairing_link(), cls.port)
        if cls.token is None:
            raise RuntimeError("the device did not pair")

    @staticmethod
    def each_other_user(flood, users=8):
        """The floods `flood` makes, one for each of `users` other users than this process's."""
        return lambda: [flood(65534 - i) for i in range(users)]

    def assert_device_gets_in_past_each(self, cases):
        """For each of `cases` (case, the floods, the connections they hold once they are up, how far
        away the device is, the fewest rounds), the device pairs and connects nine times in ten or
        better while the floods run. Each case measures for 12 s."""
        for case, floods_of, holding, delay, rounds in cases:
            with self.subTest(case):
                if holding > 8 and os.getuid() != 0:
                    self.skipTest("needs root to connect as other users")
                # The last case's connections are gone before this one's flood counts, and its
                # devices are revoked, so the authorization file stays small.
                self.wait_for_connections(0, at_most=True)
                self.daemon.run("daemon", "revoke", "--all")
                token = self.pair(self.pairing_link(), self.port)
                self.assertIsNotNone(token, "the device did not pair without a flood")
                type(self).token = token
                floods = floods_of()
                proxy = None
                try:
                    # The floods are up once the daemon holds 7 in 8 of their connections: under
                    # churn on a busy machine a full gateway shows a few fewer between an eviction
                    # and the next accept.
                    self.wait_for_connections(holding * 7 // 8)
                    port = self.port
                    if delay is not None:
                        proxy = DelayingProxy(self.port, delay)
                        port = proxy.port
                    done, paired, connected = self.attempts(rounds, port, seconds=12)
                    print(f"{case}: {paired}/{done} pairings, {connected}/{done} connects", file=sys.stderr)
                    self.assertTrue(all(flood.alive() for flood in floods))
                    # Nine in ten or better, of each.
                    self.assertTrue(min(paired, connected) * 10 >= done * 9,
                                    f"{paired} of {done} pairings, {connected} of {done} connects")
                finally:
                    for flood in floods:
                        flood.stop()
                    if proxy:
                        proxy.close()


class SlowConnections(SlowFloods):
    """Connections that dribble their TLS handshake, and devices near and far."""

    def test_dribbled_tls_handshakes_leave_a_device_its_way_in(self):
        self.assert_device_gets_in_past_each((
            ("8 other users fill all 64 places dribbling TLS handshakes",
             self.each_other_user(lambda uid: SlowFlood(self.port, uid)), 64, None, 10),
            ("the device's own user fills its 8 places dribbling TLS handshakes",
             lambda: [SlowFlood(self.port, None)], 8, None, 10),
            ("a device 100 ms away, 8 other users dribbling TLS handshakes",
             self.each_other_user(lambda uid: SlowFlood(self.port, uid)), 64, 0.1, 5)))

    def test_websockets_of_one_user_outnumber_its_share_of_places(self):
        # A WebSocket gives its place back once the extension's link has it: ten devices of one
        # user stay online together, where only 8 of its requests may be served at once.
        tokens = [self.pair(self.pairing_link(), self.port) for _ in range(10)]
        self.assertNotIn(None, tokens)

        async def body():
            links = []
            try:
                for i, token in enumerate(tokens):
                    ws = await websocket_over(f"wss://localhost:{self.port}/extension", self.port, ssl=self.context(),
                                              origin=ORIGIN, subprotocols=["tolva-auth." + token],
                                              ping_interval=None, open_timeout=10)
                    links.append(ws)
                    await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
                        "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
                        "instance_id": f"inst-many-{i}", "browser": {"name": "Chrome", "version": "120.0"},
                        "label": "Remote", "audit_enabled": False}}))
                    self.assertIn("result", json.loads(await asyncio.wait_for(ws.recv(), 10)), i)
            finally:
                for ws in links:
                    await ws.close()
        asyncio.run(body())

    def test_a_device_on_a_slow_link_pairs_and_connects(self):
        # With no flood, nothing gives a distant device's handshake and request less than the
        # whole of their time limits.
        proxy = DelayingProxy(self.port, 0.1)
        try:
            self.assertEqual(self.attempts(3, proxy.port), (3, 3, 3))
        finally:
            proxy.close()


class UnfinishedRecords(SlowFloods):
    """Connections that send a burst of a TLS record they never finish."""

    def test_unfinished_tls_records_leave_a_device_its_way_in(self):
        self.assert_device_gets_in_past_each((
            # 12 connections each, so each user has 4 more than its share to come and go.
            ("8 other users fill all 64 places with unfinished 16 KB TLS records, up to 100 new a second each",
             self.each_other_user(lambda uid: BurstFlood(self.port, uid)), 64, None, 10),
            ("a device 100 ms away, 8 other users sending unfinished 16 KB TLS records",
             self.each_other_user(lambda uid: BurstFlood(self.port, uid)), 64, 0.1, 5),
            # A flood that knows places are taken from the callers holding the most spreads
            # itself thin, so that none of its callers holds much more than the device.
            ("32 other users hold 2 places each with unfinished 16 KB TLS records, up to 100 new a second each",
             self.each_other_user(lambda uid: BurstFlood(self.port, uid, held=3), 32), 64, None, 10)))


class StalledRequests(SlowFloods):
    """Connections that dribble their request head past TLS, or stall their authorization body."""

    def test_dribbled_request_heads_leave_a_device_its_way_in(self):
        tls = self.context()
        self.assert_device_gets_in_past_each((
            ("8 other users fill all 64 places dribbling request heads",
             self.each_other_user(lambda uid: SlowFlood(self.port, uid, tls)), 64, None, 10),))

    def test_stalled_authorization_bodies_leave_a_device_its_way_in(self):
        ca = self.certs["ca.pem"]
        self.assert_device_gets_in_past_each((
            ("8 other users fill all 64 places with authorization bodies stalled after their first byte",
             self.each_other_user(lambda uid: StalledBodyFlood(self.port, ca, uid, held=12, begun=True)), 64, None,
             10),))


class Office(DeviceRounds):
    """Paired devices behind one address reconnecting at the same instant, as after a restart of
    the daemon, against a server-mode daemon with a P-256 certificate and room for 1,000 online
    browsers. Every device is this process's user on loopback: one caller."""

    DEVICES = 200

    @classmethod
    def setUpClass(cls):
        # Cleanups, not tearDownClass: they run when the set-up fails too.
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvo-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.port = free_port()
        url = f"wss://localhost:{cls.port}/extension"
        cls.tokens = seed_devices(os.path.join(cls.tmp.name, f"home-{cls.port}"), url, cls.DEVICES)
        cls.daemon = Daemon(cls.tmp.name, ["--public-url", url, "--tls-cert", cls.certs["ec.chain.pem"], "--tls-key",
                                           cls.certs["ec.sec1.key"], "--max-connections", "1000"], cls.port)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_ready():
            raise RuntimeError("daemon did not start: " + cls.daemon.errors())

    def office(self, count, tries, sources=(CLIENT,)):
        """`count` devices start their links at the same instant, as many behind each of
        `sources` (an address); one that does not get in tries again a
        second after the last try began, `tries` times in all. Each device's outcomes, in order:
        "in", "reset" (after the gateway had answered) or "refused"."""
        ctx = self.context()
        total = count * len(sources)
        barrier = threading.Barrier(total + 1)
        outcomes = [[] for _ in range(total)]
        links = []
        start = []

        def device(i):
            barrier.wait()
            for attempt in range(tries):
                time.sleep(max(0.0, start[0] + attempt - time.monotonic()))
                link = DeviceLink(self.port, self.tokens[i], f"office-{i}", ctx, self.host, sources[i // count])
                if link.open():
                    outcomes[i].append("in")
                    links.append(link)
                    return
                outcomes[i].append("reset" if link.heard else "refused")
                link.close()
        threads = [threading.Thread(target=device, args=(i,)) for i in range(total)]
        for t in threads:
            t.start()
        start.append(time.monotonic() + 0.2)
        barrier.wait()
        for t in threads:
            t.join()
        # The links stay up until every device of the office is in, as an office's would.
        for link in links:
            link.close()
        return outcomes

    def wait_for_budget(self):
        """Until the last office's links are gone and the caller has its burst of handshakes back."""
        self.wait_for_connections(0, at_most=True)
        # 128 handshakes at 64 a second: the budget refills by the clock alone.
        time.sleep(2.1)

    def test_devices_of_one_address_get_in_together_and_none_is_reset(self):
        # (devices, tries, fewest in on the first try). Up to what the caller's handshake budget
        # lets begin at once (128) an office gets in on its first try; beyond it, the rest are
        # refused at the door and get in on their next tries, which the budget refills for.
        for count, tries, first in ((20, 1, 20), (100, 1, 100), (200, 10, 128)):
            with self.subTest(devices=count):
                self.wait_for_budget()
                before = len(self.daemon.errors())
                outcomes = self.office(count, tries)
                log = self.daemon.errors()[before:]
                resets = sum(o.count("reset") for o in outcomes)
                first_try = sum(o[0] == "in" for o in outcomes)
                print(f"{count} devices: {first_try} in on the first try, "
                      f"{sum(o[-1] == 'in' for o in outcomes)} in after {sum(map(len, outcomes))} tries, "
                      f"{resets} reset", file=sys.stderr)
                self.assertEqual(resets, 0, "devices reset after the gateway had answered them")
                self.assertGreaterEqual(first_try, first)
                self.assertTrue(all(o[-1] == "in" for o in outcomes),
                                f"{sum(o[-1] != 'in' for o in outcomes)} devices never got in")
                # No connection of the office was let go for another once it had its place; those
                # beyond what it may bring at once are refused as what they are: its handshakes
                # spent, its waiting room full, or a turn given to a newcomer by one that had not
                # shown its hello yet.
                self.assertNotIn("gave its place", log)
                self.assertNotIn("capacity reached", log)
                if first_try < count:
                    self.assertTrue("handshake budget of a caller reached" in log or
                                    "fill its share of places and its waiting room" in log or
                                    "gave its turn to a newcomer" in log, log)

    def test_other_users_filling_the_places_and_the_waiting_room_leave_an_office_its_way_in(self):
        # The attacker who knows the rules: 8 other users hold their 8 places each with silent
        # connections and keep as many more waiting as the room takes, so that every place and
        # every waiting turn is taken when the office comes back. The office takes the places of
        # those holding the most until it holds nearly as many, and the waiting turns of those
        # with the most waiting; none of its connections is let go once the gateway answers it.
        if os.getuid() != 0:
            self.skipTest("needs root to connect as other users")
        self.wait_for_budget()
        floods = [Flood(self.port, lambda plain: plain, lambda n: f"127.0.0.{2 + n % 8}", held=48, per_second=100,
                        uid=65534 - i) for i in range(8)]
        try:
            # Up once the daemon holds 7 in 8 of the places and the floods have opened more than
            # they hold, so that what the gateway would not keep has been turned away.
            deadline = time.monotonic() + 60
            while gateway_connections(self.daemon) < 56 or sum(f.opened() for f in floods) < 8 * 48 + 100:
                self.assertLess(time.monotonic(), deadline, "the floods never filled the gateway")
                time.sleep(0.05)
            outcomes = self.office(100, 10)
            self.assertTrue(all(flood.alive() for flood in floods))
        finally:
            for flood in floods:
                flood.stop()
        resets = sum(o.count("reset") for o in outcomes)
        print(f"100 devices past 8 users' floods: {sum(o[0] == 'in' for o in outcomes)} in on the first try, "
              f"{sum(o[-1] == 'in' for o in outcomes)} in after {sum(map(len, outcomes))} tries, {resets} reset",
              file=sys.stderr)
        self.assertEqual(resets, 0, "devices reset after the gateway had answered them")
        self.assertTrue(all(o[-1] == "in" for o in outcomes),
                        f"{sum(o[-1] != 'in' for o in outcomes)} devices never got in")


def own_network():
    """Moves this process (its main thread, and what it starts from then on) into a network
    namespace of its own: loopback up, 198.18.0.0/15 and fd81::/16 local to it, and any address
    of them bindable, so that connections can come from many prefixes, as from across the
    internet. A function that moves it back, or None when it may not (it needs root)."""
    if os.getuid() != 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    if libc.unshare(clone_newnet) != 0:
        os.close(back)
        return None

    def leave():
        libc.setns(back, clone_newnet)
        os.close(back)
    try:
        for command in (["ip", "link", "set", "lo", "up"], ["ip", "route", "add", "local", "198.18.0.0/15", "dev", "lo"],
                        ["ip", "-6", "route", "add", "local", "fd81::/16", "dev", "lo"]):
            subprocess.run(command, check=True, capture_output=True)
        for family in ("ipv4", "ipv6"):
            with open(f"/proc/sys/net/{family}/ip_nonlocal_bind", "w") as f:
                f.write("1")
    except (OSError, subprocess.CalledProcessError):
        leave()
        return None
    return leave


class Prefixes(Office):
    """A daemon listening on every address (`--listen ::`) in a network of its own, where callers
    come from many addresses of a customer's prefix: one IPv6 /56 or one IPv4 /24 fills the
    gateway and its waiting room, and a device of another prefix must get in all the same. The
    device and the offices are behind addresses of other prefixes."""

    V6_HOST = "fd81:ffff::1"
    V4_HOST = "198.19.255.1"
    host = V4_HOST

    @classmethod
    def setUpClass(cls):
        leave = own_network()
        if leave is None:
            raise unittest.SkipTest("needs root for a network namespace of its own")
        # Cleanups, not tearDownClass: they run when the set-up fails too, the last first.
        cls.addClassCleanup(leave)
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvp-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.port = free_port()
        url = f"wss://localhost:{cls.port}/extension"
        cls.tokens = seed_devices(os.path.join(cls.tmp.name, f"home-{cls.port}"), url, 200)
        cls.daemon = Daemon(cls.tmp.name, ["--public-url", url, "--listen", "::", "--tls-cert",
                                           cls.certs["ec.chain.pem"], "--tls-key", cls.certs["ec.sec1.key"],
                                           "--max-connections", "1000", "--authorize-rate-limit", "60000"],
                            cls.port)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_ready():
            raise RuntimeError("daemon did not start: " + cls.daemon.errors())
        cls.token = cls.tokens[0]

    def setUp(self):
        type(self).host, type(self).source = self.V4_HOST, None

    def flood_up(self, floods, holding):
        """Until the daemon holds `holding` connections of the floods, and they have opened more than
        they hold, so that what the gateway would not keep has been turned away."""
        deadline = time.monotonic() + 60
        held = sum(f.held for f in floods)
        while gateway_connections(self.daemon) < holding or sum(f.opened() for f in floods) < held + 100:
            self.assertLess(time.monotonic(), deadline, "the floods never filled the gateway")
            time.sleep(0.05)

    def test_a_device_of_another_prefix_gets_in_on_its_first_try_while_one_prefix_fills_the_gateway(self):
        def silent(plain):
            return plain

        def dribbling(plain):
            plain.sendall(SlowFlood.HANDSHAKE[:1])
            return plain
        v6, v4 = self.V6_HOST, self.V4_HOST
        # (case, the floods, the connections they hold once they are up, the device's address).
        for case, floods_of, holding, device in (
                ("the 256 /64s of one IPv6 /56, 2 silent connections each",
                 lambda: [Flood(self.port, silent, lambda n: f"fd81:0:0:ff{n % 256:02x}::{1 + n // 256 % 2:x}",
                                held=512, per_second=300, target=v6)], 300, "fd81:1:0:1::5"),
                ("254 addresses of one IPv4 /24, one silent connection each",
                 lambda: [Flood(self.port, silent, lambda n: f"198.18.0.{1 + n % 254}", held=254, per_second=300,
                                target=v4)], 240, "198.19.1.5"),
                ("254 addresses of one IPv4 /24, one connection each pacing its hello a byte every 0.9 s",
                 lambda: [Flood(self.port, dribbling, lambda n: f"198.18.0.{1 + n % 254}", held=254, per_second=300,
                                target=v4, dribble=(SlowFlood.HANDSHAKE[1:], 0.9))], 240, "198.19.1.5"),
                # The attacker who knows the rule spreads itself over prefixes: over 32 of them,
                # each still holds two places or more; over 96, holding a place or none each, they
                # overstay an ordinary client's second and give their places to a device that has
                # shown its hello.
                ("32 IPv4 /24s of 8 addresses, one silent connection each",
                 lambda: [Flood(self.port, silent, lambda n: f"198.18.{1 + n % 32}.{1 + n // 32 % 8}", held=256,
                                per_second=300, target=v4)], 240, "198.19.1.5"),
                ("96 IPv4 /24s of 2 addresses, one silent connection each",
                 lambda: [Flood(self.port, silent, lambda n: f"198.18.{1 + n % 96}.{1 + n // 96 % 2}", held=192,
                                per_second=300, target=v4)], 168, "198.19.1.5")):
            with self.subTest(case):
                self.wait_for_connections(0, at_most=True)
                type(self).host = v6 if ":" in device else v4
                type(self).source = device
                floods = floods_of()
                try:
                    self.flood_up(floods, holding)
                    started = time.monotonic()
                    done, paired, connected = self.attempts(10, self.port)
                    took = time.monotonic() - started
                    self.assertTrue(all(flood.alive() for flood in floods))
                finally:
                    for flood in floods:
                        flood.stop()
                print(f"{case}: {paired}/{done} pairings and {connected}/{done} connects on the first try in "
                      f"{took:.1f} s", file=sys.stderr)
                self.assertEqual((paired, connected), (done, done), "the device was refused")
                # Not kept waiting either: a round is a pairing and a connect, each of which may
                # wait 5 s for its place.
                self.assertLess(took, 2 * done, "the device waited for its places")

    def test_an_office_of_another_prefix_gets_in_while_one_prefix_fills_the_gateway(self):
        flood = Flood(self.port, lambda plain: plain, lambda n: f"198.18.0.{1 + n % 254}", held=254, per_second=300,
                      target=self.V4_HOST)
        try:
            self.flood_up([flood], 240)
            outcomes = self.office(100, 1, ("198.19.2.10",))
            self.assertTrue(flood.alive())
        finally:
            flood.stop()
        resets = sum(o.count("reset") for o in outcomes)
        print(f"an office of 100 past a /24's flood: {sum(o[0] == 'in' for o in outcomes)} in on the first try, "
              f"{resets} reset", file=sys.stderr)
        self.assertEqual(resets, 0, "devices reset after the gateway had answered them")
        self.assertTrue(all(o == ["in"] for o in outcomes), f"{sum(o != ['in'] for o in outcomes)} not in")

    def test_offices_of_two_prefixes_get_in_together(self):
        # Each office one address of its own /24 (not the last case's, whose handshakes are spent):
        # neither takes from the other.
        self.wait_for_connections(0, at_most=True)
        outcomes = self.office(100, 1, ("198.19.3.10", "198.19.4.10"))
        resets = sum(o.count("reset") for o in outcomes)
        print(f"two offices of 100: {sum(o == ['in'] for o in outcomes[:100])} and "
              f"{sum(o == ['in'] for o in outcomes[100:])} in on the first try, {resets} reset", file=sys.stderr)
        self.assertEqual(resets, 0, "devices reset after the gateway had answered them")
        for office in (outcomes[:100], outcomes[100:]):
            self.assertTrue(all(o == ["in"] for o in office), f"{sum(o != ['in'] for o in office)} not in")

    # The office rows of one loopback caller, as in `Office`, do not run here again.
    test_devices_of_one_address_get_in_together_and_none_is_reset = None
    test_other_users_filling_the_places_and_the_waiting_room_leave_an_office_its_way_in = None


class Descriptors(DeviceRounds):
    """A daemon whose limit on open files is no more than what the gateway may hold at most (its
    64 places, 256 waiting and 64 lookups) and its `--max-connections` links, with all but one of
    those links online while other users flood every place and waiting turn."""

    LINKS = 100

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvd-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, limit):
        port = free_port()
        url = f"wss://localhost:{port}/extension"
        tokens = seed_devices(os.path.join(self.tmp.name, f"home-{port}"), url, self.LINKS)

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        daemon = Daemon(self.tmp.name, ["--public-url", url, "--tls-cert", self.certs["ec.chain.pem"], "--tls-key",
                                        self.certs["ec.sec1.key"], "--max-connections", str(self.LINKS + 1),
                                        "--authorize-rate-limit", "60000"], port, preexec=limited)
        if not daemon.wait_ready():
            errors = daemon.errors()
            daemon.stop()
            self.fail("daemon did not start: " + errors)
        return daemon, port, tokens

    def online(self):
        out = subprocess.run([TOLVA, "browsers", "--json"], capture_output=True, text=True, timeout=30,
                             env=dict(self.daemon.env, TOLVA_BROWSER_WAIT_MS="0"))
        self.assertEqual(out.returncode, 0, out.stderr)
        return len(json.loads(out.stdout))

    def test_a_flood_ends_no_link_and_leaves_the_store_and_the_command_line_their_descriptors(self):
        if os.getuid() != 0:
            self.skipTest("needs root to connect as other users")
        for case, limit in (("what the gateway may hold at most", 64 + 256 + 64 + self.LINKS + 1),
                            # As an administrator who counted the places, turns and links only.
                            ("its places, waiting turns and links", 64 + 256 + self.LINKS + 1)):
            with self.subTest(case):
                type(self).daemon, port, tokens = self.start(limit)
                try:
                    self.flood_beside_links(port, tokens)
                    # No grant went unchecked for want of a descriptor.
                    self.assertNotIn("authorization", self.daemon.errors())
                finally:
                    self.daemon.stop()

    def flood_beside_links(self, port, tokens):
        ctx = self.context()
        links = []
        try:
            for i, token in enumerate(tokens):
                link = DeviceLink(port, token, f"held-{i}", ctx, source=CLIENT)
                self.assertTrue(link.open(), f"link {i} did not open")
                links.append(link)
            self.assertEqual(self.online(), self.LINKS)
            floods = [Flood(port, lambda plain: plain, lambda n: f"127.0.0.{2 + n % 8}", held=64, per_second=200,
                            uid=65534 - i) for i in range(8)]
            try:
                deadline = time.monotonic() + 60
                while sum(f.opened() for f in floods) < 8 * 64 + 200:
                    self.assertLess(time.monotonic(), deadline, "the floods never got going")
                    time.sleep(0.05)
                # A change of the store: every link's next check reads it afresh.
                self.assertEqual(self.daemon.run("daemon", "pair").returncode, 0)
                # Three checks of every link's grant, each of them once a second; the command
                # line's calls are answered all the while.
                until = time.monotonic() + 3.5
                while time.monotonic() < until:
                    self.assertEqual(self.online(), self.LINKS, "links ended during the flood")
                self.assertTrue(all(flood.alive() for flood in floods))
            finally:
                for flood in floods:
                    flood.stop()
            for i, link in enumerate(links):
                self.assertFalse(select.select([link.sock], [], [], 0)[0] and
                                 link.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"", f"link {i} ended")
            # After it a device pairs through the gateway and connects.
            type(self).token = self.pair(self.pairing_link(), port)
            self.assertIsNotNone(self.token, "the pairing after the flood failed")
            self.assertTrue(asyncio.run(self.connect(port, 0)), "the connect after the flood failed")
        finally:
            for link in links:
                link.close()


def record_client_hello(*options):
    """The first record `openssl s_client` sends with `options`, key share and all: a hello that an
    attacker records once and then replays as often as it likes, computing nothing. Over a Unix
    socket: the hello is the same, and no TCP end of 127.0.0.1 is taken for it."""
    with tempfile.TemporaryDirectory(prefix="tvr-") as folder, socket.socket(socket.AF_UNIX) as listener:
        path = os.path.join(folder, "hello")
        listener.bind(path)
        listener.listen()
        client = subprocess.Popen(["openssl", "s_client", "-unix", path, "-servername", "localhost", *options],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listener.settimeout(30)
        peer, _ = listener.accept()
        with peer:
            peer.settimeout(30)
            record = b""
            while len(record) < 5 or len(record) < 5 + int.from_bytes(record[3:5], "big"):
                chunk = peer.recv(65536)
                if not chunk:
                    break
                record += chunk
        client.kill()
        client.wait()
    return record[:5 + int.from_bytes(record[3:5], "big")]


def with_extension(record, kind, body):
    """A hello record as `record_client_hello` gives it, with one more extension, `kind` holding
    `body`, after its others; its lengths made to add up again."""
    hello = bytearray(record[5:])
    at = 4 + 2 + 32
    at += 1 + hello[at]
    at += 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 1 + hello[at]
    extra = kind.to_bytes(2, "big") + len(body).to_bytes(2, "big") + body
    hello[at:at + 2] = (int.from_bytes(hello[at:at + 2], "big") + len(extra)).to_bytes(2, "big")
    hello += extra
    hello[1:4] = (len(hello) - 4).to_bytes(3, "big")
    return record[:3] + len(hello).to_bytes(2, "big") + bytes(hello)


def s_client_exchange(port, cafile, request, *options):
    """What the gateway answers `request` sent through `openssl s_client` with `options`, its name
    verified against `cafile`: the client talks over a Unix socket that is relayed to the gateway
    from the tests' own address, so that no TCP end of 127.0.0.1 is taken for it."""
    with tempfile.TemporaryDirectory(prefix="tvs-") as folder, socket.socket(socket.AF_UNIX) as listener:
        path = os.path.join(folder, "relay")
        listener.bind(path)
        listener.listen()
        client = subprocess.Popen(["openssl", "s_client", "-unix", path, "-servername", "localhost", "-verify_hostname",
                                   "localhost", "-CAfile", cafile, "-verify_return_error", "-alpn", "http/1.1",
                                   "-quiet", "-ign_eof", *options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        listener.settimeout(30)
        peer, _ = listener.accept()
        with peer, loopback_connection(port, timeout=30) as gateway:
            def pump(source, sink):
                try:
                    while True:
                        chunk = source.recv(65536)
                        if not chunk:
                            break
                        sink.sendall(chunk)
                except OSError:
                    pass
                with contextlib.suppress(OSError):
                    sink.shutdown(socket.SHUT_WR)
            pumps = [threading.Thread(target=pump, args=pair, daemon=True) for pair in ((peer, gateway), (gateway, peer))]
            for t in pumps:
                t.start()
            try:
                answer, _ = client.communicate(request, timeout=30)
            finally:
                client.kill()
                client.wait()
            for t in pumps:
                t.join(30)
    return answer


def with_cipher_suites(hello, suites):
    """A recorded TLS 1.2 hello offering only `suites` instead of its own cipher suites: an
    attacker's bytes need no library that still offers them (some builds of OpenSSL offer no
    finite-field suite at all)."""
    body = hello[9:]
    at = 2 + 32 + 1 + body[34]
    listed = int.from_bytes(body[at:at + 2], "big")
    body = body[:at] + (2 * len(suites)).to_bytes(2, "big") + b"".join(x.to_bytes(2, "big") for x in suites) + \
        body[at + 2 + listed:]
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return hello[:3] + len(handshake).to_bytes(2, "big") + handshake


def replay(port, hello):
    """`hello` on a new connection: the server's first answer (b"" when it closed without one)."""
    with loopback_connection(port, timeout=10) as s:
        s.sendall(hello)
        s.settimeout(10)
        try:
            return s.recv(5)
        except OSError:
            return b""


def cpu_seconds(pid):
    """The processor time a process has spent, in user and kernel mode."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """The processor time each thread of process `pid` has spent so far, by thread id."""
    spent = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            # A thread that ended before the open, or between the open and the read (ESRCH).
            continue
        spent[int(task)] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return spent


def wakes(pid):
    """How often the threads of process `pid` have been woken so far: each time one that waited
    (for its loop's next event, a lock, a timer) ran again, or was made to give way."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class ReplayFlood(Flood):
    """`held` connections of one caller (`uid`), each sending a recorded hello and closed at the
    server's answer, and replaced at up to `per_second` a second. It runs at the lowest priority:
    an attacker's own processor is not the gateway's, and on a small machine the flood would
    otherwise take from the device and the daemon what a remote one never could."""

    def __init__(self, port, hello, uid, held=64, per_second=5000):
        def open_one(plain):
            plain.sendall(hello)
            return plain
        super().__init__(port, open_one, lambda n: f"127.0.0.{2 + n % 8}", held=held, per_second=per_second, uid=uid,
                         niceness=19)


class Pinger:
    """A device's link opened before a flood, in a process of its own: it pings the daemon every
    `interval` seconds and hands over each round trip's seconds."""

    def __init__(self, port, token, cafile, interval=0.05):
        self.read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid:
            os.close(write_end)
            self.lines = []
            self.ready = threading.Event()
            threading.Thread(target=self.collect, daemon=True).start()
            return
        os.close(self.read_end)

        async def body():
            ctx = ssl.create_default_context(cafile=cafile)
            ws = await websocket_over(f"wss://localhost:{port}/extension", port, ssl=ctx, origin=ORIGIN,
                                      subprotocols=["tolva-auth." + token], ping_interval=None, open_timeout=10)
            await ws.send(json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
                "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
                "instance_id": "inst-pinger", "browser": {"name": "Chrome", "version": "120.0"},
                "label": "Pinger", "audit_enabled": False}}))
            assert "result" in json.loads(await asyncio.wait_for(ws.recv(), 10))
            os.write(write_end, b"ready\n")
            while True:
                start = time.monotonic()
                await asyncio.wait_for(await ws.ping(), 10)
                os.write(write_end, f"{time.monotonic() - start:.6f}\n".encode())
                await asyncio.sleep(interval)
        try:
            asyncio.run(body())
        finally:
            os._exit(0)

    def collect(self):
        with os.fdopen(self.read_end) as f:
            for line in f:
                if line.strip() == "ready":
                    self.ready.set()
                else:
                    self.lines.append(float(line))

    def take(self):
        """The round trips since the last take."""
        out, self.lines = self.lines, []
        return out

    def stop(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


class HandshakeFloods(DeviceRounds):
    """Recorded hellos replayed at the gateway of a daemon whose certificate has an RSA-4096 key, so
    every handshake it completes costs it a 4096-bit signature. The device, and the link open
    before each flood, are this process's user; the floods are other users'."""

    @classmethod
    def setUpClass(cls):
        # Cleanups, not tearDownClass: they run when the set-up fails too.
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvh-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        chain, key = make_rsa4096_leaf(os.path.join(cls.tmp.name, "certs"))
        cls.port = free_port()
        cls.daemon = Daemon(cls.tmp.name, ["--public-url", f"wss://localhost:{cls.port}/extension", "--tls-cert", chain,
                                           "--tls-key", key, "--authorize-rate-limit", "60000"], cls.port)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_ready():
            raise RuntimeError("daemon did not start: " + cls.daemon.errors())
        cls.token = cls.pair(cls.pairing_link(), cls.port)
        cls.ping_token = cls.pair(cls.pairing_link(), cls.port)
        if cls.token is None or cls.ping_token is None:
            raise RuntimeError("the devices did not pair")

    def test_hellos_that_offer_only_finite_field_groups_fail_at_once(self):
        # (case, the client's options, the cipher suites it offers instead of its own, what the
        # gateway answers: an alert, or its own hello).
        for case, options, suites, answer in (
                ("TLS 1.3 with ffdhe8192 alone", ("-tls1_3", "-groups", "ffdhe8192"), None, b"\x15"),
                ("TLS 1.3 with ffdhe2048 alone", ("-tls1_3", "-groups", "ffdhe2048"), None, b"\x15"),
                # DHE-RSA-AES128-GCM-SHA256 and DHE-RSA-AES256-GCM-SHA384.
                ("TLS 1.2 with DHE ciphers alone", ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"), (0x9E, 0x9F),
                 b"\x15"),
                ("TLS 1.2 with static RSA alone", ("-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-GCM-SHA384"), None,
                 b"\x15"),
                ("TLS 1.3 with X25519", ("-tls1_3", "-groups", "X25519"), None, b"\x16"),
                # P-384 costs three times what X25519 does: a hello that offers nothing cheaper fails, and one
                # that also offers X25519 is asked to retry with it.
                ("TLS 1.3 with P-384 alone", ("-tls1_3", "-groups", "P-384"), None, b"\x15"),
                ("TLS 1.3 with X448 alone", ("-tls1_3", "-groups", "X448"), None, b"\x15"),
                ("TLS 1.3 with P-384, then X25519", ("-tls1_3", "-groups", "P-384:X25519"), None, b"\x16"),
                ("TLS 1.2 with ECDHE", ("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"), None, b"\x16")):
            with self.subTest(case):
                hello = record_client_hello(*options)
                if suites:
                    hello = with_cipher_suites(hello, suites)
                # Ten a case: all the cases' hellos together stay within the burst of handshakes one
                # caller may begin at once.
                before = cpu_seconds(self.daemon.proc.pid)
                answers = {replay(self.port, hello)[:1] for _ in range(10)}
                spent = cpu_seconds(self.daemon.proc.pid) - before
                print(f"10 replayed hellos answered {answer!r}: the daemon spent {spent * 1000:.0f} ms", file=sys.stderr)
                self.assertEqual(answers, {answer})
                if answer == b"\x15":
                    # Ten ffdhe8192 exchanges cost the daemon about 2 s; a refusal, next to nothing.
                    self.assertLess(spent, 0.25, f"10 refusals took {spent:.2f} s of the daemon's time")

    def test_replayed_hellos_leave_devices_their_way_in_and_open_links_their_pace(self):
        if os.getuid() != 0:
            self.skipTest("needs root to connect as other users")
        ffdhe = record_client_hello("-tls1_3", "-groups", "ffdhe8192")
        x25519 = record_client_hello("-tls1_3", "-groups", "X25519")
        others = [65534 - i for i in range(8)]
        pid = self.daemon.proc.pid
        quiet = []
        self.attempts(10, self.port, pairing_times=quiet)
        quiet_pairing = sorted(quiet)[len(quiet) // 2]
        pinger = Pinger(self.port, self.ping_token, self.certs["ca.pem"])
        try:
            self.assertTrue(pinger.ready.wait(30), "the pinging device did not connect")
            # Without a flood, for the figures: the open link's round trips.
            pinger.take()
            time.sleep(5)
            quiet_pings = sorted(pinger.take())
            # The link never waits behind a flood's handshakes: they are made on the gateway's own
            # threads, never on the loop that serves the links (the daemon's first thread), which
            # spends on each only its accept and its close. Its signature is made before its first
            # answer: a replay costs the daemon the whole of its work.
            threads = thread_cpu_seconds(pid)
            for _ in range(100):
                self.assertEqual(replay(self.port, x25519)[:1], b"\x16")
            now = thread_cpu_seconds(pid)
            spent = sum(now.values()) - sum(threads.values())
            on_loop = now[pid] - threads[pid]
            handshake = spent / 100
            print(f"100 handshakes cost the daemon {spent * 1000:.0f} ms, {on_loop * 1000:.0f} ms of it on its loop",
                  file=sys.stderr)
            self.assertLess(on_loop, spent / 4, f"{on_loop * 1000:.0f} ms of the {spent * 1000:.0f} ms that 100 "
                            "handshakes cost the daemon were spent on the loop that serves the links")
            # (case, the floods, how many callers they are, whether their hellos may be answered
            # with a handshake at all).
            for case, floods_of, callers, answered in (
                    ("one other user replays an ffdhe8192 hello on 64 connections",
                     lambda: [ReplayFlood(self.port, ffdhe, others[0])], 1, False),
                    ("8 other users replay it on 8 connections each",
                     lambda: [ReplayFlood(self.port, ffdhe, uid, held=8) for uid in others], 8, False),
                    ("one other user replays an X25519 hello as fast as it can",
                     lambda: [ReplayFlood(self.port, x25519, others[0])], 1, True),
                    # Knowing the budget is each caller's, an attacker spreads itself over callers:
                    # together they can keep the gateway's threads signing, which slows a device's
                    # pairing but neither keeps it out nor reaches the links already open.
                    ("8 other users replay an X25519 hello on 8 connections each",
                     lambda: [ReplayFlood(self.port, x25519, uid, held=8) for uid in others], 8, True)):
                with self.subTest(case):
                    began = time.monotonic()
                    floods = floods_of()
                    try:
                        # Up once the floods have spent more than a burst of handshakes.
                        deadline = time.monotonic() + 120
                        while sum(f.opened() for f in floods) < 300:
                            self.assertLess(time.monotonic(), deadline, "the floods never got going")
                            time.sleep(0.05)
                        pinger.take()
                        threads, wall = thread_cpu_seconds(pid), time.monotonic()
                        made = sum(f.handshakes() for f in floods)
                        times = []
                        done, paired, connected = self.attempts(10, self.port, seconds=12, pairing_times=times)
                        pings = sorted(pinger.take())
                        elapsed = time.monotonic() - wall
                        now = thread_cpu_seconds(pid)
                        made = sum(f.handshakes() for f in floods) - made
                        # The floods' handshakes over their whole run, against what their callers'
                        # budgets let begin in it.
                        handshakes, lasted = sum(f.handshakes() for f in floods), time.monotonic() - began
                        self.assertTrue(all(flood.alive() for flood in floods))
                        opened = sum(f.opened() for f in floods)
                    finally:
                        for flood in floods:
                            flood.stop()
                    spent = {tid: now[tid] - threads.get(tid, 0.0) for tid in now}
                    loop = spent.get(pid, 0.0) / elapsed
                    rest = sum(v for tid, v in spent.items() if tid != pid) / elapsed
                    print(f"{case}: {paired}/{done} pairings, {connected}/{done} connects, pairing median "
                          f"{sorted(times)[len(times) // 2] if times else 0:.3f} s (quiet {quiet_pairing:.3f} s), "
                          f"{len(pings)} pings, median {pings[len(pings) // 2] * 1000:.1f} ms, 99 in 100 within "
                          f"{pings[len(pings) * 99 // 100] * 1000:.1f} ms, max {pings[-1] * 1000:.1f} ms "
                          f"(quiet: 99 in 100 within {quiet_pings[len(quiet_pings) * 99 // 100] * 1000:.1f} ms); "
                          f"{opened} flood connections, {handshakes} of them answered with a handshake "
                          f"({made} in the window) in {lasted:.1f} s; the daemon's loop at {loop * 100:.0f}% of a core, its other "
                          f"threads at {rest * 100:.0f}% (a handshake costs it {handshake * 1000:.1f} ms)",
                          file=sys.stderr)
                    self.assertTrue(min(paired, connected) * 10 >= done * 9,
                                    f"{paired} of {done} pairings, {connected} of {done} connects")
                    if answered:
                        self.assertLessEqual(handshakes, callers * (128 + 64 * lasted),
                                             f"the floods' {callers} callers were answered with {handshakes} "
                                             f"handshakes in {lasted:.1f} s")
                    else:
                        self.assertEqual(handshakes, 0, "a hello of finite-field groups alone was answered with a "
                                         "handshake")
                    # The link answered every ping (the pinging device gives up on one after 10 s)
                    # and kept its pace: a round trip every 240 ms on average at the slowest, where
                    # it makes one every 50 ms.
                    self.assertGreater(len(pings), 50, "the open link's pings were not answered")
        finally:
            pinger.stop()


UPGRADE_HEAD = (b"GET /extension HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                b"sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\norigin: " +
                ORIGIN.encode() + b"\r\nsec-websocket-protocol: tolva-auth." + b"h" * 43 + b"\r\n\r\n")


def alpn_names(size):
    """Protocol names for ALPN that take `size` bytes of the list (each its length byte and at most
    255 letters), beside http/1.1: what a client may offer, and the gateway passes over."""
    if size < 2:
        return [] if size == 0 else None
    names = ["x" * 255] * (size // 256)
    rest = size % 256
    if rest == 1:
        names[-1] = "x" * 254
        rest = 2
    if rest:
        names.append("x" * (rest - 1))
    return names


class SizedHello:
    """A TLS client whose hello is `total` bytes on the wire, cut into records as its library cuts
    it: its size made by the protocols it offers for ALPN beside http/1.1. `bytes` is the hello,
    which the caller sends; `finish` completes the handshake over the socket it went out on."""

    def __init__(self, total, cafile):
        pad = 0
        for _ in range(10):
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.set_alpn_protocols(["http/1.1"] + alpn_names(pad))
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            self.bytes = self.outgoing.read()
            if len(self.bytes) == total:
                return
            pad += total - len(self.bytes)
        raise AssertionError(f"no hello of {total} bytes: {len(self.bytes)}")

    def finish(self, sock):
        """Whether the handshake completes: the gateway answered the hello and took the client's
        last flight."""
        sock.settimeout(30)
        while True:
            try:
                self.tls.do_handshake()
                sock.sendall(self.outgoing.read())
                return True
            except ssl.SSLWantReadError:
                # A gateway that closed the connection may have reset it before anything was read.
                try:
                    sock.sendall(self.outgoing.read())
                    chunk = sock.recv(65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                self.incoming.write(chunk)
            except (ssl.SSLError, OSError):
                return False


class HeldGateway:
    """A server-mode daemon whose places of one caller stay taken: its authorization store becomes
    a FIFO that nobody writes once the daemon runs, and `holders` connections (a list of (source
    address, count), to `host`) send a WebSocket upgrade whose grant check reads the store and waits,
    its request read. Past its request a connection is never let go, so every newcomer of their
    caller waits for a place, up to its 5 s. With TLS (a P-256 certificate) or plain, as behind a
    TLS proxy. With `pinger`, two devices are paired before the daemon starts (`tokens`), and the
    first one's link is open and pinging (`pinger`) before the places are held."""

    def __init__(self, root, certs, tls=True, holders=((CLIENT, 8),), host="127.0.0.1", listen=None, pinger=False,
                 env=None):
        self.host, self.tls = host, tls
        self.port = free_port()
        url = f"wss://localhost:{self.port}/extension"
        args = ["--public-url", url, "--max-connections", "1000"]
        if tls:
            args += ["--tls-cert", certs["ec.chain.pem"], "--tls-key", certs["ec.sec1.key"]]
        if listen:
            args += ["--listen", listen]
        self.tokens = seed_devices(os.path.join(root, f"home-{self.port}"), url, 2) if pinger else []
        self.daemon = Daemon(root, args, self.port, env=env)
        self.pid = self.daemon.proc.pid
        self.holders, self.fifo, self.pinger = [], None, None
        # Its caller's cleanup begins once it is made: a set-up that fails stops what it started.
        try:
            self.hold(certs, holders, host, pinger)
        except BaseException:
            self.stop()
            raise

    def hold(self, certs, holders, host, pinger):
        if not self.daemon.wait_ready():
            raise AssertionError("daemon did not start: " + self.daemon.errors())
        if pinger:
            # Every 5 ms: over a few seconds, enough round trips that their p99 is no single one.
            self.pinger = Pinger(self.port, self.tokens[0], certs["ca.pem"], interval=0.005)
            if not self.pinger.ready.wait(30):
                raise AssertionError("the pinging link did not open")
        self.store = os.path.join(self.daemon.home, "remote-authorization.json")
        with open(self.store, "rb") as f:
            self.original = f.read()
        os.mkfifo(self.store + ".fifo", 0o600)
        os.replace(self.store + ".fifo", self.store)
        # Its one writer: a read of it waits for bytes that never come, not for a writer.
        self.fifo = os.open(self.store, os.O_RDWR | os.O_NONBLOCK)
        ctx = ssl.create_default_context(cafile=certs["ca.pem"]) if self.tls else None
        for source, count in holders:
            for _ in range(count):
                plain = loopback_connection(self.port, host, 10, source)
                if ctx:
                    self.holders.append(send_over_tls(ctx, plain, UPGRADE_HEAD))
                else:
                    self.holders.append(plain)
                    plain.sendall(UPGRADE_HEAD)
        # Held once the daemon has read every holder's request and the store's four threads wait
        # on the FIFO.
        deadline = time.monotonic() + 60
        while True:
            held = daemon_sockets(self.pid, self.port)
            opened = sum(name == self.store for name in open_files(self.pid))
            if opened == min(4, len(self.holders)) and all(
                    held.get(h.getsockname()[:2], ("", 1))[1] == 0 for h in self.holders):
                break
            assert time.monotonic() < deadline, f"the holders' requests were not read ({opened} store reads)"
            time.sleep(0.02)

    def holding(self):
        """How many of the holders the daemon still holds."""
        held = daemon_sockets(self.pid, self.port)
        return sum(held.get(h.getsockname()[:2], ("",))[0] == "01" for h in self.holders)

    def release(self):
        """The store a file again: the checks waiting on the FIFO read its end, the rest the file,
        and every holder is answered and gives its place back."""
        if self.fifo is None:
            return
        with open(self.store + ".tmp", "wb") as f:
            f.write(self.original)
        os.chmod(self.store + ".tmp", 0o600)
        os.replace(self.store + ".tmp", self.store)
        os.close(self.fifo)
        self.fifo = None

    def stop(self):
        if self.pinger:
            self.pinger.stop()
            self.pinger = None
        self.release()
        for h in self.holders:
            h.close()
        self.daemon.stop()


# Every place of a gateway in a network of a test's own, held by 8 addresses of one /24.
HOLDERS_OF_ALL = [(f"198.18.200.{i}", 8) for i in range(1, 9)]


def of_128_prefixes(n):
    """The n-th of 256 waiters from 128 other /24s, two addresses each."""
    return f"198.18.{n % 128}.{1 + n // 128 % 2}"


@contextlib.contextmanager
def in_own_network(test):
    """The test in a network of its own (see `own_network`), or skipped saying why."""
    leave = own_network()
    if leave is None:
        test.skipTest("needs root for a network namespace of its own")
    try:
        yield
    finally:
        leave()


@contextlib.contextmanager
def all_places_held(root, certs, **options):
    """A HeldGateway listening on every address of a network of the test's own, every place of it
    held by HOLDERS_OF_ALL."""
    gateway = HeldGateway(root, certs, holders=HOLDERS_OF_ALL, host=Prefixes.V4_HOST, listen="::", **options)
    try:
        yield gateway
    finally:
        gateway.stop()


def peer_closed(sock):
    """What the gateway did with a connection, seen from its client without reading: "open",
    "closed" (it ended or reset it, writing nothing), or "wrote" (bytes are waiting)."""
    if not select.select([sock], [], [], 0)[0]:
        return "open"
    try:
        data = sock.recv(1, socket.MSG_PEEK)
    except ConnectionResetError:
        return "closed"
    return "wrote" if data else "closed"


class WaiterFlood:
    """A process keeping `count` waiters coming to `target`:`port`, the i-th from `address(i)`, each
    a connection that `open_one` sends its first bytes on. A waiter comes again as soon as the
    gateway lets it go, and no sooner than a waiter's wait (`TURN`) after it last came: one the
    gateway closes at once comes as often as one it keeps for its 5 s. So the flood keeps a count
    of waiters, not a rate: a waiter that comes late, as on a busy machine, comes as soon as the
    flood can, and the others keep their turns. Their first turns are spread over the first
    `TURN`. For each waiter, when it last came and when it is due again (0 while its connection
    is open) are in memory this process shares, with the connections the flood has opened and
    when it last looked at them."""

    TURN = 5.0
    # How late a waiter may come and still count as in its turn.
    LATE = 1.0

    def __init__(self, port, open_one, address, count, target="127.0.0.1"):
        parent = os.getpid()
        self.count = count
        self.shared = mmap.mmap(-1, 16 + 16 * count)
        start = time.monotonic()
        due = [start + i * self.TURN / count for i in range(count)]
        struct.pack_into("d", self.shared, 8, start)
        for i in range(count):
            struct.pack_into("dd", self.shared, 16 + 16 * i, 0.0, due[i])
        self.pid = os.fork()
        if self.pid:
            return
        try:
            came = [0.0] * count
            # A connect that failed is tried again shortly; its waiter stays due, late if that goes on.
            retry = [0.0] * count
            sockets = {}  # fd: (waiter, socket)
            poller = select.poll()
            opened = 0
            while os.getppid() == parent:
                now = time.monotonic()
                struct.pack_into("d", self.shared, 8, now)
                for i in range(count):
                    if not due[i] or max(due[i], retry[i]) > now:
                        continue
                    plain = None
                    try:
                        plain = socket.create_connection((target, port), timeout=1, source_address=(address(i), 0))
                    except OSError:
                        retry[i] = time.monotonic() + 0.05
                        continue
                    came[i], due[i] = time.monotonic(), 0.0
                    opened += 1
                    try:
                        # Ended with a reset, by this process or by its end: a flood's own ends
                        # would otherwise keep their ports in TIME-WAIT for a minute after it.
                        plain.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s = open_one(plain)
                        s.setblocking(False)
                        sockets[s.fileno()] = (i, s)
                        poller.register(s, select.POLLIN | select.POLLRDHUP)
                    except OSError:
                        # Closed by the gateway before it had all it was sent.
                        plain.close()
                        due[i] = came[i] + self.TURN
                    struct.pack_into("dd", self.shared, 16 + 16 * i, came[i], due[i])
                    struct.pack_into("Q", self.shared, 0, opened)
                waits = [max(d, r) for d, r in zip(due, retry) if d]
                timeout = min(50.0, max(0.0, (min(waits) - time.monotonic()) * 1000)) if waits else 50.0
                for fd, _ in poller.poll(timeout):
                    # An answer or the end of the stream: the gateway let it go.
                    i, s = sockets.pop(fd)
                    poller.unregister(fd)
                    s.close()
                    due[i] = max(time.monotonic(), came[i] + self.TURN)
                    struct.pack_into("dd", self.shared, 16 + 16 * i, came[i], due[i])
        finally:
            os._exit(0)

    def opened(self):
        return struct.unpack_from("Q", self.shared, 0)[0]

    def kept(self):
        """How many of its waiters are in their turn now: due again no more than `LATE` ago, or
        waiting, as the flood saw no more than `LATE` ago (or, when it has not looked since, come
        within the longest the gateway keeps a waiter and `LATE`)."""
        now = time.monotonic()
        looked = struct.unpack_from("d", self.shared, 8)[0] >= now - self.LATE

        def in_turn(came, due):
            if due:
                return due >= now - self.LATE
            return looked or came >= now - self.TURN - self.LATE
        return sum(in_turn(*struct.unpack_from("dd", self.shared, 16 + 16 * i)) for i in range(self.count))

    def alive(self):
        return os.waitpid(self.pid, os.WNOHANG) == (0, 0)

    def stop(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


class WaitingBytes(unittest.TestCase):
    """Connections that wait for a place while their caller's are held, by what they sent: what
    the gateway keeps of it, closes at once, serves once a place is free, and what their waiting
    costs the daemon. Every case on a daemon of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvw-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def settled(self, gateway, sock, sent, keeps, deadline):
        """Until the daemon has taken all of the `sent` bytes of `sock` that a waiter keeps (`keeps`),
        or closed it: whether it did by `deadline`. With TLS it reads them; without, they wait in
        the kernel, so a waiter that sent what it keeps at most has them all there, and one that
        sent more is closed."""
        peer = sock.getsockname()[:2]
        while True:
            held = daemon_sockets(gateway.pid, gateway.port)
            if gateway.tls:
                taken = peer in held and held[peer][1] <= max(0, sent - keeps)
            else:
                taken = peer in held and sent <= keeps and held[peer][1] == sent
            if taken or peer_closed(sock) != "open":
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)

    def test_a_waiter_that_sent_more_than_it_keeps_is_closed_at_once_and_none_costs_more_than_a_bare_hello(self):
        hello = record_client_hello("-tls1_3", "-groups", "X25519")
        head = b"POST /extension/authorize HTTP/1.1\r\n"

        def padded(first, size):
            return first + b"\x00" * (size - len(first))

        def cases(first, keeps, what):
            # (case, what the waiter sends, whether it then sends a byte every 0.1 s, whether the
            # gateway keeps it). The first is the baseline: a waiter that showed its first bytes,
            # as a device does.
            return ((f"a bare {what}", first, False, True),
                    ("exactly what a waiter keeps", padded(first, keeps), False, True),
                    ("one byte more than a waiter keeps", padded(first, keeps + 1), False, False),
                    (f"a {what} and 22,600 bytes", first + b"\x00" * 22600, False, False),
                    ("exactly what a waiter keeps, then a byte every 0.1 s", padded(first, keeps), True, False))
        for tls, keeps, cases_of in ((True, TLS_WAITER_KEEPS, cases(hello, TLS_WAITER_KEEPS, "hello")),
                                     (False, PLAIN_WAITER_KEEPS, cases(head, PLAIN_WAITER_KEEPS, "request line"))):
            gateway = HeldGateway(self.tmp.name, self.certs, tls=tls)
            try:
                # What the daemon spends holding its places with nobody waiting: the bare waiter's
                # own cost is measured against it, so a watch that spins whatever its waiter sent
                # does not hide in the baseline the other cases are measured against.
                cpu, start = cpu_seconds(gateway.pid), time.monotonic()
                time.sleep(2.0)
                idle = (cpu_seconds(gateway.pid) - cpu) / (time.monotonic() - start)
                baseline = None
                for case, data, trickle, kept in cases_of:
                    with self.subTest(tls=tls, case=case):
                        # Every check of the case, each in its own words: a watch that spins and
                        # keeps a waiter it should have closed fails on both counts, one that only
                        # spins on its processor time alone, and one that spins without reading
                        # what the waiter sent on that time too.
                        failures = []
                        began = time.monotonic()
                        sock = loopback_connection(gateway.port, timeout=10)
                        try:
                            try:
                                sock.sendall(data)
                            except OSError:
                                pass
                            # The measurement is the pause: the daemon's processor time over wall
                            # time while the waiter waits, its 5 s run from its accept, after the
                            # connect. It begins once the daemon has read what the waiter keeps or
                            # closed it, and no later than leaves it 1.5 s.
                            latest = began + 3.2
                            if not self.settled(gateway, sock, len(data), keeps, latest):
                                failures.append(f"the daemon neither read what the waiter keeps nor closed it in "
                                                f"{latest - began:.1f} s")
                            start = time.monotonic()
                            window = min(3.0, began + 4.8 - start)
                            self.assertGreater(window, 1.5, f"{start - began:.1f} s went before the measurement")
                            cpu = cpu_seconds(gateway.pid)
                            while time.monotonic() < start + window:
                                if trickle:
                                    try:
                                        sock.send(b"\x00")
                                    except OSError:
                                        trickle = False
                                time.sleep(0.1)
                            share = (cpu_seconds(gateway.pid) - cpu) / (time.monotonic() - start)
                            outcome = peer_closed(sock)
                            held = gateway.holding()
                        finally:
                            sock.close()
                        bare = baseline is None
                        baseline = share if bare else baseline
                        print(f"{'TLS' if tls else 'plain'} waiter, {case}: {outcome}, the daemon at "
                              f"{share * 100:.1f}% of a core (a bare one: {baseline * 100:.1f}%, nobody waiting: "
                              f"{idle * 100:.1f}%)", file=sys.stderr)
                        if held != 8:
                            failures.append(f"a holder gave its place ({held} of 8 held)")
                        if outcome != ("open" if kept else "closed"):
                            failures.append(f"the waiter was {outcome}: the gateway should have " +
                                            ("kept it" if kept else "closed it at once, writing nothing"))
                        if bare and share > idle + 0.02:
                            failures.append(f"the daemon spent {share * 100:.1f}% of a core while a waiter that "
                                            f"showed its first bytes waited, more than 2 points over its "
                                            f"{idle * 100:.1f}% with nobody waiting")
                        if share > baseline + 0.02:
                            failures.append(f"the daemon spent {share * 100:.1f}% of a core while the waiter waited, "
                                            f"more than 2 points over a bare one's {baseline * 100:.1f}%")
                        if failures:
                            self.fail("; ".join(failures))
            finally:
                gateway.stop()

    def many_waiters(self, gateway, flood, waiting, seconds=10):
        """While `flood` keeps its waiters coming past the holders, once it is up (and, with
        `waiting`, when the gateway keeps them, once the daemon holds nine in ten): the daemon's
        share of a core over `seconds` (the measurement is the pause), the fewest of the flood's
        waiters that were in their turn at any look during it, the fewest the daemon held (with
        `waiting`), and the connections that came a second. Up to three measurements, until one in
        which the flood kept every waiter in its turn and the daemon held nine in ten of them:
        each is printed, and the last is returned."""
        count = flood.count

        def daemon_held():
            return gateway_connections(gateway.daemon) - len(gateway.holders)

        def lag(kept, held):
            if kept < count:
                return f"the flood lagged: only {kept} of its {count} waiters were in their turn"
            if waiting and held < count * 9 // 10:
                return (f"the daemon lagged: it held only {held} of the flood's {count} waiters (nine in ten "
                        "wanted), though the flood kept them all coming")
            return None
        # Up once every waiter has come and some have come again, every one is in its turn and,
        # when the gateway keeps them, it holds nine in ten (they come again as soon as it lets
        # them go).
        deadline = time.monotonic() + 60
        while True:
            kept, held = flood.kept(), daemon_held() if waiting else 0
            if flood.opened() >= count + 10 and lag(kept, held) is None:
                break
            if time.monotonic() >= deadline:
                self.fail(f"the floods never got going in 60 s ({flood.opened()} connections opened): " +
                          (lag(kept, held) or f"the flood's waiters had not all come yet"))
            time.sleep(0.05)
        for attempt in range(3):
            kept, held, held_sum, looks = count, count if waiting else 0, 0, 0
            opened, cpu, start = flood.opened(), cpu_seconds(gateway.pid), time.monotonic()
            while time.monotonic() < start + seconds:
                time.sleep(0.25)
                kept = min(kept, flood.kept())
                if waiting:
                    now = daemon_held()
                    held, held_sum, looks = min(held, now), held_sum + now, looks + 1
            share = (cpu_seconds(gateway.pid) - cpu) / (time.monotonic() - start)
            pace = (flood.opened() - opened) / (time.monotonic() - start)
            self.assertTrue(flood.alive(), "the flood ended")
            self.assertEqual(gateway.holding(), len(gateway.holders), "a holder gave its place")
            print(f"  {count} waiters of the flood, the fewest in their turn {kept}" +
                  (f"; the daemon held at least {held} ({held_sum / max(looks, 1):.0f} on average)" if waiting else "") +
                  f"; {pace:.1f} new a second; the daemon at {share * 100:.1f}% of a core" +
                  (f" ({lag(kept, held)}, measured again)" if lag(kept, held) and attempt < 2 else ""),
                  file=sys.stderr)
            if lag(kept, held) is None:
                break
        return share, kept, lag(kept, held), pace

    def assert_many_waiters_cost_no_more(self, gateway, flood_of, count):
        """`count` waiters that sent a hello and 22,600 bytes and stay silent cost the daemon at most
        twice what as many that sent a bare hello cost, and 2 % of a core. Each waiter of a flood
        comes again as soon as the gateway lets it go and no sooner than 5 s after it last came
        (see `WaiterFlood`): a bare one waits its 5 s, one the gateway closes at once comes as
        often, so both rows are the cost of as many connections coming alike, by what they sent.
        The rows are compared when both floods kept the same number of waiters coming."""
        hello = record_client_hello("-tls1_3", "-groups", "X25519")

        def sending(data):
            def open_one(plain):
                plain.sendall(data)
                return plain
            return open_one
        rows = []
        for what, data, waiting in (("a bare hello", hello, True), ("a hello and 22,600 bytes", hello + b"\x00" * 22600,
                                                                     False)):
            print(f"{count} waiters while {len(gateway.holders)} connections hold the places, {what} each:", file=sys.stderr)
            flood = flood_of(sending(data), count)
            try:
                rows.append(self.many_waiters(gateway, flood, waiting))
            finally:
                flood.stop()
        (bare, bare_kept, bare_lag, _), (more, more_kept, more_lag, _) = rows
        if bare_kept != more_kept or bare_lag or more_lag:
            self.fail(f"the rows are not alike: with a bare hello {bare_lag or 'every waiter in its turn'}; with a hello "
                      f"and 22,600 bytes {more_lag or 'every waiter in its turn'}")
        self.assertLessEqual(more, 2 * bare + 0.02, f"waiters that sent more than a waiter keeps cost the daemon "
                             f"{more * 100:.1f}% of a core, more than twice the {bare * 100:.1f}% of bare ones and 2 "
                             "points")

    def test_waiters_of_one_address_that_sent_more_than_a_waiter_keeps_cost_no_more_than_bare_ones(self):
        gateway = HeldGateway(self.tmp.name, self.certs)
        try:
            self.assert_many_waiters_cost_no_more(
                gateway, lambda open_one, count: WaiterFlood(gateway.port, open_one, lambda i: "127.0.0.3", count), 120)
        finally:
            gateway.stop()

    def test_waiters_of_many_prefixes_that_sent_more_than_a_waiter_keeps_cost_no_more_than_bare_ones(self):
        # Every place held by 8 addresses of one /24, and the 256 waiting turns taken from 128 other
        # /24s, two addresses each: the gateway serves none of them.
        with in_own_network(self), all_places_held(self.tmp.name, self.certs) as gateway:
            self.assert_many_waiters_cost_no_more(
                gateway, lambda open_one, count: WaiterFlood(gateway.port, open_one, of_128_prefixes, count,
                                                             target=gateway.host), 256)

    def test_the_longest_hello_and_request_a_waiter_keeps_are_served_once_a_place_is_free(self):
        # A client sends its whole hello before the gateway answers, and without TLS its whole
        # request: the longest the gateway takes fits in what a waiter keeps. The hello that
        # fills it is cut in two records, as the TLS library cuts one longer than 16 KiB.
        ca = self.certs["ca.pem"]
        for tls in (True, False):
            with self.subTest(tls=tls):
                gateway = HeldGateway(self.tmp.name, self.certs, tls=tls)
                try:
                    if tls:
                        longest, longer = SizedHello(TLS_WAITER_KEEPS, ca), SizedHello(TLS_WAITER_KEEPS + 1, ca)
                        first, too_long = longest.bytes, longer.bytes
                    else:
                        first, too_long = longest_request(), longest_request(1)
                    waiter = loopback_connection(gateway.port, timeout=30)
                    refused = loopback_connection(gateway.port, timeout=30)
                    waiter.sendall(first)
                    refused.sendall(too_long)
                    deadline = time.monotonic() + 30
                    for sock, sent in ((waiter, first), (refused, too_long)):
                        self.assertTrue(self.settled(gateway, sock, len(sent), len(first), deadline),
                                        "the daemon neither read nor closed the waiter")
                    self.assertEqual((peer_closed(waiter), peer_closed(refused)), ("open", "closed"))
                    gateway.release()
                    if tls:
                        self.assertTrue(longest.finish(waiter), "the longest hello was not served")
                    else:
                        line, _, body = split_response(read_all(waiter, 30))
                        self.assertEqual((line, body), ("HTTP/1.1 401 Unauthorized", b'{"error":"invalid_authorization"}'))
                    waiter.close()
                    refused.close()
                    # Served at once, without waiting, the same: the longest is answered, and with
                    # TLS a hello longer still closed before its handshake.
                    for size, served in ((0, True), (1, False)) if tls else ((0, True),):
                        with loopback_connection(gateway.port, timeout=30) as sock:
                            if tls:
                                hello = SizedHello(TLS_WAITER_KEEPS + size, ca)
                                sock.sendall(hello.bytes)
                                self.assertEqual(hello.finish(sock), served, size)
                            else:
                                sock.sendall(longest_request())
                                line, _, _ = split_response(read_all(sock, 30))
                                self.assertEqual(line, "HTTP/1.1 401 Unauthorized")
                finally:
                    gateway.stop()


    def test_a_plain_waiter_that_half_closes_after_its_whole_request_is_answered_and_a_reset_one_is_not(self):
        # Behind a TLS proxy: a waiter that ends its side once its whole request is in keeps its
        # turn and is answered once a place frees; one that ends it before its body is whole, or
        # resets its connection, has gone and is let go while the places are still held.
        body = json.dumps({"action": "pair", "next_token": "n" * 43}).encode()
        request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " + b"p" * 43 +
                   b"\r\ncontent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        gateway = HeldGateway(self.tmp.name, self.certs, tls=False)
        try:
            rows = {"whole, then a half-close": request, "short of its body, then a half-close": request[:-1],
                    "whole, then a reset": request}
            socks, inodes = {}, {}
            deadline = time.monotonic() + 30
            for what, sent in rows.items():
                sock = loopback_connection(gateway.port, timeout=30)
                sock.sendall(sent)
                socks[what] = sock
            # Each a waiter the daemon holds, its bytes unread.
            while len(inodes) < len(rows):
                self.assertLess(time.monotonic(), deadline, "the daemon never took the waiters")
                held = daemon_sockets(gateway.pid, gateway.port)
                for what, sock in socks.items():
                    if sock.getsockname()[:2] in held:
                        inodes[what] = held[sock.getsockname()[:2]][2]
                time.sleep(0.01)
            for what, sock in socks.items():
                if "reset" in what:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                else:
                    sock.shutdown(socket.SHUT_WR)
            gone = [what for what in rows if what != "whole, then a half-close"]
            while any(socket_open(gateway.pid, inodes[what]) for what in gone):
                self.assertLess(time.monotonic(), deadline, "the daemon kept a waiter whose peer had gone")
                time.sleep(0.01)
            kept = socks["whole, then a half-close"]
            self.assertEqual(peer_closed(kept), "open", "the waiter that half-closed after its request was let go")
            self.assertEqual(peer_closed(socks["short of its body, then a half-close"]), "closed")
            gateway.release()
            line, _, answer = split_response(read_all(kept, 30))
            self.assertEqual((line, answer), ("HTTP/1.1 401 Unauthorized", b'{"error":"invalid_authorization"}'))
        finally:
            for sock in socks.values():
                sock.close()
            gateway.stop()


class Tricklers(unittest.TestCase):
    """Waiting connections that send a byte a segment as fast as their senders can: what they cost
    the daemon in processor time and wakes against the same daemon before them, and how soon the
    daemon lets them go once their senders end."""

    # What the daemon's threads may be woken a second for each waiter, beside what they are woken
    # without one: a waiter's looks that find nothing come 10 ms apart and then twice as far each
    # time, each a few threads' wakes, and it comes again every 5 s. A look every 10 ms would be
    # hundreds.
    WAKES_A_WAITER = 40
    # The fewest segments a second the senders must make for the daemon's share of a core to tell
    # a paced watch from one woken by every segment, which spends microseconds on each: fewer, on a
    # machine that leaves them little, and the share is printed but not judged.
    SEGMENTS_JUDGED = 100_000

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvt-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_one_byte_tricklers_of_one_address_cost_little_and_leave_when_they_go(self):
        gateway = HeldGateway(self.tmp.name, self.certs, pinger=True)
        try:
            self.assert_tricklers_cost_little(gateway, lambda n: "127.0.0.3", 120, "127.0.0.3")
        finally:
            gateway.stop()

    def test_one_byte_tricklers_of_many_prefixes_cost_little_and_leave_when_they_go(self):
        # Every place held by 8 addresses of one /24; the 256 waiting turns taken by tricklers of
        # 128 other /24s, two addresses each.
        with in_own_network(self), all_places_held(self.tmp.name, self.certs, pinger=True) as gateway:
            self.assert_tricklers_cost_little(gateway, of_128_prefixes, 256, "198.18.7.1", gateway.host)

    def assert_tricklers_cost_little(self, gateway, address, count, device_source, host="127.0.0.1"):
        """`count` waiters that send a hello and then a byte a segment as fast as their senders can,
        short of what a waiter keeps: the daemon at most a quarter of a core (for a build without
        optimisation, 40 %) and its threads woken at most `WAKES_A_WAITER` times a second for each
        waiter more than with its link alone. Once their senders end, the daemon lets them all go
        within the bound the README gives (320 ms, each), and a device of their address that comes
        next gets in on its first try once a place is free. The senders run at the priority of
        what runs beside them, so that a busy machine leaves them their share; the open link's
        pings are printed, beside the same link's before them."""
        hello = record_client_hello("-tls1_3", "-groups", "X25519")
        pinger = gateway.pinger
        # Over the same spell as the flood's, before it: the link's pings and the daemon's wakes.
        pinger.take()
        woken, start = wakes(gateway.pid), time.monotonic()
        time.sleep(8)
        quiet = pinger.take()
        quiet_wakes = (wakes(gateway.pid) - woken) / (time.monotonic() - start)
        # The daemon's sockets without the tricklers: a connection its peer ended or reset stays
        # the daemon's until the daemon closes it, whatever the kernel's table shows of it.
        before = daemon_socket_count(gateway.pid)
        flood = TrickleFlood(gateway.port, address, count, hello, target=host, niceness=0)
        try:
            deadline = time.monotonic() + 60
            while flood.opened() < count + 10 or gateway_connections(gateway.daemon) < len(gateway.holders) + count * 9 // 10:
                self.assertLess(time.monotonic(), deadline, "the tricklers never got going")
                time.sleep(0.05)
            pinger.take()
            sent, cpu, woken, start = flood.segments(), cpu_seconds(gateway.pid), wakes(gateway.pid), time.monotonic()
            time.sleep(8)
            elapsed = time.monotonic() - start
            share = (cpu_seconds(gateway.pid) - cpu) / elapsed
            woken = (wakes(gateway.pid) - woken) / elapsed
            pings = pinger.take()
            sent = (flood.segments() - sent) / elapsed
            self.assertTrue(flood.alive())
        finally:
            flood.stop()
        ended = time.monotonic()
        p99 = [sorted(taken)[int(len(taken) * 0.99)] for taken in (quiet, pings)]
        print(f"{count} one-byte tricklers of {len(gateway.holders)} holders' caller, {sent:.0f} segments a second: "
              f"the daemon at {share * 100:.1f}% of a core, woken {woken:.0f} times a second ({quiet_wakes:.0f} "
              f"before them); pings p99 {p99[1] * 1000:.2f} ms, {p99[0] * 1000:.2f} ms before them", file=sys.stderr)
        # A build without optimisation spends several times what a release one does on each look
        # and wake: its bound is looser, and still far below what a watch woken by every segment
        # costs (a whole core).
        optimised = os.environ.get("TOLVA_BUILD_OPTIMISED", "1") != "0"
        most = 0.25 if optimised else 0.40
        errors = []
        judged = sent >= self.SEGMENTS_JUDGED and not SANITIZERS
        if share > most and judged:
            errors.append(f"the daemon at {share * 100:.1f}% of a core, more than {most * 100:.0f}%")
        if woken > quiet_wakes + count * self.WAKES_A_WAITER:
            errors.append(f"the daemon woken {woken:.0f} times a second, more than {quiet_wakes:.0f} before the "
                          f"tricklers and {self.WAKES_A_WAITER} for each of the {count}")
        # Gone, each is let go at its next look, 320 ms after the last at most.
        while daemon_socket_count(gateway.pid) > before:
            self.assertLess(time.monotonic(), ended + 30, "the daemon kept tricklers that had gone")
            time.sleep(0.01)
        gone = time.monotonic() - ended
        print(f"  the daemon let the last of them go {gone * 1000:.0f} ms after their senders ended", file=sys.stderr)
        if gone > 2:
            errors.append(f"the last trickler let go {gone:.1f} s after its sender ended")
        # The device waits for its place behind no departed trickler, and takes it once one is free.
        device = DeviceLink(gateway.port, gateway.tokens[1], "inst-past-tricklers",
                            ssl.create_default_context(cafile=self.certs["ca.pem"]), host=host, source=device_source)
        result = []
        opening = threading.Thread(target=lambda: result.append(device.open()))
        opening.start()
        try:
            while device.sock is None or device.sock.getsockname()[:2] not in daemon_sockets(gateway.pid, gateway.port):
                self.assertLess(time.monotonic(), ended + 60, f"the device's connection never reached the daemon")
                self.assertEqual(result, [], "the device was refused before its connection reached the daemon")
                time.sleep(0.01)
            gateway.release()
            opening.join(60)
            if result != [True]:
                errors.append("the device did not get in on its first try")
        finally:
            opening.join(60)
            device.close()
        self.assertEqual(errors, [])
        if SANITIZERS:
            self.skipTest(f"the daemon's share of a core was not held to its bound: built with "
                          f"{' and '.join(SANITIZERS)}, it spends several times what it allows")
        if not judged:
            self.skipTest(f"the daemon's share of a core was not held to its bound: the senders made {sent:.0f} "
                          f"segments a second, fewer than the {self.SEGMENTS_JUDGED} that tell a watch woken by "
                          "each from a paced one")


class SilentSink:
    """A listener on `host` that takes connections and reads nothing of them, each closed `hold`
    seconds after it came, as the gateway ends a waiter; its receive buffers as small as a
    waiter's, so the kernel keeps and compacts what its peers send as it does for the gateway."""

    def __init__(self, host, hold):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        # A port of the kernel's choosing, but never the one other tests' daemons bind.
        while True:
            self.listener = socket.socket(family, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            self.listener.bind((host, 0))
            if self.listener.getsockname()[1] != DEFAULT_PORT:
                break
            self.listener.close()
        self.listener.listen(1024)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.hold = hold
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        held = collections.deque()
        while not self.stopping.is_set():
            try:
                held.append((time.monotonic() + self.hold, self.listener.accept()[0]))
            except (socket.timeout, BlockingIOError):
                pass
            except OSError:
                time.sleep(0.01)
            while held and held[0][0] <= time.monotonic():
                held.popleft()[1].close()
        for _, conn in held:
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
        self.listener.close()


def daemon_socket_count(pid):
    """How many sockets process `pid` has open."""
    return sum(name.startswith("socket:[") for name in open_files(pid))


class TrickleFlood:
    """Processes holding `held` connections to the port in all, the n-th from `address(n)`, each
    sending `first` and then one byte a segment (TCP_NODELAY) as fast as its socket takes them,
    stopping short of what a waiter keeps (or after `limit` bytes), with `flags` (urgent data, for
    one); a connection the server ends is replaced at once. `open_one`, when given, takes each new
    connection to where its bytes go instead of sending `first`. At the lowest priority unless
    `niceness` says otherwise, as an attacker's own processor is not the gateway's: up to four,
    one for every three cores this process may run on. Half of them end with a reset, half with
    their end of the stream."""

    def __init__(self, port, address, held, first, target="127.0.0.1", limit=None, flags=0, open_one=None,
                 niceness=19):
        parent = os.getpid()
        processes = max(1, min(4, len(os.sched_getaffinity(0)) // 3))
        # Two counts for each process, opened and sent, each written by its process alone.
        self.counters = mmap.mmap(-1, 16 * processes)
        self.pids = []
        for p in range(processes):
            pid = os.fork()
            if pid:
                self.pids.append(pid)
                continue
            try:
                os.nice(niceness)
                mine = held // processes + (1 if p < held % processes else 0)
                if limit is None:
                    limit = TLS_WAITER_KEEPS - len(first) - 1
                sockets = {}  # fd: [socket, bytes sent]
                n = p
                while os.getppid() == parent:
                    while len(sockets) < mine:
                        n += processes
                        try:
                            s = socket.create_connection((target, port), timeout=1, source_address=(address(n), 0))
                        except OSError:
                            break
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        if n % 2:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        try:
                            if open_one:
                                open_one(s)
                            else:
                                s.sendall(first)
                        except (OSError, ssl.SSLError):
                            s.close()
                            break
                        s.setblocking(False)
                        sockets[s.fileno()] = [s, 0]
                        struct.pack_into("Q", self.counters, 16 * p, struct.unpack_from("Q", self.counters, 16 * p)[0] + 1)
                    sent = 0
                    for entry in sockets.values():
                        if entry[1] < limit:
                            try:
                                entry[0].send(b"\x00", flags)
                                entry[1] += 1
                                sent += 1
                            except OSError:
                                pass
                    struct.pack_into("Q", self.counters, 16 * p + 8,
                                     struct.unpack_from("Q", self.counters, 16 * p + 8)[0] + sent)
                    # The server's end of a connection: it closed it.
                    for s in select.select([e[0] for e in sockets.values()], [], [], 0 if sent else 0.01)[0]:
                        try:
                            if s.recv(1):
                                continue
                        except BlockingIOError:
                            continue
                        except OSError:
                            pass
                        sockets.pop(s.fileno())
                        s.close()
            finally:
                os._exit(0)

    def opened(self):
        return sum(struct.unpack_from("Q", self.counters, 16 * p)[0] for p in range(len(self.pids)))

    def segments(self):
        return sum(struct.unpack_from("Q", self.counters, 16 * p + 8)[0] for p in range(len(self.pids)))

    def alive(self):
        return all(os.waitpid(pid, os.WNOHANG) == (0, 0) for pid in self.pids)

    def stop(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.pids = []


def hello_in_records(ctx, size):
    """A TLS client's state and its hello re-cut into records of `size` bytes on the wire each, as
    a client or a proxy that sends in pieces may cut it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    record = outgoing.read()
    message, room = record[5:5 + int.from_bytes(record[3:5], "big")], size - 5
    records = [record[:3] + len(message[i:i + room]).to_bytes(2, "big") + message[i:i + room]
               for i in range(0, len(message), room)]
    return tls, incoming, outgoing, records


def finish_over_bio(sock, tls, incoming, outgoing):
    """Completes the handshake of `tls` over `sock`; whether it did."""
    while True:
        try:
            tls.do_handshake()
            sock.sendall(outgoing.read())
            return True
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            chunk = sock.recv(65536)
            if not chunk:
                return False
            incoming.write(chunk)


def request_over_bio(sock, tls, incoming, outgoing, request):
    """`request` over the finished TLS of `sock`, and the whole answer up to its close."""
    tls.write(request)
    sock.sendall(outgoing.read())
    answer = b""
    while True:
        try:
            data = tls.read(65536)
            if not data:
                return answer
            answer += data
        except ssl.SSLWantReadError:
            chunk = sock.recv(65536)
            if not chunk:
                return answer
            incoming.write(chunk)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return answer


NOT_FOUND = b"GET /nothing HTTP/1.1\r\nhost: localhost\r\nx-pad: " + b"p" * 416 + b"\r\n\r\n"


class WaitingRequests(unittest.TestCase):
    """Clients whose first bytes arrive in pieces, or whose heads are as long as the gateway takes
    and a little longer, while their caller's places are held and as they come free, against the
    same with places free: each gets the same answer either way."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvq-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def client(self, gateway, tls, start, source, outcomes):
        """One client at `start`, from `source`: with TLS its hello in records of 64 bytes 3 ms
        apart, without it its request in pieces of 32 bytes 10 ms apart; then the request's answer,
        which must be the gateway's 404. What went wrong goes into `outcomes`, or None."""
        time.sleep(max(0.0, start - time.monotonic()))
        try:
            with loopback_connection(gateway.port, gateway.host, 30, source) as sock:
                if tls:
                    state = hello_in_records(ssl.create_default_context(cafile=self.certs["ca.pem"]), 64)
                    for record in state[3]:
                        sock.sendall(record)
                        time.sleep(0.003)
                    if not finish_over_bio(sock, *state[:3]):
                        outcomes.append("its handshake failed")
                        return
                    answer = request_over_bio(sock, *state[:3], NOT_FOUND)
                else:
                    for i in range(0, len(NOT_FOUND), 32):
                        sock.sendall(NOT_FOUND[i:i + 32])
                        time.sleep(0.01)
                    answer = read_all(sock, 30)
        except (OSError, ssl.SSLError) as e:
            outcomes.append(f"{type(e).__name__}: {e}")
            return
        line = answer.split(b"\r\n", 1)[0]
        outcomes.append(None if line == b"HTTP/1.1 404 Not Found" else f"answered {line[:60]!r}")

    def clients(self, gateway, tls, count, spread, source, release=None):
        """`count` clients started over `spread` seconds, the i-th from `source(i)`; with `release`,
        the held places come free as the last of them starts. What went wrong, by client."""
        outcomes, threads = [], []
        start = time.monotonic() + 0.05
        for i in range(count):
            t = threading.Thread(target=self.client,
                                 args=(gateway, tls, start + spread * i / count, source(i), outcomes))
            t.start()
            threads.append(t)
        if release:
            time.sleep(max(0.0, start + spread - time.monotonic()))
            release()
        for t in threads:
            t.join(60)
        return [o for o in outcomes if o is not None] + ["no outcome"] * (count - len(outcomes))

    def pieces_rounds(self, what, holders, host, listen, source, modes=((True, 60), (False, 120))):
        """Three rounds, with TLS and without, of as many clients as `modes` gives, sending in
        pieces, started over the 0.3 s before the held places come free, and then as many with
        places free: none fails. With TLS 60 of one caller, whose handshakes come back at 64 a
        second after 128 at once; without, 120, as many as a caller's waiting room holds."""
        for tls, count in modes:
            for round in range(3):
                with self.subTest(what=what, tls=tls, round=round):
                    gateway = HeldGateway(self.tmp.name, self.certs, tls=tls, holders=holders, host=host, listen=listen)
                    try:
                        waited = self.clients(gateway, tls, count, 0.3, source, gateway.release)
                        free = self.clients(gateway, tls, count, 0.3, source)
                    finally:
                        gateway.stop()
                    print(f"{what}, {'TLS' if tls else 'plain'}, round {round + 1}: {len(waited)} of {count} failed "
                          f"as places came free, {len(free)} of {count} with places free", file=sys.stderr)
                    self.assertEqual((waited, free), ([], []))

    def test_hellos_and_requests_in_pieces_are_answered_as_held_places_free_and_when_free(self):
        # Clients of the holders' caller, waiting for its places: as many as its waiting room holds.
        self.pieces_rounds("one caller's 8 places", ((CLIENT, 8),), "127.0.0.1", None, lambda i: CLIENT)
        # The whole gateway held, by 8 addresses of one /24; clients of 60 other /24s waiting for any
        # place to come free. Without TLS the gateway listens on loopback alone, behind a proxy
        # whose connections are all of one caller.
        with in_own_network(self):
            self.pieces_rounds("all 64 places", HOLDERS_OF_ALL, Prefixes.V4_HOST, "::", lambda i: f"198.18.{i}.1",
                               modes=((True, 60),))

    def test_a_head_gets_one_answer_whether_it_waited_or_not(self):
        # Its request line, its fields and the blank line that ends them: 16,384 bytes and 100
        # fields at most, answered; longer, or with more fields, closed with nothing written.
        def head(size, fields):
            start = b"GET /nothing HTTP/1.1\r\nhost: localhost\r\n"
            # `fields` in all: the host, these and the padding.
            more = b"".join(b"x-%05d: field\r\n" % i for i in range(fields - 2))
            pad = size - len(start) - len(more) - len(b"x-pad: \r\n\r\n")
            return start + more + b"x-pad: " + b"p" * pad + b"\r\n\r\n"
        sizes = (16300, 16350, 16383, 16384, 16385, 16400, 16420, 16421, 16430, 16450, 16500, 16555, 16556, 16596,
                 16597, 16650, 16700)
        cases = [(size, fields) for size in sizes for fields in (2, 100)] + [(2000, 101), (16384, 101), (16384, 1000)]
        for case in cases:
            self.assertEqual(len(head(*case)), case[0])
        gateway = HeldGateway(self.tmp.name, self.certs, tls=False)
        try:
            def answers(socks):
                return [split_response(read_all(sock, 30))[0] for sock in socks]
            waiting = [loopback_connection(gateway.port, timeout=30) for _ in cases]
            for sock, case in zip(waiting, cases):
                sock.sendall(head(*case))
            deadline = time.monotonic() + 30
            for sock, case in zip(waiting, cases):
                peer = sock.getsockname()[:2]
                while peer not in daemon_sockets(gateway.pid, gateway.port) and peer_closed(sock) == "open":
                    self.assertLess(time.monotonic(), deadline, "the daemon never took a waiter")
                    time.sleep(0.01)
            gateway.release()
            waited = answers(waiting)
            served = []
            for case in cases:
                with loopback_connection(gateway.port, timeout=30) as sock:
                    sock.sendall(head(*case))
                    served.append(answers([sock])[0])
            for sock in waiting:
                sock.close()
        finally:
            gateway.stop()
        table = []
        for (size, fields), w, f in zip(cases, waited, served):
            expected = "HTTP/1.1 404 Not Found" if size <= 16384 and fields <= 100 else ""
            table.append((size, fields, w or "closed", f or "closed"))
            with self.subTest(size=size, fields=fields):
                self.assertEqual((w, f), (expected, expected))
        print("\n".join(f"  head of {size} bytes, {fields} fields: waited {w}; with a place free {f}"
                        for size, fields, w, f in table), file=sys.stderr)


class WaitingMemory(unittest.TestCase):
    """What waiting connections hold of the daemon's memory, by what they sent."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvm-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    # What the kept bytes may cost beyond themselves: a buffer holds a little more than its bytes
    # and the allocator keeps some room of its own, far less than a waiter's bytes over again,
    # which a buffer grown by doubling would hold.
    KEPT_AT_MOST = 1.5

    def test_waiters_at_what_they_keep_hold_that_and_no_more(self):
        # 256 waiters of 128 /24s while 8 addresses of another hold every place, each waiting its
        # 5 s and replaced as it ends, in one daemon: first each with a bare hello, then, once they
        # have gone and the daemon's high-water mark of memory is set back to what it holds then,
        # each with what a waiter keeps. What the bare ones took (their connections, their
        # watches) the kept ones take again, from memory the daemon holds already: the mark rises
        # by what they keep, 22,533 bytes each, and by less than half as much again besides. The
        # allocator fills what it hands out (its perturb tunable), so that all of a buffer is in
        # memory, not only the pages its bytes were written to: a buffer that holds twice its
        # bytes shows twice.
        hello = record_client_hello("-tls1_3", "-groups", "X25519")
        filled = {"GLIBC_TUNABLES": "glibc.malloc.perturb=165"}
        with in_own_network(self), all_places_held(self.tmp.name, self.certs, env=filled) as gateway:
            for data in (hello, hello + b"\x00" * (TLS_WAITER_KEEPS - len(hello))):
                def open_one(plain, data=data):
                    plain.sendall(data)
                    return plain

                def waiting():
                    return [v for k, v in daemon_sockets(gateway.pid, gateway.port).items()
                            if k[0].startswith("198.18.") and not k[0].startswith("198.18.200.")]

                if data is not hello:
                    # The bare ones gone, the mark set back to what the daemon holds now.
                    deadline = time.monotonic() + 30
                    while waiting():
                        self.assertLess(time.monotonic(), deadline, "the bare hellos' waiters were never let go")
                        time.sleep(0.05)
                    with open(f"/proc/{gateway.pid}/clear_refs", "w") as f:
                        f.write("5")
                    base = memory_of(gateway.pid)["VmRSS"]
                flood = Flood(gateway.port, open_one, of_128_prefixes, held=256, per_second=1000, target=gateway.host)
                try:
                    # Three rounds of waiters, and then every waiter in and its bytes taken:
                    # nothing unread at the daemon's end.
                    deadline = time.monotonic() + 90
                    while True:
                        held = waiting()
                        if flood.opened() >= 3 * 256 and len(held) == 256 and all(v[1] == 0 for v in held):
                            break
                        self.assertLess(time.monotonic(), deadline,
                                        f"{flood.opened()} waiters came, {len(held)} of them in")
                        time.sleep(0.02)
                    mark = memory_of(gateway.pid)["VmHWM"]
                finally:
                    flood.stop()
        kept = 256 * TLS_WAITER_KEEPS
        rise = mark - base
        print(f"256 waiters that each sent what a waiter keeps, after as many that sent a bare hello: the daemon's "
              f"high-water mark {rise / 2**20:.2f} MiB above what it held, {rise / kept:.2f} times what they keep "
              f"({kept / 2**20:.2f} MiB)", file=sys.stderr)
        if SANITIZERS:
            self.skipTest(f"the high-water mark was not held to its bound: built with {' and '.join(SANITIZERS)}, the "
                          f"daemon's allocator and shadow memory grow it far beyond what a waiter keeps")
        self.assertLessEqual(rise, self.KEPT_AT_MOST * kept)


def memory_of(pid):
    """The memory figures of /proc/`pid`/status (VmRSS, VmHWM and the like), in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith(" kB"):
                out[name] = int(value.split()[0]) * 1024
    return out


def longest_request(more=0):
    """An authorization request whose head (a padding header makes it so) is as long as the
    request buffer takes and whose body is as long as an authorization body may be, its credential
    no pairing's; with `more` bytes after it."""
    body = json.dumps({"action": "pair", "next_token": "n" * 43, "label": "Longest"}).encode()
    body += b" " * (4096 - len(body))
    head = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " + b"p" * 43 +
            b"\r\ncontent-type: application/json\r\ncontent-length: 4096\r\nx-pad: ")
    head += b"x" * (16384 - len(head) - 4) + b"\r\n\r\n"
    return head + body + b" " * more


def closed_cleanly(sock, limit=30):
    """Ends `sock`'s side once its peer has ended its own, and waits for the connection to close:
    whether it closed as both ends agreed, rather than reset by its peer before or after its end
    (which on many systems drops what the client had not read yet, an answer and all). Raises
    when it does not close within `limit` seconds."""
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        return False
    deadline = time.monotonic() + limit
    # The kernel's own state of the connection: closed once the peer acknowledged this end, or
    # at once when it reset the connection.
    while sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != 7:
        if time.monotonic() >= deadline:
            raise AssertionError(f"the connection did not close in {limit} s after both ends")
        time.sleep(0.005)
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0


def answer_while_sending(port, ctx, request, source, limit=30, close_after=False):
    """Sends `request` on a new connection to `port` (over TLS when `ctx` is given), reading as it
    sends, as a client that goes on sending its body whatever comes back; the whole answer up to
    the connection's end, and how it ended ("end", or "reset" with the answer read before it).
    With `close_after`, once the gateway has ended the connection its client closes its own side
    too, and an end the gateway then resets is "reset" as well."""
    sock = loopback_connection(port, timeout=limit, source=source)

    def ended():
        return "end" if not close_after or closed_cleanly(sock, limit) else "reset"
    try:
        tls = None
        pending = request
        if ctx:
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
            if not finish_over_bio(sock, tls, incoming, outgoing):
                return b"", "reset"
            tls.write(request)
            pending = outgoing.read()
        sock.setblocking(False)
        answer = b""
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return answer, "stalled"
            readable, writable, _ = select.select([sock], [sock] if pending else [], [], left)
            if writable:
                try:
                    pending = pending[sock.send(pending[:65536]):]
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    pending = b""
            if not readable:
                continue
            try:
                chunk = sock.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                return answer, "reset"
            if not chunk:
                return answer, ended()
            if not tls:
                answer += chunk
                continue
            incoming.write(chunk)
            try:
                while True:
                    data = tls.read(65536)
                    if not data:
                        return answer, ended()
                    answer += data
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return answer, ended()
    finally:
        sock.close()


class LingeringClose(unittest.TestCase):
    """Answers the gateway gives before it has read a request whole, a body past its limit or a
    caller past its rate limit, to a client that goes on sending what it had to send: read whole,
    every time, over TLS and plainly. Closed with those bytes unread, a connection is reset, and the
    reset can reach the client before the answer does."""
    # Every try over TLS is a handshake of the one local caller the tests are: the four rows'
    # tries and the spent requests stay within the 128 it may begin at once.
    TRIES = 24
    RATE = 8

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvl-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.gateways = {}
        for tls in (True, False):
            port = free_port()
            if tls:
                args = ["--public-url", f"wss://localhost:{port}/extension", "--tls-cert", cls.certs["ec.chain.pem"],
                        "--tls-key", cls.certs["ec.sec1.key"]]
                path = b"/extension/authorize"
            else:
                args = ["--public-url", f"ws://127.0.0.1:{port}"]
                path = b"/authorize"
            # A few requests a minute of each address (and 16 times as many of all): the rest are
            # refused before their bodies are read.
            daemon = Daemon(cls.tmp.name, args + ["--authorize-rate-limit", str(cls.RATE)], port)
            cls.addClassCleanup(daemon.stop)
            if not daemon.wait_ready():
                raise RuntimeError("daemon did not start: " + daemon.errors())
            cls.gateways[tls] = (daemon, path)

    def context(self):
        ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def test_a_client_that_goes_on_sending_reads_the_whole_refusal_every_time(self):
        credential = b"authorization: Bearer " + b"a" * 32 + b"\r\n"
        # Past the 4,096 bytes a body may take, and past what a first read of the head takes with it.
        chunked = b"".join(b"3e8\r\n" + b"x" * 1000 + b"\r\n" for _ in range(24))
        declared = b" " * 32768
        invalid = ("HTTP/1.1 400 Bad Request", b'{"error":"invalid_request"}')
        limited = ("HTTP/1.1 429 Too Many Requests", b'{"error":"rate_limited"}')
        for tls in (True, False):
            daemon, path = self.gateways[tls]
            ctx = self.context() if tls else None
            head = b"POST " + path + b" HTTP/1.1\r\nhost: localhost\r\n" + credential
            # Each chunked try from an address of its own, within its rate; the rate limit's tries
            # from one whose requests of the minute are spent.
            for _ in range(self.RATE):
                spent, _ = answer_while_sending(daemon.port, ctx, head + b"content-length: 0\r\n\r\n", CLIENT)
                self.assertTrue(spent.startswith(b"HTTP/1.1 400 "), spent)
            rows = (("a chunked body past its limit", head + b"transfer-encoding: chunked\r\n\r\n" + chunked,
                     lambda i: f"127.0.{8 + tls}.{i + 1}", invalid),
                    ("a declared body past the rate limit",
                     head + b"content-length: %d\r\n\r\n" % len(declared) + declared, lambda i: CLIENT, limited))
            # A client that reads the answer to its end and then closes its side sees the connection
            # close as both ends agree, never reset: many systems drop what a reset finds unread,
            # an answer and all, so a reset is an answer lost there.
            for (what, request, source, expected), close_after in itertools.product(rows, (False, True)):
                with self.subTest(tls=tls, what=what, close_after=close_after):
                    ends = collections.Counter()
                    missed = 0
                    for i in range(self.TRIES):
                        answer, end = answer_while_sending(daemon.port, ctx, request, source(i),
                                                           close_after=close_after)
                        ends[end] += 1
                        line, _, body = split_response(answer) if b"\r\n\r\n" in answer else ("", [], answer)
                        if (line, body) != expected:
                            missed += 1
                    print(f"lingering close, {'TLS' if tls else 'plain'}, {what}"
                          f"{', then closed' if close_after else ''}: {missed} of {self.TRIES} answers missed; "
                          f"ends {dict(ends)}", file=sys.stderr)
                    self.assertEqual(missed, 0, f"{missed} of {self.TRIES} tries saw no whole answer ({dict(ends)})")
                    self.assertEqual(ends["stalled"], 0)
                    if close_after:
                        self.assertEqual(ends["end"], self.TRIES, f"the gateway reset connections whose clients "
                                         f"read its answer and closed ({dict(ends)})")


    def test_a_client_that_stops_sending_but_stays_open_is_let_go_once_the_linger_is_over(self):
        """An answer given before the request was read whole lingers for a client that then sends
        nothing more and keeps its side open only as long as the lingering's second: then the
        gateway closes its descriptor, and gives back the place it held."""
        credential = b"authorization: Bearer " + b"a" * 32 + b"\r\n"
        for tls in (True, False):
            daemon, path = self.gateways[tls]
            with self.subTest(tls=tls):
                # A body declared past its limit is refused before it is read: its first 8 KiB are
                # on their way, and nothing follows them.
                request = (b"POST " + path + b" HTTP/1.1\r\nhost: localhost\r\n" + credential +
                           b"content-length: 32768\r\n\r\n" + b" " * 8192)
                sock = loopback_connection(daemon.port, timeout=10, source=f"127.0.{12 + tls}.1")
                try:
                    incoming = tls_session = None
                    if tls:
                        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                        tls_session = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
                        self.assertTrue(finish_over_bio(sock, tls_session, incoming, outgoing))
                        tls_session.write(request)
                        request = outgoing.read()
                    sock.sendall(request)
                    # The answer, then the gateway's end of its side; this side stays open.
                    raw = b""
                    while True:
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        raw += chunk
                    answered = time.monotonic()
                    if tls:
                        incoming.write(raw)
                        answer = b""
                        with contextlib.suppress(ssl.SSLError):
                            while data := tls_session.read(65536):
                                answer += data
                    else:
                        answer = raw
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
                    name = sock.getsockname()[:2]
                    held = True
                    while held and time.monotonic() - answered < 20:
                        held = name in daemon_sockets(daemon.proc.pid, daemon.port)
                        if held:
                            time.sleep(0.05)
                    took = time.monotonic() - answered
                    print(f"lingering close, {'TLS' if tls else 'plain'}, a client that stopped sending: its "
                          f"descriptor closed {took * 1000:.0f} ms after the answer", file=sys.stderr)
                    self.assertFalse(held, "the gateway still held the connection of a client that stopped "
                                     "sending 20 s after it answered")
                finally:
                    sock.close()


class KeysAndPlainServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvk-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, cert, key):
        port = free_port()
        return Daemon(self.tmp.name, ["--public-url", f"wss://localhost:{port}/", "--tls-cert", self.certs[cert],
                                      "--tls-key", self.certs[key]], port)

    def test_key_forms(self):
        for cert, key in (("rsa.chain.pem", "rsa.pkcs1.key"), ("ec.chain.pem", "ec.sec1.key")):
            daemon = self.start(cert, key)
            try:
                self.assertTrue(daemon.wait_ready(), daemon.errors())
                ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
                with loopback_connection(daemon.port, timeout=5) as plain:
                    with ctx.wrap_socket(plain, server_hostname="localhost") as tls:
                        tls.sendall(b"GET /nothing HTTP/1.1\r\n\r\n")
                        self.assertTrue(read_all(tls).startswith(b"HTTP/1.1 404 "))
            finally:
                daemon.stop()

    def failed_start(self, cert, key):
        """Starts the daemon on files that cannot serve and returns its standard error and the
        line of its error, once it has ended, non-zero, with nothing listening on its port."""
        daemon = self.start_paths(cert, key)
        try:
            self.assertNotEqual(daemon.proc.wait(timeout=15), 0)
            errors = daemon.errors()
            lines = [line for line in errors.splitlines() if line.startswith("error: ")]
            self.assertEqual(len(lines), 1, errors)
            with self.assertRaises(ConnectionRefusedError):
                loopback_connection(daemon.port, timeout=5).close()
            return errors, lines[0]
        finally:
            daemon.stop()

    def start_paths(self, cert, key):
        port = free_port()
        return Daemon(self.tmp.name, ["--public-url", f"wss://localhost:{port}/", "--tls-cert", cert, "--tls-key", key],
                      port)

    def test_unusable_tls_files_are_named_with_their_cause(self):
        c = self.certs
        missing = os.path.join(self.tmp.name, "no such.key")
        hostile = os.path.join(self.tmp.name, "key\x1b]0;owned\x07\x1b[2J.pem")
        rows = (
            ("an encrypted PKCS#8 key", c["rsa.chain.pem"], c["rsa.encrypted.key"],
             f"TLS key file {c['rsa.encrypted.key']} holds an encrypted private key"),
            ("an encrypted RSA key of the older form", c["rsa.chain.pem"], c["rsa.legacy-encrypted.key"],
             f"TLS key file {c['rsa.legacy-encrypted.key']} holds an encrypted private key"),
            ("an encrypted SEC1 key", c["ec.chain.pem"], c["ec.legacy-encrypted.key"],
             f"TLS key file {c['ec.legacy-encrypted.key']} holds an encrypted private key"),
            ("a key of another certificate", c["rsa.chain.pem"], c["other.key"],
             f"TLS key file {c['other.key']} does not match the first certificate in TLS certificate file "
             f"{c['rsa.chain.pem']}"),
            ("a chain in the wrong order", c["ca.pem"], c["rsa.pkcs8.key"],
             f"TLS key file {c['rsa.pkcs8.key']} does not match the first certificate in TLS certificate file "
             f"{c['ca.pem']}"),
            ("a missing key file", c["rsa.chain.pem"], missing,
             f"open TLS key file {missing}: No such file or directory (os error 2)"),
            ("a missing certificate file", missing, c["rsa.pkcs8.key"],
             f"open TLS certificate file {missing}: No such file or directory (os error 2)"),
            ("a certificate file holding a key", c["rsa.pkcs8.key"], c["rsa.pkcs8.key"],
             f"TLS certificate file {c['rsa.pkcs8.key']} holds no certificate; its PEM blocks: PRIVATE KEY"),
            ("a key file holding certificates", c["rsa.chain.pem"], c["rsa.chain.pem"],
             f"TLS key file {c['rsa.chain.pem']} holds no private key; its PEM blocks: CERTIFICATE"),
            ("a certificate file that cannot be read", self.tmp.name, c["rsa.pkcs8.key"],
             f"read TLS certificate file {self.tmp.name}: Is a directory (os error 21)"),
            # A name is the user's text: it reaches the terminal and the log with its control
            # characters escaped.
            ("a name with control characters", c["rsa.chain.pem"], hostile,
             f"open TLS key file {os.path.join(self.tmp.name, 'key')}\\x1b]0;owned\\x07\\x1b[2J.pem: No such file"),
        )
        for what, cert, key, message in rows:
            with self.subTest(what):
                errors, line = self.failed_start(cert, key)
                self.assertIn(message, line)
                self.assertNotIn("bind WS server", line)
                # The daemon's own styling stays; none of the name's sequences reach the output raw.
                for raw in ("\x1b]", "\x07", "\x1b[2J"):
                    self.assertNotIn(raw, errors)

    def test_a_head_of_more_than_100_lines_is_closed_with_nothing_written_and_logged_once_a_minute(self):
        """A request head has at most 100 lines after its request line, a line a field is folded
        onto counting as one: one of 100 is answered, one of more is closed at once with nothing
        written, over TLS or plainly, and the first of a minute's such closes is logged with its
        caller."""
        def head(lines):
            return b"GET /other HTTP/1.1\r\n" + b"".join(line + b"\r\n" for line in lines) + b"\r\n"

        def empty(n):
            return [b"host: localhost"] + [b"a:"] * (n - 1)

        def folded(n):
            return [b"host: localhost", b"x-a: a"] + [b" a"] * (n - 2)

        rows = (
            ("100 lines of fields, empty but one", empty(100), True),
            ("101 lines of fields, empty but one", empty(101), False),
            ("100 lines, a field folded over 99 of them", folded(100), True),
            ("101 lines, a field folded over 100 of them", folded(101), False),
            ("3,000 lines, a field folded over 2,999 of them", folded(3000), False),
        )
        warning = "a remote request head has more than 100 lines; closing its connection"
        tls_port, plain_port = free_port(), free_port()
        gateways = (
            ("over TLS", Daemon(self.tmp.name, ["--public-url", f"wss://localhost:{tls_port}/", "--tls-cert",
                                                self.certs["ec.chain.pem"], "--tls-key", self.certs["ec.sec1.key"]],
                                tls_port),
             lambda sock: ssl.create_default_context(cafile=self.certs["ca.pem"]).wrap_socket(
                 sock, server_hostname="localhost")),
            ("plainly", Daemon(self.tmp.name, ["--public-url", f"ws://127.0.0.1:{plain_port}"], plain_port),
             lambda sock: sock),
        )
        try:
            for mode, daemon, wrap in gateways:
                self.assertTrue(daemon.wait_ready(), daemon.errors())
                for what, lines, answered in rows:
                    with self.subTest(mode=mode, head=what):
                        with wrap(loopback_connection(daemon.port, timeout=10)) as sock:
                            sock.sendall(head(lines))
                            start = time.monotonic()
                            got = read_all(sock, 10)
                            took = time.monotonic() - start
                        if answered:
                            self.assertTrue(got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got[:200])
                        else:
                            self.assertEqual(got, b"")
                            # Closed at once, not at the head's 5 s.
                            self.assertLess(took, 4.5)
                # Each close is logged before the connection goes: all three are in the log by now,
                # within the minute, and one line tells of them.
                log = re.sub(r"\x1b\[[0-9;]*m", "", daemon.errors())
                logged = [line for line in log.splitlines() if warning in line]
                self.assertEqual(len(logged), 1, logged)
                self.assertTrue(logged[0].endswith(f"{warning} caller=local user {os.getuid()} count=1"), logged[0])
        finally:
            for _, daemon, _ in gateways:
                daemon.stop()

    def test_a_refused_hello_is_answered_with_its_alert_and_logged_once_a_minute_with_what_refused_it(self):
        """A hello whose certificate-authority names pass what any client sends gets
        `illegal_parameter`, one whose names do not add up `decode_error`; each kind leaves one
        line a minute, with its caller and the list that refused it."""
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--public-url", f"wss://localhost:{port}/", "--tls-cert",
                                        self.certs["ec.chain.pem"], "--tls-key", self.certs["ec.sec1.key"]], port)
        try:
            self.assertTrue(daemon.wait_ready(), daemon.errors())
            plain = record_client_hello("-tls1_3", "-groups", "X25519")
            names = b"\x01\x28" + b"\x00" * 296
            rows = (
                ("authority names of 298 bytes", with_extension(plain, 47, len(names).to_bytes(2, "big") + names),
                 ssl.AlertDescription.ALERT_DESCRIPTION_ILLEGAL_PARAMETER,
                 "a remote TLS hello holds more than any client sends; refusing its connection"),
                ("authority names whose length says more than they hold",
                 with_extension(plain, 47, b"\x00\x05\x00\x03ab"),
                 ssl.AlertDescription.ALERT_DESCRIPTION_DECODE_ERROR,
                 "a remote TLS hello holds a list whose lengths do not add up; refusing its connection"),
            )
            for what, record, alert, _ in rows:
                with self.subTest(what):
                    for _ in range(2):
                        with loopback_connection(daemon.port, timeout=10) as sock:
                            sock.sendall(record)
                            got = read_all(sock, 10)
                        self.assertEqual(got[:1], b"\x15", got[:20])
                        self.assertEqual(got[6], alert, got[:20])
            deadline = time.monotonic() + 10
            while True:
                log = re.sub(r"\x1b\[[0-9;]*m", "", daemon.errors())
                logged = [[line for line in log.splitlines() if text in line] for _, _, _, text in rows]
                if all(logged) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            for lines, (_, _, _, text) in zip(logged, rows):
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].endswith(f"{text} caller=local user {os.getuid()} "
                                                  "list=certificate authorities count=1"), lines[0])
        finally:
            daemon.stop()

    def test_a_listen_address_of_another_machine_names_its_option(self):
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--listen", "192.0.2.1", "--public-url", f"wss://localhost:{port}/",
                                        "--tls-cert", self.certs["rsa.chain.pem"], "--tls-key", self.certs["rsa.pkcs8.key"]],
                        port)
        try:
            self.assertNotEqual(daemon.proc.wait(timeout=15), 0)
            self.assertIn(f"error: bind WS server on 192.0.2.1:{port}: Cannot assign requested address (os error 99): "
                          "no interface of this machine has that address: choose one it has with --listen\n",
                          daemon.errors())
        finally:
            daemon.stop()

    def test_an_encrypted_key_is_decrypted_by_the_command_its_error_gives(self):
        c = self.certs
        for cert, key in (("rsa.chain.pem", "rsa.encrypted.key"), ("rsa.chain.pem", "rsa.legacy-encrypted.key"),
                          ("ec.chain.pem", "ec.legacy-encrypted.key")):
            with self.subTest(key):
                # A name a shell would split, so that the command is copied as one.
                named = os.path.join(self.tmp.name, f"it's {key}")
                with open(c[key], "rb") as src, open(named, "wb") as dst:
                    dst.write(src.read())
                _, line = self.failed_start(c[cert], named)
                command = line.split("`")[1]
                self.assertTrue(command.startswith("openssl pkey -in "), line)
                subprocess.run(["bash", "-c", command + " -passin pass:secret"], check=True, timeout=30)
                plain = named + ".plain"
                self.assertEqual(os.stat(plain).st_mode & 0o077, 0, "the decrypted key is readable by its owner alone")
                daemon = self.start_paths(c[cert], plain)
                try:
                    self.assertTrue(daemon.wait_ready(), daemon.errors())
                finally:
                    daemon.stop()

    def test_plain_loopback_server_serves_the_root_path(self):
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--public-url", f"ws://127.0.0.1:{port}"], port)
        try:
            self.assertTrue(daemon.wait_ready(), daemon.errors())
            with loopback_connection(port, timeout=5) as s:
                s.sendall(b"POST /authorize HTTP/1.1\r\ncontent-length: 0\r\n\r\n")
                line, _, body = split_response(read_all(s))
                self.assertEqual((line, body), ("HTTP/1.1 401 Unauthorized", b'{"error":"invalid_authorization"}'))
            link = daemon.run("daemon", "pair").stdout
            self.assertTrue(link.startswith(f"ws://127.0.0.1:{port}/#"), link)
        finally:
            daemon.stop()

    def test_a_start_beside_a_server_keeps_its_mode_in_its_advice(self):
        # `daemon restart` would put a detached local daemon in place of the server.
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--public-url", f"ws://127.0.0.1:{port}"], port)
        try:
            self.assertTrue(daemon.wait_ready(), daemon.errors())
            other = free_port()
            moved = daemon.run("daemon", "start", "--port", str(other))
            self.assertEqual(moved.returncode, 2, moved.stderr)
            self.assertEqual(moved.stderr, f"error: daemon already running on ws port {port}, in the foreground of its "
                             "terminal or supervisor; to change the port, stop it (`tolva daemon stop`) and start it "
                             f"there again with the same options and `--port {other}`\n")
            idle = daemon.run("daemon", "start", "--session-idle", "1m")
            self.assertEqual(idle.returncode, 2, idle.stderr)
            self.assertEqual(idle.stderr, "error: daemon already running, in the foreground of its terminal or "
                             "supervisor; to change its idle timeouts, stop it (`tolva daemon stop`) and start it there "
                             "again with the same options and the new timeouts\n")
            self.assertIsNone(daemon.proc.poll())
        finally:
            daemon.stop()

    def test_plain_loopback_server_with_local_transfers_imports_a_background_pdf(self):
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--public-url", f"ws://127.0.0.1:{port}", "--allow-local-file-transfers"], port)
        pdf = small_pdf()
        download_id = str(uuid.uuid4())
        seen = []
        offer = {"background_pdf": True, "max_byte_size": 33554432}
        served = {"bytes": pdf}
        imported = []

        async def extension(ws):
            async for text in ws:
                msg = json.loads(text)
                method, params = msg.get("method"), msg.get("params", {})
                if method is None:
                    continue
                seen.append((method, params))
                if method == "tool.session_start":
                    result = {"agent_window_id": 101}
                elif method == "tool.download_capabilities":
                    result = dict(offer)
                elif method == "tool.download":
                    result = {"tab_id": 1, "suggested_filename": "paper.pdf", "byte_size": len(served["bytes"]),
                              "mime": "application/pdf", "download_id": download_id}
                elif method == "tool.download_read":
                    offset = params["offset"]
                    data = served["bytes"]
                    piece = data[offset:offset + 4096]
                    end = offset + len(piece)
                    result = {"data_base64": base64.b64encode(piece).decode(), "next_offset": end, "eof": end == len(data)}
                elif method == "tool.download_release":
                    result = {"released": True}
                else:
                    result = {}
                await ws.send(json.dumps({"id": msg["id"], "result": result}))

        async def ipc(method, params):
            return await daemon_call(daemon, "t-1", method, params)

        async def body():
            ws = await open_extension(port, pair_device(daemon, port), "inst-pdf")
            task = asyncio.ensure_future(extension(ws))
            try:
                started = await ipc("session.start", {})
                self.assertIn("result", started, started)
                session = started["result"]["session_id"]
                # What `download` does: one tool.download, then the staged transfer read back.
                reply = await ipc("tool.download", {"session_id": session, "ref": "e3"})
                self.assertIn("result", reply, reply)
                result = reply["result"]
                self.assertEqual((result["byte_size"], result["suggested_filename"]), (len(pdf), "paper.pdf"))
                self.assertNotIn("download_id", result)
                got, offset = b"", 0
                while True:
                    piece = await ipc("transfer.read", {"transfer_id": result["transfer_id"], "offset": offset,
                                                          "data_base64": ""})
                    self.assertIn("result", piece, piece)
                    got += base64.b64decode(piece["result"]["data_base64"])
                    offset = piece["result"]["next_offset"]
                    if piece["result"]["eof"]:
                        break
                self.assertEqual(got, pdf)
                released = await ipc("transfer.release", {"transfer_id": result["transfer_id"]})
                self.assertEqual(released.get("result"), {"released": True}, released)
                imported.extend(seen)
                before = len(seen)

                # A page that is no PDF ends the import at the first chunk; the extension still
                # gets its release and nothing stays staged.
                served["bytes"] = b"<html><body>Sign in to continue</body></html>" * 200
                refused = await ipc("tool.download", {"session_id": session, "ref": "e3"})
                self.assertEqual(refused.get("error"), {"code": "protocol_error",
                                                        "message": "background download is not a PDF"}, refused)
                self.assertEqual([m for m, _ in seen[before:]], ["tool.download_capabilities", "tool.download",
                                                                 "tool.download_read", "tool.download_release"])
                self.assertEqual(os.listdir(os.path.join(daemon.home, "run", "transfers")), [])
                before = len(seen)

                # An extension without the 32 MiB offer gets no download at all.
                offer["max_byte_size"] = 16777216
                refused = await ipc("tool.download", {"session_id": session, "ref": "e3"})
                self.assertEqual(refused.get("error", {}).get("code"), "unsupported", refused)
                self.assertEqual(refused["error"]["message"], "Update the Quillary extension to support background PDF "
                                 "downloads; no download was started")
                self.assertEqual([m for m, _ in seen[before:]], ["tool.download_capabilities"])
            finally:
                task.cancel()
                await ws.close()

        try:
            self.assertTrue(daemon.wait_ready(), daemon.errors())
            asyncio.run(body())
            methods = [m for m, _ in imported if m.startswith("tool.download")]
            reads = (len(pdf) + 4095) // 4096
            self.assertEqual(methods, ["tool.download_capabilities", "tool.download"] + ["tool.download_read"] * reads +
                             ["tool.download_release"], methods)
            forwarded = dict(imported)["tool.download"]
            self.assertIs(forwarded["background_pdf"], True)
            self.assertEqual([p["offset"] for m, p in imported if m == "tool.download_read"], [i * 4096 for i in range(reads)])
            self.assertEqual(dict(imported)["tool.download_release"]["download_id"], download_id)
            # The transfer was read back and released: nothing is left staged.
            self.assertEqual(os.listdir(os.path.join(daemon.home, "run", "transfers")), [])
        finally:
            daemon.stop()


class BackgroundDownloadTime(unittest.TestCase):
    """A download that probes the extension first: what the probe used of its time is gone, and a
    cancel that came in during the probe ends it before it is forwarded."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_probe_spends_the_downloads_time_and_a_cancel_during_it_forwards_nothing(self):
        port = free_port()
        daemon = Daemon(self.tmp.name, ["--public-url", f"ws://127.0.0.1:{port}", "--allow-local-file-transfers"], port)
        seen = []
        probe = {"delay": 0.0, "release": None}

        async def extension(ws):
            async for text in ws:
                msg = json.loads(text)
                method = msg.get("method")
                if method is None:
                    continue
                seen.append((time.monotonic(), method, msg["id"]))
                if method == "tool.session_start":
                    result = {"agent_window_id": 101}
                elif method == "tool.download_capabilities":
                    if probe["release"] is not None:
                        await probe["release"].wait()
                    await asyncio.sleep(probe["delay"])
                    result = {"background_pdf": True, "max_byte_size": 33554432}
                elif method in ("tool.download", "cancel"):
                    continue  # never answered: the download runs into its deadline
                else:
                    result = {}
                await ws.send(json.dumps({"id": msg["id"], "result": result}))

        def ipc(request_id, method, params):
            return daemon_call(daemon, request_id, method, params)

        async def body():
            ws = await open_extension(port, pair_device(daemon, port), "inst-pdf")
            task = asyncio.ensure_future(extension(ws))
            try:
                started = await ipc("s-1", "session.start", {})
                self.assertIn("result", started, started)
                session = started["result"]["session_id"]

                # 3 s in all (1 s asked for, 2 s margin); the probe takes 2.5 s of them.
                probe["delay"] = 2.5
                reply = await ipc("d-1", "tool.download", {"session_id": session, "ref": "e3", "timeout_ms": 1000})
                self.assertEqual(reply.get("error", {}).get("code"), "timeout", reply)
                sent = [t for t, m, _ in seen if m == "tool.download"]
                given_up = [t for t, m, i in seen if m == "cancel" and i.startswith("deadline-cancel-")]
                self.assertEqual((len(sent), len(given_up)), (1, 1), seen)
                print(f"the download was given up {(given_up[0] - sent[0]) * 1000:.0f} ms after it was forwarded",
                      file=sys.stderr)
                self.assertLess(given_up[0] - sent[0], 1.5, "the download kept the time its probe had used")
                self.assertEqual(os.listdir(os.path.join(daemon.home, "run", "transfers")), [])

                # A cancel while the probe is out: the download is never forwarded.
                probe["delay"], probe["release"] = 0.0, asyncio.Event()
                before = len(seen)
                pending = asyncio.ensure_future(ipc("d-2", "tool.download", {"session_id": session, "ref": "e3"}))
                deadline = time.monotonic() + 30
                while not any(m == "tool.download_capabilities" for _, m, _ in seen[before:]):
                    self.assertLess(time.monotonic(), deadline, "the download's probe never came")
                    await asyncio.sleep(0.02)
                cancelled = await ipc("c-1", "cancel", {"rpc_id": "d-2"})
                self.assertEqual(cancelled.get("result"), {"cancelled": True}, cancelled)
                probe["release"].set()
                reply = await pending
                self.assertEqual(reply.get("error"), {"code": "cancelled", "message": "background PDF import cancelled"}, reply)
                self.assertNotIn("tool.download", [m for _, m, _ in seen[before:]])
                self.assertEqual(os.listdir(os.path.join(daemon.home, "run", "transfers")), [])
            finally:
                task.cancel()
                await ws.close()

        try:
            self.assertTrue(daemon.wait_ready(), daemon.errors())
            asyncio.run(body())
        finally:
            daemon.stop()


def small_pdf():
    """A one-page PDF with a text stream, padded so it arrives in several chunks."""
    text = b"BT /F1 12 Tf 72 720 Td (A background PDF) Tj ET\n" + b"% padding\n" * 1200
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
               b"<< /Length " + str(len(text)).encode() + b" >>\nstream\n" + text + b"endstream"]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += str(i).encode() + b" 0 obj\n" + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + str(xref).encode() + b"\n%%EOF\n"
    return out


if __name__ == "__main__":
    program = unittest.main(exit=False)
    left = [daemon for daemon in DAEMONS if daemon.proc.poll() is None]
    for daemon in left:
        print(f"a daemon (port {daemon.port}) was left running by the test or set-up that started it; stopped now",
              file=sys.stderr)
        daemon.stop()
    sys.exit(0 if program.result.wasSuccessful() and not left else 1)

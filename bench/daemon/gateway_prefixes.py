#!/usr/bin/python3
"""What callers spread over many prefixes do to a paired device's way into the gateway: the release
tolva daemon in server mode (TLS with a P-256 certificate, `--listen ::`), in a network of the
script's own where connections can come from any address of 198.18.0.0/15 and fd81::/16 and from
link-local addresses of a veth link. For each scenario a flood runs while a device of another
prefix makes a number of tries, each a fresh first try: a WebSocket connect with a seeded
credential (TLS, the upgrade, the link's first call answered), or, where the scenario says so, a
pairing through /authorize. It prints how many first tries got in, and the p50 and the longest time
of those that did, against the same device with no flood, measured in the same run, and each try's
outcome by when it began.

    sudo python3 bench/daemon/gateway_prefixes.py [--tolva PATH] [--runs 3] [--tries 10] [NAME...]
    python3 bench/daemon/gateway_prefixes.py --list

It needs root for its network namespace (without it, it says so and ends); it runs
build/release/bin/tolva unless told otherwise (build it with `cmake --preset release && cmake
--build --preset release --target tolva`). Each scenario runs on a daemon of its own and starts its
flood afresh for each run; the tries of a run begin once the flood holds its connections, so they
see its first wave of 5 s deadlines and the waves after it; a try begins a second after the last
began, or at once when that one took longer. Every scenario, 3 runs of 10 tries, takes about 20
minutes.

The padding-records scenarios run the record-shapes peer instead (build/release's
tolva_record_shapes, or `--record-shapes PATH`): its connections from 64 prefixes, two each, each
taking a TLS handshake and then sending a request head in records of padding alone, a byte after
every 31 of them, coming again a second after each opened; and, as the same run's baseline, as many
bare handshakes from the same addresses. For each, on a daemon of its own, they print the CPU of
the daemon's busiest thread and of all its threads (from /proc/PID/task/*/stat) with the flood
alone, beside a device's pairings one a second (in padding-records-pair-link each followed by the
paired browser's link, kept open), and after them, and each pairing's time.
"""

import argparse
import ctypes
import json
import mmap
import os
import re
import resource
import secrets
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tolva", "daemon", "tests"))
from gateway_peers import DeviceLink, held_connections, seed_devices, stop_process  # noqa: E402
from tls_fixture import make_certificates  # noqa: E402

V4_HOST = "198.19.255.1"
V6_HOST = "fd81:ffff::1"
LINK = "gwlink0"
LL_HOST = f"fe80::ffff%{LINK}"
# The flood processes run below the daemon and the device: a remote attacker's processor is not
# the gateway's, and on a shared machine the floods' own TLS would otherwise take from both.
FLOOD_NICENESS = 10


# --- the network -----------------------------------------------------------------------------

def own_network():
    """Moves this process into a network namespace of its own: loopback up, 198.18.0.0/15 and
    fd81::/16 local to it and any of their addresses bindable, and a link (one end of a veth pair)
    whose link-local addresses are the daemon's fe80::ffff and 256 of one host (fe80::1:0 to
    fe80::1:ff); all of them are this machine's, so their connections go over loopback, each with
    its link-local source. False when it may not (it needs root)."""
    if os.getuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    commands = [["ip", "link", "set", "lo", "up"],
                ["ip", "route", "add", "local", "198.18.0.0/15", "dev", "lo"],
                ["ip", "-6", "route", "add", "local", "fd81::/16", "dev", "lo"],
                ["ip", "link", "add", LINK, "type", "veth", "peer", "name", LINK + "p"],
                ["ip", "link", "set", LINK + "p", "up"],
                ["ip", "link", "set", LINK, "up"]]
    for command in commands:
        subprocess.run(command, check=True, capture_output=True)
    batch = "".join(f"address add fe80::{a}/64 dev {LINK} nodad\n"
                    for a in ["ffff"] + [f"1:{i:x}" for i in range(256)])
    subprocess.run(["ip", "-6", "-batch", "-"], input=batch, text=True, check=True, capture_output=True)
    for family in ("ipv4", "ipv6"):
        with open(f"/proc/sys/net/{family}/ip_nonlocal_bind", "w") as f:
            f.write("1")
    # The daemons' ports lie below the floods' own, so that no flood's connection holds one.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("20000 65000")
    return True


def v4(prefix, host=1):
    """An address of the prefix-th /24 of 198.18.0.0/15."""
    return f"198.{18 + prefix // 256}.{prefix % 256}.{host}"


def v6(prefix, top="1"):
    """An address of the prefix-th /48 of fd81:<top>::/32."""
    return f"fd81:{top}:{prefix:x}::1"


def link_local(i):
    return f"fe80::1:{i:x}%{LINK}"


def host_for(address):
    if address.startswith("fe80:"):
        return LL_HOST
    return V6_HOST if ":" in address else V4_HOST


def sockaddr(address, port=0):
    """The socket address of `address` (a link-local one with its link), and its family."""
    info = socket.getaddrinfo(address, port, type=socket.SOCK_STREAM)[0]
    return info[0], info[4]


# --- the daemon ------------------------------------------------------------------------------

class Daemon:
    """The release daemon in server mode on every address, with room for 1,000 online browsers
    and pairings as fast as the device makes them; under `files`, a limit on open files."""

    def __init__(self, tolva, root, certs, port, devices, files=None, max_connections=1000):
        self.tolva, self.port = tolva, port
        self.home = os.path.join(root, f"home-{port}")
        url = f"wss://localhost:{port}/extension"
        self.tokens = seed_devices(self.home, url, devices, name="bench", first_browser=0x30000000)
        self.env = dict(os.environ, TOLVA_HOME=self.home, TOLVA_AUTO_START="0", TOLVA_LOG="warn")
        self.stderr = open(os.path.join(root, f"daemon-{port}.err"), "w+")

        def limited():
            # The daemon ends with the script, however that ends.
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
            if files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.proc = subprocess.Popen(
            [tolva, "daemon", "start", "--mode", "server", "--port", str(port), "--public-url", url, "--listen", "::",
             "--tls-cert", certs["ec.chain.pem"], "--tls-key", certs["ec.sec1.key"], "--max-connections",
             str(max_connections), "--authorize-rate-limit", "60000"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr, preexec_fn=limited)
        deadline = time.monotonic() + 20
        while not self.ready():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the daemon did not start: " + self.errors())
            time.sleep(0.05)

    def ready(self):
        try:
            with socket.create_connection((V4_HOST, self.port), timeout=0.2):
                return os.path.exists(os.path.join(self.home, "daemon.json"))
        except OSError:
            return False

    def pairing_link(self):
        out = subprocess.run([self.tolva, "daemon", "pair"], env=self.env, capture_output=True, text=True, timeout=30)
        if out.returncode != 0 or "#" not in out.stdout:
            raise RuntimeError("daemon pair failed: " + out.stderr)
        return out.stdout.strip().split("#", 1)[1]

    def errors(self):
        """What the daemon logged, without its colours."""
        self.stderr.seek(0)
        return re.sub(r"\x1b\[[0-9;]*m", "", self.stderr.read())

    def connections(self):
        """How many TCP connections on the gateway's port the daemon has accepted and still holds."""
        return held_connections(self.proc.pid, self.port)

    def stop(self):
        stop_process(self.proc)
        self.stderr.close()


# --- the floods ------------------------------------------------------------------------------

def client_hello():
    """A whole TLS hello as a browser's library sends it, recorded once: a flood replays it and
    computes nothing."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Flood:
    """Processes holding one connection per slot to the gateway, each slot from its own address
    (`slots`, a list of addresses; an address listed k times holds k connections) and behaving as
    `mode` says; a connection the server ends is replaced, at up to `per_second` new connections a
    second in all. Modes:
      silent  sends nothing;
      hello   sends a whole TLS hello and then nothing, reading what the server answers;
      pace    an ordinary client's pace at its slowest: its hello 0.9 s after it connects, its TLS
              handshake's last flight 0.9 s after the server's answer, its request head 0.9 s after
              that, its authorization body 0.9 s after that (a pairing with a code that is no
              pairing's), and then it reads the answer. No stage ever takes the gateway's second."""

    PER_PROCESS = 128

    def __init__(self, port, slots, mode, per_second=300):
        self.slots, self.mode = slots, mode
        # Per process: connections opened, connections open now, and (pace) requests answered.
        self.counters = []
        self.pids = []
        parent = os.getpid()
        hello = client_hello() if mode == "hello" else None
        chunks = [slots[i:i + self.PER_PROCESS] for i in range(0, len(slots), self.PER_PROCESS)]
        for chunk in chunks:
            counter = mmap.mmap(-1, 24)
            pid = os.fork()
            if pid == 0:
                try:
                    libc = ctypes.CDLL(None)
                    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
                    if os.getppid() != parent:
                        os._exit(0)
                    os.nice(FLOOD_NICENESS)
                    import asyncio
                    asyncio.run(self.run(port, chunk, mode, per_second * len(chunk) / len(slots), hello, counter))
                finally:
                    os._exit(0)
            self.pids.append(pid)
            self.counters.append(counter)

    @staticmethod
    async def run(port, slots, mode, per_second, hello, counter):
        import asyncio
        loop = asyncio.get_running_loop()
        bucket = {"tokens": 1.0, "last": loop.time()}

        def count(index, step):
            value = struct.unpack_from("q", counter, index * 8)[0] + step
            struct.pack_into("q", counter, index * 8, value)

        async def take_token():
            while True:
                now = loop.time()
                bucket["tokens"] = min(max(per_second / 10, 1.0),
                                       bucket["tokens"] + (now - bucket["last"]) * per_second)
                bucket["last"] = now
                if bucket["tokens"] >= 1:
                    bucket["tokens"] -= 1
                    return
                await asyncio.sleep((1 - bucket["tokens"]) / per_second)

        async def read_to_end(sock, limit=30.0):
            end = loop.time() + limit
            while loop.time() < end:
                data = await asyncio.wait_for(loop.sock_recv(sock, 65536), end - loop.time())
                if not data:
                    return

        async def pace(sock):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            ctx.set_alpn_protocols(["http/1.1"])
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
            began = loop.time()
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            await asyncio.sleep(max(0.0, began + 0.9 - loop.time()))
            await loop.sock_sendall(sock, outgoing.read())
            while True:
                data = await asyncio.wait_for(loop.sock_recv(sock, 65536), 30)
                if not data:
                    return
                incoming.write(data)
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    continue
            answered = loop.time()
            token = secrets.token_urlsafe(32)[:43]
            body = json.dumps({"action": "pair", "next_token": secrets.token_urlsafe(32)[:43],
                               "label": "x"}).encode()
            head = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                    token.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
                    str(len(body)).encode() + b"\r\n\r\n")
            due = answered + 0.9
            for flight in (None, head, body):
                if flight is not None:
                    tls.write(flight)
                await asyncio.sleep(max(0.0, due - loop.time()))
                await loop.sock_sendall(sock, outgoing.read())
                due += 0.9
            # Served: the gateway answers the whole request (its code is no pairing's).
            answer = b""
            while not answer.startswith(b"HTTP/1.1 "):
                data = await asyncio.wait_for(loop.sock_recv(sock, 65536), 30)
                if not data:
                    return
                incoming.write(data)
                try:
                    answer += tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
            count(2, 1)

        async def slot(address):
            family, source = sockaddr(address)
            target = sockaddr(host_for(address), port)[1]
            while True:
                await take_token()
                sock = socket.socket(family, socket.SOCK_STREAM)
                sock.setblocking(False)
                try:
                    sock.bind(source)
                    await asyncio.wait_for(loop.sock_connect(sock, target), 1)
                except (OSError, asyncio.TimeoutError):
                    sock.close()
                    await asyncio.sleep(0.05)
                    continue
                count(0, 1)
                count(1, 1)
                try:
                    if mode == "silent":
                        await read_to_end(sock, 3600)
                    elif mode == "hello":
                        await loop.sock_sendall(sock, hello)
                        await read_to_end(sock)
                    else:
                        await pace(sock)
                except (OSError, asyncio.TimeoutError, ssl.SSLError):
                    pass
                finally:
                    count(1, -1)
                    sock.close()

        await asyncio.gather(*(slot(a) for a in slots))

    def opened(self):
        return sum(struct.unpack_from("q", c, 0)[0] for c in self.counters)

    def open_now(self):
        return sum(struct.unpack_from("q", c, 8)[0] for c in self.counters)

    def answered(self):
        return sum(struct.unpack_from("q", c, 16)[0] for c in self.counters)

    def alive(self):
        return all(os.waitpid(pid, os.WNOHANG) == (0, 0) for pid in self.pids)

    def stop(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


# --- records of chosen shapes ----------------------------------------------------------------

RECORD_SHAPES = os.path.join(ROOT, "build", "release", "tolva", "daemon", "tolva_record_shapes")


class ShapeFlood:
    """The record-shapes peer (tolva/daemon/tests/peers/record_shapes.cpp) holding `connections`
    connections, each from the next of `sources`, each doing what `shape` says (`tolva_record_shapes
    --help` lists them); a connection the gateway ends comes again a second after it was opened."""

    def __init__(self, peer, host, port, ca, shape, sources, connections, counters, processes=4):
        self.connections, self.counters = connections, counters
        args = [peer, "--host", host, "--port", str(port), "--ca", ca, "--shape", shape, "--connections",
                str(connections), "--counters", counters, "--processes", str(processes), "--niceness",
                str(FLOOD_NICENESS)]
        for source in sources:
            args += ["--source", source]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def counts(self):
        """Connections opened, segments sent, records sent and connections the gateway ended."""
        try:
            with open(self.counters, "rb") as f:
                data = f.read(32)
        except OSError:
            return (0, 0, 0, 0)
        return struct.unpack("4Q", data) if len(data) == 32 else (0, 0, 0, 0)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def thread_ticks(pid):
    """The CPU each thread of process `pid` has used, in clock ticks, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        out[tid] = int(fields[11]) + int(fields[12])  # utime, stime
    return out


class ThreadCpu:
    """What each of a process's threads took of a core from now to `end`: (the busiest thread's
    share, all threads' together)."""

    def __init__(self, pid):
        self.pid, self.began, self.before = pid, time.monotonic(), thread_ticks(pid)

    def end(self):
        after = thread_ticks(self.pid)
        seconds = (time.monotonic() - self.began) * os.sysconf("SC_CLK_TCK")
        shares = [(ticks - self.before.get(tid, 0)) / seconds for tid, ticks in after.items()]
        return max(shares, default=0.0), sum(shares)


# --- the device ------------------------------------------------------------------------------

class BenchLink(DeviceLink):
    """A device's link from an address of the bench's own network, link-local ones included."""

    def __init__(self, port, token, instance, ctx, host, source):
        super().__init__(port, token, instance, ctx, host, source, label="Bench")

    def connect(self):
        family, target = sockaddr(self.host, self.port)
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(30)
        sock.bind(sockaddr(self.source)[1])
        sock.connect(target)
        return sock


class Device:
    """A device at `address` whose tries are connects with a seeded credential or pairings; with
    kind "pair-link", each pairing that went through is followed by the link of the browser it
    paired, with the credential it got, left open as a paired browser's is (`close` ends them)."""

    def __init__(self, daemon, ctx, address, kind):
        self.daemon, self.ctx, self.address, self.kind = daemon, ctx, address, kind
        self.pairing = None
        self.count = 0
        self.links = []
        self.links_failed = 0

    def close(self):
        for link in self.links:
            link.close()
        self.links = []

    def attempt(self):
        """One first try: (whether it got in, its seconds, whether the gateway had answered it)."""
        self.count += 1
        if self.kind == "connect":
            link = BenchLink(self.daemon.port, self.daemon.tokens[0], f"bench-{self.count}", self.ctx,
                              host_for(self.address), self.address)
            began = time.monotonic()
            ok = link.open()
            took = time.monotonic() - began
            link.close()
            return ok, took, link.heard
        # A pairing link the gateway let down is tried again, as a person would paste it again.
        self.pairing = self.pairing or self.daemon.pairing_link()
        credential = secrets.token_urlsafe(32)[:43]
        payload = json.dumps({"action": "pair", "next_token": credential, "label": "Device"}).encode()
        request = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
                   self.pairing.encode() + b"\r\ncontent-type: application/json\r\ncontent-length: " +
                   str(len(payload)).encode() + b"\r\n\r\n" + payload)
        heard = False
        began = time.monotonic()
        try:
            family, target = sockaddr(host_for(self.address), self.daemon.port)
            with socket.socket(family, socket.SOCK_STREAM) as plain:
                plain.settimeout(30)
                plain.bind(sockaddr(self.address)[1])
                plain.connect(target)
                with self.ctx.wrap_socket(plain, server_hostname="localhost") as tls:
                    heard = True
                    tls.sendall(request)
                    answer = b""
                    while b"\r\n" not in answer:
                        chunk = tls.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
            ok = answer.startswith(b"HTTP/1.1 200 ")
        except (OSError, ssl.SSLError):
            ok = False
        took = time.monotonic() - began
        if ok:
            self.pairing = None
            if self.kind == "pair-link":
                link = BenchLink(self.daemon.port, credential, f"paired-{self.count}", self.ctx,
                                 host_for(self.address), self.address)
                if link.open():
                    self.links.append(link)
                else:
                    self.links_failed += 1
                    link.close()
        return ok, took, heard


# --- the scenarios ---------------------------------------------------------------------------

class Scenario:
    """A flood (`floods`: a function of the port returning the Flood objects) that holds at least
    `holding` gateway connections once up, and a device at `device` making tries of `kind`."""

    def __init__(self, name, text, floods, holding, device, kind="connect", files=None, links=0):
        self.name, self.text, self.floods, self.holding = name, text, floods, holding
        self.device, self.kind, self.files, self.links = device, kind, files, links


class ShapeScenario:
    """The record-shapes peer's `shape` from `prefixes` (one address each, `per` connections each)
    and, as the same run's baseline, as many bare handshakes from the same addresses; beside each,
    a device at `device` pairing once a second (of `kind` "pair-link", each pairing followed by the
    paired browser's link, kept open)."""

    def __init__(self, name, text, shape, prefixes, per, device, kind="pair"):
        self.name, self.text, self.shape, self.prefixes, self.per = name, text, shape, prefixes, per
        self.device, self.kind = device, kind


DEVICE_V4 = v4(506, 5)          # 198.19.250.5
DEVICE_V6 = v6(1, "2")          # fd81:2:1::1


def scenarios():
    def flood(slots, mode="silent"):
        return lambda port: [Flood(port, slots, mode)]

    def prefixes(count, per, addr=v4):
        return [addr(i) for _ in range(per) for i in range(count)]
    full_room = lambda addr: [addr(i) for i in range(256)] + [addr(i) for i in range(64)]  # noqa: E731
    filling = prefixes(200, 2)
    neighbour = 505  # 198.19.249.0/24, the device at its .20
    rows = [
        Scenario("v4-256x1", "256 /24s, 1 silent connection each", flood(prefixes(256, 1)), 250, DEVICE_V4),
        Scenario("v6-256x1", "256 /48s, 1 silent connection each", flood(prefixes(256, 1, v6)), 250, DEVICE_V6),
        Scenario("v4-256-full", "256 /24s, a waiting turn each and 64 of them a place too (320 silent)",
                 flood(full_room(v4)), 300, DEVICE_V4),
        Scenario("v6-256-full", "256 /48s, a waiting turn each and 64 of them a place too (320 silent)",
                 flood(full_room(v6)), 300, DEVICE_V6),
        Scenario("v4-256x2", "256 /24s, 2 silent connections each", flood(prefixes(256, 2)), 300, DEVICE_V4),
        Scenario("v6-256x2", "256 /48s, 2 silent connections each", flood(prefixes(256, 2, v6)), 300, DEVICE_V6),
        Scenario("v6-320x1", "320 /48s, 1 silent connection each", flood(prefixes(320, 1, v6)), 300, DEVICE_V6),
        Scenario("v6-512x1", "512 /48s, 1 silent connection each", flood(prefixes(512, 1, v6)), 300, DEVICE_V6),
        Scenario("hello-100", "100 /48s, 1 connection each sending a whole hello", flood(prefixes(100, 1, v6), "hello"),
                 80, DEVICE_V6),
        Scenario("hello-160", "160 /48s, 1 connection each sending a whole hello", flood(prefixes(160, 1, v6), "hello"),
                 120, DEVICE_V6),
        Scenario("hello-250", "250 /48s, 1 connection each sending a whole hello", flood(prefixes(250, 1, v6), "hello"),
                 200, DEVICE_V6),
        Scenario("hello-160x2-pair", "160 /48s, 2 connections each sending a whole hello; pairings",
                 flood(prefixes(160, 2, v6), "hello"), 250, DEVICE_V6, kind="pair"),
        Scenario("hello-512", "512 /48s, 1 connection each sending a whole hello", flood(prefixes(512, 1, v6), "hello"),
                 300, DEVICE_V6),
        Scenario("slash32-near", "256 /48s of one /32, 2 silent each; the device in another /48 of that /32",
                 flood(prefixes(256, 2, lambda i: v6(i, "aaaa"))), 300, "fd81:aaaa:ffff::5"),
        Scenario("slash32-far", "256 /48s of one /32, 2 silent each; the device in another /32",
                 flood(prefixes(256, 2, lambda i: v6(i, "aaaa"))), 300, "fd81:bbbb:1::5"),
        Scenario("linklocal-256x2", "one host's 256 link-local addresses, 2 silent connections each",
                 flood([link_local(i) for _ in range(2) for i in range(256)]), 300, DEVICE_V4),
        Scenario("pace-160x2", "160 /24s, 2 connections each at an ordinary pace", flood(prefixes(160, 2), "pace"),
                 200, DEVICE_V4),
        Scenario("pace-100x4", "100 /24s, 4 connections each at an ordinary pace", flood(prefixes(100, 4), "pace"),
                 200, DEVICE_V4),
        Scenario("fill-fresh", "200 /24s, 2 silent each; the device of a /24 of its own", flood(filling), 300,
                 DEVICE_V4),
        Scenario("fill-4-silent-neighbours",
                 "200 /24s, 2 silent each; the device's /24 holds 4 other addresses' silent connections",
                 lambda port: [Flood(port, filling, "silent"),
                               Flood(port, [v4(neighbour, h) for h in range(1, 5)], "silent", per_second=16)],
                 300, v4(neighbour, 20)),
        Scenario("fill-8-pacing-neighbours",
                 "200 /24s, 2 silent each; the device's /24 holds 8 other addresses at an ordinary pace",
                 lambda port: [Flood(port, filling, "silent"),
                               Flood(port, [v4(neighbour, h) for h in range(1, 9)], "pace", per_second=16)],
                 300, v4(neighbour, 20)),
        Scenario("files-512-links", "ulimit -n 512, 100 links online; 300 addresses (300 /24s), 2 silent each",
                 flood(prefixes(300, 2)), 250, DEVICE_V4, files=512, links=100),
        Scenario("files-512", "ulimit -n 512; 300 addresses (300 /24s), 2 silent each", flood(prefixes(300, 2)), 250,
                 DEVICE_V4, files=512),
        # The same flood with descriptors to spare, to tell the reserve's refusals from the places' own.
        Scenario("v4-300x2", "300 addresses (300 /24s), 2 silent each", flood(prefixes(300, 2)), 300, DEVICE_V4),
        # A request head in one-byte records, 31 of padding alone before each, against bare handshakes.
        ShapeScenario("padding-records-pair", "64 /24s, 2 connections each sending padding-only records; pairings",
                      "head-padding-only-records", [v4(i) for i in range(64)], 2, DEVICE_V4),
        ShapeScenario("padding-records-pair-v6", "64 /48s, 2 connections each sending padding-only records; pairings",
                      "head-padding-only-records", [v6(i) for i in range(64)], 2, DEVICE_V6),
        ShapeScenario("padding-records-pair-link",
                      "64 /24s, 2 connections each sending padding-only records; pairings, each paired link kept open",
                      "head-padding-only-records", [v4(i) for i in range(64)], 2, DEVICE_V4, kind="pair-link"),
    ]
    return {s.name: s for s in rows}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def summary(results):
    """(tries in, tries, p50, max) of a list of (ok, seconds, heard)."""
    times = sorted(r[1] for r in results if r[0])
    return (len(times), len(results), statistics.median(times) if times else None, times[-1] if times else None)


def tries(device, count, since=None):
    """`count` first tries, each a second after the last began (at once when that one took longer):
    for each, whether it got in, its seconds, whether the gateway had answered it and when it
    began, in seconds after `since`."""
    out, began = [], None
    for _ in range(count):
        if began is not None:
            time.sleep(max(0.0, began + 1 - time.monotonic()))
        began = time.monotonic()
        out.append(device.attempt() + (began - (since or began),))
    return out


def fmt_s(x):
    return "-" if x is None else (f"{x * 1000:.0f} ms" if x < 1 else f"{x:.2f} s")


def report_shapes(s, runs):
    """Prints a record-shapes scenario's runs: for each flood, the daemon's threads' CPU in each
    window and the device's tries; returns its rows of the summary table, the bare handshakes' tries
    the baseline of the shape's."""
    print(f"\n{s.name}: {s.text}", flush=True)
    print("  | run | flood | window | busiest thread | all threads | new connections/s |")
    print("  |---|---|---|---|---|---|")
    for i, run in enumerate(runs):
        for shape, windows, _, alive, _ in run:
            for name, busiest, total, rate in windows:
                print(f"  | {i + 1} | {shape}{'' if alive else ' (its peer died)'} | {name} | {busiest * 100:.1f} % | "
                      f"{total * 100:.1f} % | {rate:.0f} |")
    rows = []
    flats = {}
    for i, run in enumerate(runs):
        for shape, _, results, _, (linked, unlinked) in run:
            flats.setdefault(shape, []).extend(results)
            print(f"  run {i + 1}, {s.kind} tries beside {shape}: " + ", ".join(
                (f"{r[1] * 1000:.0f}" if r[0] else f"({'failed' if r[2] else 'closed'} {r[1] * 1000:.0f})")
                for r in results) + " ms" +
                (f"; links open {linked}, failed {unlinked}" if s.kind == "pair-link" else ""))
    base = summary(flats["handshakes"])
    for shape, flat in flats.items():
        n, total, p50, top = summary(flat)
        ratio = f"x{p50 / base[2]:.1f} / x{top / base[3]:.1f}" if p50 is not None and base[2] else "-"
        rows.append((f"{s.name} ({shape})", s.kind, f"{n}/{total}", fmt_s(p50), fmt_s(top), ratio))
    return rows


class Bench:
    def __init__(self, tolva, runs, count):
        self.tolva, self.runs, self.count = tolva, runs, count
        self.tmp = tempfile.TemporaryDirectory(prefix="tvgp-")
        self.certs = make_certificates(os.path.join(self.tmp.name, "certs"))
        self.ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.port = 9000

    def daemon(self, files=None, links=0):
        self.port += 1
        return Daemon(self.tolva, self.tmp.name, self.certs, self.port, devices=1 + links, files=files,
                      max_connections=links + 1 if links else 1000)

    def baseline(self, kind, address):
        daemon = self.daemon()
        try:
            device = Device(daemon, self.ctx, address, kind)
            device.attempt()  # the first of a fresh daemon warms its store and TLS
            return [tries(device, self.count) for _ in range(self.runs)]
        finally:
            daemon.stop()

    def scenario(self, s):
        daemon = self.daemon(s.files, s.links)
        runs, notes = [], []
        held_links = []
        try:
            if s.files:
                found = re.search(r'sockets[^0-9]*(\d+).*?at_most[^0-9]*(\d+)', daemon.errors())
                notes.append(f"start warning: {found.group(1)} sockets of {found.group(2)}" if found else
                             "no start warning")
            for i in range(s.links):
                link = BenchLink(daemon.port, daemon.tokens[1 + i], f"held-{i}", self.ctx, V4_HOST, v4(507, 1 + i))
                if not link.open():
                    raise RuntimeError(f"link {i} did not open")
                held_links.append(link)
            device = Device(daemon, self.ctx, s.device, s.kind)
            for run in range(self.runs):
                floods = s.floods(daemon.port)
                began = time.monotonic()
                try:
                    slots = sum(len(f.slots) for f in floods)
                    deadline = began + 60
                    up = True
                    while daemon.connections() - s.links < s.holding or sum(f.opened() for f in floods) < slots:
                        if time.monotonic() > deadline:
                            up = False
                            break
                        time.sleep(0.05)
                    held = daemon.connections() - s.links
                    results = tries(device, self.count, began)
                    held_after = daemon.connections() - s.links
                    alive = all(f.alive() for f in floods)
                    paced = [(f.opened(), f.answered()) for f in floods if f.mode == "pace"]
                finally:
                    for f in floods:
                        f.stop()
                runs.append(results)
                notes.append(f"run {run + 1}: the gateway held {held} then {held_after} flood connections"
                             f"{'' if up else ' (never reached ' + str(s.holding) + ')'}"
                             f"{'' if alive else '; a flood process died'}" +
                             "".join(f"; pacing: {a} of {o} connections served" for o, a in paced))
                deadline = time.monotonic() + 30
                while daemon.connections() > s.links and time.monotonic() < deadline:
                    time.sleep(0.05)
            if s.links:
                ended = 0
                for link in held_links:
                    link.sock.setblocking(False)
                    try:
                        ended += link.sock.recv(1, socket.MSG_PEEK) == b""
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended += 1
                notes.append(f"{ended} of the {s.links} links online ended")
            # What the daemon logged (each kind of refusal at most once a minute).
            for line in daemon.errors().splitlines():
                notes.append("logged: " + line.split(" ", 1)[-1].strip()[:240])
        finally:
            for link in held_links:
                link.close()
            daemon.stop()
        return runs, notes

    def shape_scenario(self, s, peer):
        """For the scenario's shape and then bare handshakes from the same addresses, each on a
        daemon of its own: the daemon's threads' CPU over the flood alone, beside the device's tries
        and after them (each window as long as the tries take), the new connections a second, and
        the tries. The flood is up once each of its connections has been opened."""
        out = []
        for shape in (s.shape, "handshakes"):
            daemon = self.daemon()
            flood = None
            windows = []
            try:
                flood = ShapeFlood(peer, host_for(s.prefixes[0]), daemon.port, self.certs["ca.pem"], shape, s.prefixes,
                                   len(s.prefixes) * s.per, os.path.join(self.tmp.name, f"counters-{daemon.port}"))
                deadline = time.monotonic() + 60
                while flood.counts()[0] < flood.connections:
                    if not flood.alive() or time.monotonic() > deadline:
                        raise RuntimeError(f"the {shape} peer opened {flood.counts()[0]} of its connections")
                    time.sleep(0.05)

                def window(name, work):
                    opened, began = flood.counts()[0], time.monotonic()
                    cpu = ThreadCpu(daemon.proc.pid)
                    result = work()
                    busiest, total = cpu.end()
                    windows.append((name, busiest, total, (flood.counts()[0] - opened) / (time.monotonic() - began)))
                    return result
                window("flood alone", lambda: time.sleep(self.count))
                device = Device(daemon, self.ctx, s.device, s.kind)
                try:
                    results = window("beside the pairings", lambda: tries(device, self.count))
                    window("after them", lambda: time.sleep(self.count))
                    links = (len(device.links), device.links_failed)
                finally:
                    device.close()
                alive = flood.alive()
            finally:
                if flood:
                    flood.stop()
                daemon.stop()
            out.append((shape, windows, results, alive, links))
        return out

def main():
    table = scenarios()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tolva", default=os.path.join(ROOT, "build", "release", "bin", "tolva"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tries", type=int, default=10)
    parser.add_argument("--record-shapes", default=RECORD_SHAPES,
                        help="the record-shapes peer, for the scenarios that run it")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    if args.list:
        for s in table.values():
            print(f"{s.name:26} {s.text}")
        return 0
    unknown = [n for n in args.names if n not in table]
    if unknown:
        print(f"gateway_prefixes: no scenario named {', '.join(unknown)} (see --list)", file=sys.stderr)
        return 1
    if not os.access(args.tolva, os.X_OK):
        print(f"gateway_prefixes: no tolva at {args.tolva}; build the release preset's tolva first", file=sys.stderr)
        return 1
    if not own_network():
        print("gateway_prefixes: needs root, for a network namespace of its own; nothing measured", file=sys.stderr)
        return 0
    # A stop ends the floods and the daemon and removes the temporary home as the end of a run does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    chosen = [table[n] for n in args.names] or list(table.values())
    if any(isinstance(s, ShapeScenario) for s in chosen) and not os.access(args.record_shapes, os.X_OK):
        print(f"gateway_prefixes: no record-shapes peer at {args.record_shapes}; build the release preset's "
              "tolva_record_shapes first", file=sys.stderr)
        return 1
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, max(20000, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    bench = Bench(os.path.abspath(args.tolva), args.runs, args.tries)
    started = time.monotonic()
    print(f"{os.cpu_count()} cores, load {loadavg()}; {args.runs} runs of {args.tries} tries each", flush=True)
    try:
        base = {}
        # The record-shapes scenarios measure their baseline in their own runs.
        plain = [s for s in chosen if not isinstance(s, ShapeScenario)]
        for kind, address in ((("connect", DEVICE_V4), ("connect", DEVICE_V6)) if plain else ()) + (
                (("pair", DEVICE_V6),) if any(s.kind == "pair" for s in plain) else ()):
            runs = bench.baseline(kind, address)
            flat = [r for run in runs for r in run]
            base[(kind, ":" in address)] = summary(flat)
            n, total, p50, top = base[(kind, ":" in address)]
            print(f"baseline {kind} from {address}: {n}/{total} in, p50 {fmt_s(p50)}, max {fmt_s(top)}", flush=True)
        rows = []
        for s in chosen:
            load_before = loadavg()
            t0 = time.monotonic()
            if isinstance(s, ShapeScenario):
                rows.extend(report_shapes(s, [bench.shape_scenario(s, args.record_shapes) for _ in range(args.runs)]))
                print(f"  load {load_before} -> {loadavg()}; {time.monotonic() - t0:.0f} s", flush=True)
                continue
            runs, notes = bench.scenario(s)
            flat = [r for run in runs for r in run]
            n, total, p50, top = summary(flat)
            b = base.get((s.kind, ":" in s.device)) or base[(s.kind, False)]
            refused = [r[1] for r in flat if not r[0] and not r[2]]
            failed_late = [r[1] for r in flat if not r[0] and r[2]]
            per_run = "+".join(str(summary(r)[0]) for r in runs)
            ratio = f"x{p50 / b[2]:.0f} / x{top / b[3]:.0f}" if p50 is not None else "-"
            rows.append((s.name, s.kind, f"{n}/{total} ({per_run})", fmt_s(p50), fmt_s(top), ratio))
            print(f"\n{s.name}: {s.text}\n  {s.kind} tries in: {n}/{total} ({per_run} by run); p50 {fmt_s(p50)}, "
                  f"max {fmt_s(top)}; p50 and max to the baseline's: {ratio}", flush=True)
            if refused:
                print(f"  closed before the gateway answered: {len(refused)}, after {fmt_s(min(refused))} to "
                      f"{fmt_s(max(refused))}")
            if failed_late:
                print(f"  failed after the gateway had answered: {len(failed_late)}, after {fmt_s(min(failed_late))} "
                      f"to {fmt_s(max(failed_late))}")
            for note in notes:
                print("  " + note)
            for i, run in enumerate(runs):
                # Each try: when it began after the flood did, and how it ended.
                print(f"  run {i + 1} tries: " + ", ".join(
                    f"{r[3]:.1f}s " + (f"in {fmt_s(r[1])}" if r[0] else
                                       f"{'failed' if r[2] else 'closed'} {fmt_s(r[1])}") for r in run))
            print(f"  load {load_before} -> {loadavg()}; {time.monotonic() - t0:.0f} s", flush=True)
        print("\n| scenario | tries | first tries in (by run) | p50 | max | p50 / max to baseline |")
        print("|---|---|---|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print(f"\n{os.cpu_count()} cores, load {loadavg()}; {time.monotonic() - started:.0f} s in all")
    finally:
        bench.tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Paired devices of a server-mode daemon's gateway, for the tests and the benchmarks that flood
it: their grants written into a home before its daemon starts, a link driven by hand, and what
the daemon holds."""

import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import time

ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"


def seed_devices(home, url, count, name="office", first_browser=0x20000000):
    """`count` paired devices written straight into the authorization file of a home whose daemon
    has not started yet, as pairing them one by one would leave it: their credentials, `name` and a
    number, and browser ids from `first_browser` on."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    now = int(time.time())
    tokens, devices = [], {}
    for i in range(count):
        token = f"{name}{i:0{43 - len(name)}d}"
        tokens.append(token)
        digest = base64.urlsafe_b64encode(hashlib.sha256(token.encode()).digest()).rstrip(b"=").decode()
        devices[f"{i + 1:032x}"] = {"browser_id": f"{first_browser + i:08x}", "token_hash": digest, "label": name,
                                    "expires_at": now + 86400, "renew_after": now + 3600}
    state = {"version": 1, "public_url": url, "pairing_ttl": 300, "device_ttl": 7776000, "renew_after": 2592000,
             "pairings": {}, "devices": devices}
    path = os.path.join(home, "remote-authorization.json")
    with open(path, "w") as f:
        json.dump(state, f, separators=(",", ":"))
    os.chmod(path, 0o600)
    return tokens


class DeviceLink:
    """A paired device's extension link over real TLS, the handshake driven by hand so that a
    failure tells whether the gateway had answered any of it (`heard`): a device reset midway, or
    one refused at the door, before the gateway spent anything on it."""

    def __init__(self, port, token, instance, ctx, host="127.0.0.1", source=None, label="Office"):
        self.port, self.token, self.instance, self.ctx = port, token, instance, ctx
        self.host, self.source, self.label = host, source, label
        self.heard = False
        self.sock = None
        self.buffer = b""

    def open(self):
        """Whether the link is up: TLS, the WebSocket upgrade and the link's first call answered."""
        try:
            self.sock = self.connect()
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = self.ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            self.step(self.tls.do_handshake)
            key = base64.b64encode(os.urandom(16))
            self.step(lambda: self.tls.write(
                b"GET /extension HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                b"sec-websocket-version: 13\r\nsec-websocket-key: " + key + b"\r\norigin: " + ORIGIN.encode() +
                b"\r\nsec-websocket-protocol: tolva-auth." + self.token.encode() + b"\r\n\r\n"))
            head = self.take_until(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101 "):
                return False
            payload = json.dumps({"id": "hs-1", "method": "system.handshake", "params": {
                "client": "scripted-extension", "version": "1.2.3", "protocol_version": "1.8",
                "instance_id": self.instance, "browser": {"name": "Chrome", "version": "120.0"},
                "label": self.label, "audit_enabled": False}}).encode()
            mask = os.urandom(4)
            frame = b"\x81" + (bytes([0x80 | len(payload)]) if len(payload) < 126 else
                               b"\xfe" + len(payload).to_bytes(2, "big"))
            self.step(lambda: self.tls.write(frame + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))))
            while True:
                first = self.take(2)
                size = first[1] & 0x7F
                if size == 126:
                    size = int.from_bytes(self.take(2), "big")
                elif size == 127:
                    size = int.from_bytes(self.take(8), "big")
                body = self.take(size)
                if first[0] & 0x0F == 1:
                    return b'"result"' in body
        except (OSError, ssl.SSLError, EOFError):
            return False

    def connect(self):
        """The link's TCP connection, from `source` when given."""
        sock = socket.create_connection((self.host, self.port), timeout=30,
                                        source_address=(self.source, 0) if self.source else None)
        # Ended with a reset: the tests open thousands of links, whose own ends would otherwise
        # keep their ports, of the range the default port lies in, in TIME-WAIT for a minute.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return sock

    def step(self, call):
        """`call` on the TLS object, moving its bytes to and from the socket until it is done."""
        while True:
            try:
                result = call()
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError("the gateway closed the connection")
                self.heard = True
                self.incoming.write(chunk)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def take(self, n):
        while len(self.buffer) < n:
            self.buffer += self.step(lambda: self.tls.read(65536))
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def take_until(self, marker):
        while marker not in self.buffer:
            self.buffer += self.step(lambda: self.tls.read(65536))
        out, _, self.buffer = self.buffer.partition(marker)
        return out

    def close(self):
        if self.sock is not None:
            self.sock.close()


def open_files(pid):
    """What the descriptors of process `pid` name."""
    names = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            names.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return names


def stop_process(proc):
    """Ends a daemon as its user would (SIGTERM), or kills it when it does not end in 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tcp_rows():
    """The rows of the kernel's TCP tables (/proc/net/tcp and tcp6), split into their fields. A
    table is written a page at a time while sockets come and go, so one read can list a socket
    twice: it is kept once (its later listing), as no two connections share both their ends;
    listeners sharing an address and port (SO_REUSEPORT) are told apart by inode. A table that
    cannot be read raises: a count of what is left must never read "none" for "unreadable"."""
    rows = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            lines = f.read().splitlines()
        if not lines or "local_address" not in lines[0]:
            raise OSError(f"{table}: no header line, so not a table that was read")
        for line in lines[1:]:
            fields = line.split()
            if len(fields) < 10:
                raise OSError(f"{table}: row {line!r} is cut short")
            rows[(fields[1], fields[2], fields[9] if fields[3] == "0A" else "")] = fields
    return list(rows.values())


def port_of(end):
    """The port of an "ADDRESS:PORT" end as a row writes it."""
    return int(end.rsplit(":", 1)[1], 16)


def daemon_rows(pid, port, rows, inodes):
    """Of `rows`, those of the sockets on local `port` whose inode is in `inodes`, the sockets of
    process `pid`. They must show its listener on the port, so that a daemon that has ended (whose
    descriptors are gone, or a zombie's none) or stopped listening raises instead of reading as one
    that holds nothing."""
    mine = [fields for fields in rows if port_of(fields[1]) == port and fields[9] in inodes]
    if not any(fields[3] == "0A" for fields in mine):
        raise RuntimeError(f"process {pid} holds no listener on port {port}")
    return mine


def held_connections(pid, port):
    """How many TCP connections on `port` process `pid` has accepted and still holds."""
    def socket_inodes():
        return {name[8:-1] for name in open_files(pid) if name.startswith("socket:[")}
    # Under churn, connections come and go while the tables are read: those the daemon held
    # before or after the read of the connection tables, and that were established in them.
    inodes = socket_inodes()
    rows = tcp_rows()
    inodes |= socket_inodes()
    # Established (01).
    return sum(fields[3] == "01" for fields in daemon_rows(pid, port, rows, inodes))


def daemon_sockets(pid, port):
    """The TCP connections on `port` that process `pid` holds open, by the peer's address and port
    (an IPv4 one mapped into IPv6 as IPv4), as a client's `getsockname()[:2]` names them: their state
    (as /proc/net/tcp writes it, "01" established), the bytes they have received that the daemon
    has not read yet, and their inode: a connection reset leaves the table at once, while the
    daemon's descriptor for it stays until the daemon closes it. Raises when the tables cannot be
    read or show no listener of the process on the port."""
    def address(text):
        # The kernel writes each 32-bit word of the address with %08X of the word as it lies in
        # memory: read back as a number and packed natively, each has its bytes again, on any host.
        raw = b"".join(struct.pack("=I", int(text[i:i + 8], 16)) for i in range(0, len(text), 8))
        if len(raw) == 4:
            return socket.inet_ntop(socket.AF_INET, raw)
        if raw[:12] == b"\0" * 10 + b"\xff\xff":
            return socket.inet_ntop(socket.AF_INET, raw[12:])
        return socket.inet_ntop(socket.AF_INET6, raw)
    inodes = {name[8:-1] for name in open_files(pid) if name.startswith("socket:[")}
    out = {}
    for fields in daemon_rows(pid, port, tcp_rows(), inodes):
        remote = fields[2].rsplit(":", 1)
        out[(address(remote[0]), int(remote[1], 16))] = (fields[3], int(fields[4].split(":")[1], 16), fields[9])
    return out


def socket_open(pid, inode):
    """Whether process `pid` still has the socket `inode` open."""
    return f"socket:[{inode}]" in open_files(pid)

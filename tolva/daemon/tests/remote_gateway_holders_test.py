#!/usr/bin/python3
"""Connections that hold every place of the real gateway and send what they send a byte to a
segment, into each stage before their credential in turn (their hello's first record, the rest of
their TLS handshake, their request head, their authorization body), plainly or as urgent data,
and come again as each stage's limit closes them: what they cost the daemon and an open link's
pings, against the same link without them in the same run.

Usage: remote_gateway_holders_test.py <path to tolva> [unittest arguments]"""

import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The gateway module takes the tolva path from the command line, as this one does.
import remote_gateway_test as gw  # noqa: E402

# The head of an authorization request whose body is declared and never comes whole.
BODY_HEAD = (b"POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
             b"authorization: Bearer " + b"b" * 43 + b"\r\ncontent-length: 4096\r\n\r\n")
# A TLS record that announces the longest plaintext and is never finished: of a hello, its record
# header and its message's; in any later stage, a record header.
HELLO_ANNOUNCED = bytes([0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x3F, 0xFC])
RECORD_ANNOUNCED = bytes([0x17, 0x03, 0x03, 0x40, 0x00])
# The bytes a trickler sends after that: short of its record, or without TLS of its head's limit
# and its body.
SHORT_OF = {"hello": 16384 - 4 - 1, "handshake": 16383, "head": 16383, "body": 16383,
            "plain head": 16000, "plain body": 4095}


def to_stage(sock, stage, ctx):
    """Takes a new connection to the start of `stage`: what it sends there comes next."""
    if stage == "hello":
        sock.sendall(HELLO_ANNOUNCED)
        return
    if stage == "plain head":
        sock.sendall(b"GET /extension HTTP/1.1\r\nhost: localhost\r\n")
        return
    if stage == "plain body":
        sock.sendall(BODY_HEAD)
        return
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            if pending:
                sock.sendall(pending)
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("the gateway closed the connection in its handshake")
            incoming.write(chunk)
    # The client's last flight: its handshake is over on its side, not yet on the gateway's.
    last = outgoing.read()
    if stage != "handshake":
        sock.sendall(last)
    if stage == "body":
        tls.write(BODY_HEAD)
        sock.sendall(outgoing.read())
    sock.sendall(RECORD_ANNOUNCED)


def holder_flood(port, target, address, held, stage, urgent, cafile):
    """`held` connections to `target`:`port` in all, the n-th from `address(n)`, each taken to
    `stage` and then sending a byte a segment, as urgent data with `urgent`, short of what would
    finish the stage (see `TrickleFlood`). With `cafile` None, the bytes go to a listener that
    speaks no TLS: every stage is its first, as the same senders' cost beside the gateway."""
    ctx = ssl.create_default_context(cafile=cafile) if cafile else None
    return gw.TrickleFlood(port, address, held, b"", target, limit=SHORT_OF[stage],
                           flags=socket.MSG_OOB if urgent else 0,
                           open_one=(lambda s: to_stage(s, stage, ctx)) if ctx else (lambda s: None))


# Every place held by 8 addresses of one /24, 8 each.
def holder_address(n):
    return f"198.18.200.{1 + n % 8}"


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
            # A thread that ended before the open, or between the open and the read (ESRCH).
            pass
    return total


def p99(times):
    return sorted(times)[int(len(times) * 0.99)]


class Holders(unittest.TestCase):
    """One daemon in a network of the test's own, with a device's link open and pinging; each row
    a flood of the 64 places into one stage, with plain bytes or urgent ones: each stage once, and
    each kind of byte into a stage read on the daemon's loop and into one read on the gateway's
    handshake threads or past the handshake. The last row lasts until the flood's connections have
    come again after their stage's limit."""

    ROWS = (("hello", False), ("handshake", True), ("head", False), ("body", True))
    maxDiff = None
    # Shorter than a stage's limit: the link's pings are timed while the flood trickles, before
    # its connections are closed at the limit and come again (what a connection flood costs, which
    # has bounds of its own). Pinged every 5 ms, 400 pings: their p99 is no single one.
    WINDOW = 2
    # What the daemon's threads may be woken a second for each place, beside those of the link's
    # pings: a look every 10 ms at the most, each a few threads' wakes, where a wake a segment
    # would be thousands.
    WAKES_A_PLACE = 40

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvo-")
        cls.certs = gw.make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, tls=True, pinger=True):
        """A daemon with a high enough limit on authorization requests that the body's stage is
        reached on every connection, with TLS listening on every address of the network, and its
        pinging link when `pinger`."""
        port = gw.free_port()
        url = f"wss://localhost:{port}/extension"
        args = ["--public-url", url, "--authorize-rate-limit", "60000"]
        if tls:
            args += ["--tls-cert", self.certs["ec.chain.pem"], "--tls-key", self.certs["ec.sec1.key"], "--listen", "::"]
        tokens = gw.seed_devices(os.path.join(self.tmp.name, f"home-{port}"), url, 1)
        daemon = gw.Daemon(self.tmp.name, args, port)
        try:
            if not daemon.wait_ready():
                raise AssertionError("daemon did not start: " + daemon.errors())
            ping = None
            if pinger:
                ping = gw.Pinger(port, tokens[0], self.certs["ca.pem"], interval=0.005)
                if not ping.ready.wait(30):
                    ping.stop()
                    raise AssertionError("the pinging link did not open")
        except BaseException:
            daemon.stop()
            raise
        return daemon, ping

    def flood(self, daemon, stage, urgent, target=gw.Prefixes.V4_HOST, address=holder_address, places=64, pinger=None,
              again=False):
        """The `places` flooded into `stage`, from when they are over the window, or with `again`
        until half of them have come again after their stage's limit: the daemon's share of a core
        and its wakes a second over that time, the segments a second sent, the places held on
        average and the connections taken in all; and the pings of the link over the window."""
        flood = holder_flood(daemon.port, target, address, places, stage, urgent, self.certs["ca.pem"])
        try:
            deadline = time.monotonic() + 60
            while flood.opened() < places or gw.gateway_connections(daemon) < places * 7 // 8:
                self.assertLess(time.monotonic(), deadline, f"the flood into the {stage} never held the places "
                                f"({flood.opened()} taken, the daemon holding {gw.gateway_connections(daemon)})")
                self.assertTrue(flood.alive())
                time.sleep(0.05)
            if pinger:
                pinger.take()
            held, looks = 0, 0
            woken = wakes(daemon.proc.pid)
            sent, cpu, start = flood.segments(), gw.cpu_seconds(daemon.proc.pid), time.monotonic()
            pings = None
            while pings is None or (again and flood.opened() < places + places // 2):
                self.assertLess(time.monotonic(), start + 30, f"the flood into the {stage} never came again "
                                f"after its stage's limit ({flood.opened() - places} came again)")
                if pings is None and time.monotonic() - start >= self.WINDOW:
                    pings = pinger.take() if pinger else []
                held += gw.gateway_connections(daemon)
                looks += 1
                time.sleep(0.1)
            elapsed = time.monotonic() - start
            share = (gw.cpu_seconds(daemon.proc.pid) - cpu) / elapsed
            woken = (wakes(daemon.proc.pid) - woken) / elapsed
            rate = (flood.segments() - sent) / elapsed
            taken = flood.opened()
            self.assertTrue(flood.alive())
            self.assertIsNotNone(pings, f"the flood into the {stage} came again before the window's end")
        finally:
            flood.stop()
        return share, rate, held / max(1, looks), taken, woken, pings

    def test_holders_trickling_into_each_stage_cost_little_plainly_or_urgently(self):
        with gw.in_own_network(self):
            daemon, pinger = self.start()
            try:
                self.assert_rows(daemon, pinger)
            finally:
                if pinger:
                    pinger.stop()
                daemon.stop()

    def assert_rows(self, daemon, pinger):
        # The link's pings without the flood, and beside the same senders aimed at a listener that
        # never reads: on a machine of few cores, what the senders take of them slows the pings
        # whatever the daemon does.
        pinger.take()
        woken, start = wakes(daemon.proc.pid), time.monotonic()
        time.sleep(self.WINDOW)
        quiet = pinger.take()
        woken = (wakes(daemon.proc.pid) - woken) / (time.monotonic() - start)
        with gw.SilentSink(gw.Prefixes.V4_HOST, hold=5.0) as sink:
            others = holder_flood(sink.port, gw.Prefixes.V4_HOST, holder_address, 64, "hello", False, None)
            try:
                deadline = time.monotonic() + 60
                while others.opened() < 64:
                    self.assertLess(time.monotonic(), deadline, "the senders never got going at the silent listener")
                    time.sleep(0.05)
                pinger.take()
                time.sleep(self.WINDOW)
                beside = pinger.take()
            finally:
                others.stop()
        baseline = max(p99(quiet), p99(beside))
        quiet_wakes = woken
        print(f"link pings p99 {p99(quiet) * 1000:.2f} ms quiet, {p99(beside) * 1000:.2f} ms beside senders "
              f"aimed elsewhere; the daemon woken {woken:.0f} times a second quiet", file=sys.stderr)
        # A build without optimisation spends several times what a release one does on each look
        # and wake: its bounds are looser, and still far below what a read of every segment costs.
        optimised = os.environ.get("TOLVA_BUILD_OPTIMISED", "1") != "0"
        most, times = (0.25, 2) if optimised else (0.40, 3)
        cores = len(os.sched_getaffinity(0))
        errors = []
        for n, (stage, urgent) in enumerate(self.ROWS):
            row = f"{'urgent ' if urgent else ''}bytes into the {stage}"
            share, rate, held, taken, woken, pings = self.flood(daemon, stage, urgent, pinger=pinger,
                                                                again=n == len(self.ROWS) - 1)
            print(f"{row}: the daemon at {share * 100:.1f}% of a core, {rate:.0f} segments a second, "
                  f"{held:.1f} places held on average, {taken} connections in all, {woken:.0f} wakes a second; pings p99 "
                  f"{p99(pings) * 1000:.2f} ms", file=sys.stderr)
            if share > most and not gw.SANITIZERS:
                errors.append(f"{row}: the daemon at {share * 100:.1f}% of a core, more than {most * 100:.0f}%")
            if woken > quiet_wakes + 64 * self.WAKES_A_PLACE:
                errors.append(f"{row}: the daemon woken {woken:.0f} times a second, more than {quiet_wakes:.0f} "
                              f"quiet and {self.WAKES_A_PLACE} for each of the 64 places")
            if cores >= 3 and not gw.SANITIZERS and p99(pings) > times * baseline:
                errors.append(f"{row}: ping p99 {p99(pings) * 1000:.2f} ms, more than {times} times "
                              f"{baseline * 1000:.2f} ms")
        self.assertTrue(daemon.proc.poll() is None, "the daemon ended")
        self.assertEqual(errors, [])
        if gw.SANITIZERS:
            self.skipTest(f"the daemon's share of a core and the link's pings were not held to their bounds: built "
                          f"with {' and '.join(gw.SANITIZERS)}, it spends several times what they allow")
        if cores < 3:
            self.skipTest(f"the link's pings were not held to their bound: this test may run on {cores} "
                          f"cores, and they need three (the senders, the daemon, the link)")


class PlainHolders(Holders):
    """The same behind a TLS proxy: a plain gateway on loopback, whose head and body come as bytes,
    not records, and whose callers are the proxy's user: its 8 places. Without a link: the daemon's
    share alone."""

    ROWS = (("plain head", False), ("plain head", True), ("plain body", False), ("plain body", True))

    def test_holders_trickling_into_each_stage_cost_little_plainly_or_urgently(self):
        daemon, _ = self.start(tls=False, pinger=False)
        try:
            optimised = os.environ.get("TOLVA_BUILD_OPTIMISED", "1") != "0"
            most = 0.25 if optimised else 0.40
            errors = []
            for stage, urgent in self.ROWS:
                row = f"{'urgent ' if urgent else ''}bytes into the {stage}"
                share, rate, held, taken, woken, _ = self.flood(daemon, stage, urgent, "127.0.0.1",
                                                               lambda n: "127.0.0.3", 8)
                print(f"{row}: the daemon at {share * 100:.1f}% of a core, {rate:.0f} segments a second, "
                      f"{held:.1f} places held on average, {taken} connections in all, {woken:.0f} wakes a second",
                      file=sys.stderr)
                if share > most and not gw.SANITIZERS:
                    errors.append(f"{row}: the daemon at {share * 100:.1f}% of a core, more than {most * 100:.0f}%")
            self.assertEqual(errors, [])
            if gw.SANITIZERS:
                self.skipTest(f"the daemon's share of a core was not held to its bound: built with "
                              f"{' and '.join(gw.SANITIZERS)}, it spends several times what it allows")
        finally:
            daemon.stop()


class DepartedWaiters(unittest.TestCase):
    """A device's own caller (the local user) holds every place it has, past their requests, and
    fills its waiting room with 120 connections that sent a hello and 1,000 bytes more and then an
    urgent byte, each a look that decides nothing, so that each waits with its looks put off; then
    all of them go at once (their end, a reset, their end of sending only). The device of that
    caller, coming at that instant, is let in to wait, and takes the first place that comes free,
    every time."""

    ROUNDS = 9
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tvd-")
        cls.certs = gw.make_certificates(os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def hold(self, gateway):
        """The caller's 8 places held again, past their requests, once the last holders went."""
        deadline = time.monotonic() + 30
        while gw.gateway_connections(gateway.daemon) > 1:
            self.assertLess(time.monotonic(), deadline, "the last round's connections were never let go")
            time.sleep(0.01)
        for h in gateway.holders:
            h.close()
        with open(gateway.store, "rb") as f:
            gateway.original = f.read()
        os.mkfifo(gateway.store + ".fifo", 0o600)
        os.replace(gateway.store + ".fifo", gateway.store)
        gateway.fifo = os.open(gateway.store, os.O_RDWR | os.O_NONBLOCK)
        ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
        gateway.holders = [gw.send_over_tls(ctx, gw.loopback_connection(gateway.port), gw.UPGRADE_HEAD) for _ in range(8)]
        while not all(gateway.daemon_sockets_of(h) == 0 for h in gateway.holders):
            self.assertLess(time.monotonic(), deadline, "the holders' requests were not read")
            time.sleep(0.01)

    def test_a_device_gets_in_on_its_first_try_past_waiters_of_its_caller_that_went_at_once(self):
        hello = gw.record_client_hello("-tls1_3", "-groups", "X25519")
        gateway = gw.HeldGateway(self.tmp.name, self.certs, pinger=True)
        gateway.daemon_sockets_of = lambda h: gw.daemon_sockets(gateway.pid, gateway.port).get(
            h.getsockname()[:2], ("", 1))[1]
        ctx = ssl.create_default_context(cafile=self.certs["ca.pem"])
        refused = []
        try:
            for how in ("end", "reset", "half-close"):
                for round_ in range(self.ROUNDS):
                    if round_ or how != "end":
                        self.hold(gateway)
                    waiters = []
                    try:
                        for _ in range(120):
                            w = gw.loopback_connection(gateway.port, source="127.0.0.3")
                            w.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                            w.sendall(hello)
                            waiters.append(w)
                        # Each in the waiting room, its hello read, and then bytes it keeps unread.
                        deadline = time.monotonic() + 30
                        unread = 0
                        for more in (0, 1000):
                            for w in waiters:
                                w.sendall(b"\x00" * more)
                            while True:
                                held = gw.daemon_sockets(gateway.pid, gateway.port)
                                unread = [held.get(w.getsockname()[:2], ("", -1))[1] for w in waiters]
                                if all(n == more for n in unread):
                                    break
                                self.assertLess(time.monotonic(), deadline,
                                                f"the waiters never waited with {more} bytes unread: {sorted(set(unread))}")
                                time.sleep(0.01)
                        # A look that finds nothing puts each waiter's next off, ever longer.
                        for w in waiters:
                            w.send(b"\x00", socket.MSG_OOB)
                        time.sleep(0.5)
                        for w in waiters:
                            if how == "reset":
                                w.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                                w.close()
                            elif how == "end":
                                w.close()
                            else:
                                w.shutdown(socket.SHUT_WR)
                        device = gw.DeviceLink(gateway.port, gateway.tokens[1], f"inst-{how}-{round_}", ctx,
                                               source="127.0.0.4")
                        result = []
                        opening = threading.Thread(target=lambda: result.append(device.open()))
                        opening.start()
                        try:
                            # Once its hello is in, it waits or was refused.
                            while True:
                                if result:
                                    break
                                if device.sock is not None:
                                    peer = device.sock.getsockname()[:2]
                                    if gw.daemon_sockets(gateway.pid, gateway.port).get(peer, ("", 1))[1] == 0:
                                        break
                                self.assertLess(time.monotonic(), deadline + 30, "the device never reached the daemon")
                                time.sleep(0.005)
                            gateway.release()
                            opening.join(60)
                        finally:
                            opening.join(60)
                            device.close()
                        if result != [True]:
                            refused.append(f"{how}, round {round_ + 1}")
                    finally:
                        for w in waiters:
                            w.close()
        finally:
            gateway.stop()
        print(f"the device got in on its first try {3 * self.ROUNDS - len(refused)} of {3 * self.ROUNDS} times",
              file=sys.stderr)
        self.assertEqual(refused, [])


if __name__ == "__main__":
    unittest.main()

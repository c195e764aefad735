#!/usr/bin/python3
"""Connections that hold every place of the real gateway and send what they send a byte to a
segment, into each stage before their credential in turn (their hello's first record, the rest of
their TLS handshake, their request head, their authorization body), plainly or as urgent data,
and come again as each stage's limit closes them; and connections that feed it TLS records cut as
no client cuts them: what they cost the daemon, against the daemon without them in the same run,
an open link's pings shown beside.

Usage: remote_gateway_holders_test.py <path to tolva> [unittest arguments]"""

import contextlib
import os
import socket
import ssl
import struct
import subprocess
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
    finish the stage (see `TrickleFlood`). The senders run at the priority of what runs beside
    them, so that a busy machine leaves them their share."""
    ctx = ssl.create_default_context(cafile=cafile)
    return gw.TrickleFlood(port, address, held, b"", target, limit=SHORT_OF[stage],
                           flags=socket.MSG_OOB if urgent else 0, open_one=lambda s: to_stage(s, stage, ctx),
                           niceness=0)


# Every place held by 8 addresses of one /24, 8 each.
def holder_address(n):
    return f"198.18.200.{1 + n % 8}"


wakes = gw.wakes


def skip(test, reason):
    """Skips the rest of `test`, its reason in its output too, where a run that passes shows it."""
    print(f"skipped: {reason}", file=sys.stderr)
    test.skipTest(reason)


def p99(times):
    return sorted(times)[int(len(times) * 0.99)]


class HeldPlaces(unittest.TestCase):
    """What the tests that hold every place share: a daemon in a network of the test's own with a
    device's link open and pinging, the daemon's wakes and the link's pings without a flood, and
    the bounds each row of a flood is held to."""

    # Shorter than a stage's limit: each row is measured while its flood holds the places, before
    # its connections are closed at the limit and come again (what a connection flood costs, which
    # has bounds of its own). Pinged every 5 ms, 400 pings: their p99 is no single one.
    WINDOW = 2
    # What the daemon's threads may be woken a second for each place, beside those of the link's
    # pings: a look every 10 ms at the most, each a few threads' wakes, where a wake a segment
    # would be thousands.
    WAKES_A_PLACE = 40
    maxDiff = None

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

    def in_network(self, assert_rows):
        """`assert_rows(daemon, pinger)` against a daemon with its pinging link, in a network of the
        test's own."""
        with gw.in_own_network(self):
            daemon, pinger = self.start()
            try:
                assert_rows(daemon, pinger)
            finally:
                pinger.stop()
                daemon.stop()

    def quiet(self, daemon, pinger):
        """The daemon's wakes a second over the window without a flood, the link's pings shown. The
        pings are shown beside each row's, never held to a bound: how fast the link answers turns on
        what else the machine runs, and the benchmark holds them to theirs."""
        pinger.take()
        woken, start = wakes(daemon.proc.pid), time.monotonic()
        time.sleep(self.WINDOW)
        pings = pinger.take()
        woken = (wakes(daemon.proc.pid) - woken) / (time.monotonic() - start)
        print(f"link pings p99 {p99(pings) * 1000:.2f} ms quiet; the daemon woken {woken:.0f} times a second quiet",
              file=sys.stderr)
        return woken

    @staticmethod
    def most():
        """The share of a core a row may cost the daemon. A build without optimisation spends several
        times what a release one does on each look and wake: its bound is looser, and still far below
        what a read of every segment costs."""
        return 0.25 if os.environ.get("TOLVA_BUILD_OPTIMISED", "1") != "0" else 0.40

    def judge(self, errors, row, share, bound, woken, quiet_wakes):
        """What of a row's processor time and wakes goes past its bounds, into `errors`."""
        if share > bound and not gw.SANITIZERS:
            errors.append(f"{row}: the daemon at {share * 100:.1f}% of a core, more than {bound * 100:.0f}%")
        if woken > quiet_wakes + 64 * self.WAKES_A_PLACE:
            errors.append(f"{row}: the daemon woken {woken:.0f} times a second, more than {quiet_wakes:.0f} "
                          f"quiet and {self.WAKES_A_PLACE} for each of the 64 places")

    def finish(self, daemon, errors, unjudged, why):
        """The rows' verdict: the daemon still running and no row past its bounds; then a skip for
        the rows left unjudged (`why` says what they lacked), and one for a sanitizer's build."""
        self.assertTrue(daemon.proc.poll() is None, "the daemon ended")
        self.assertEqual(errors, [])
        if unjudged:
            skip(self, f"rows {why}: {'; '.join(unjudged)}")
        if gw.SANITIZERS:
            skip(self, f"the daemon's share of a core was not held to its bound: built with "
                       f"{' and '.join(gw.SANITIZERS)}, it spends several times what it allows")


class Holders(HeldPlaces):
    """Each row a flood of the 64 places into one stage, with plain bytes or urgent ones: each
    stage once, and each kind of byte into a stage read on the daemon's loop and into one read on
    the gateway's handshake threads or past the handshake. The last row lasts until the flood's
    connections have come again after their stage's limit."""

    ROWS = (("hello", False), ("handshake", True), ("head", False), ("body", True))
    # A row whose flood held fewer places on average than this (a machine too slow to keep them
    # in their stage) shows too little of what holders cost to be judged.
    LEAST_HELD = 16

    def flood(self, daemon, stage, urgent, target=gw.Prefixes.V4_HOST, address=holder_address, places=64, pinger=None,
              again=False):
        """The `places` flooded into `stage`, from when each has been taken there once (at whatever
        pace the machine gives: a slow one may have closed some at their limit meanwhile), over the
        window, or with `again` until half of them have come again after their stage's limit: the
        daemon's share of a core and its wakes a second over that time, the segments a second sent,
        the places held on average and the connections taken in all; and the pings of the link over
        the window."""
        flood = holder_flood(daemon.port, target, address, places, stage, urgent, self.certs["ca.pem"])
        try:
            deadline = time.monotonic() + 120
            while flood.opened() < places:
                self.assertLess(time.monotonic(), deadline, f"the flood into the {stage} never took its {places} "
                                f"connections there ({flood.opened()} in two minutes)")
                self.assertTrue(flood.alive())
                time.sleep(0.05)
            if pinger:
                pinger.take()
            held, looks = 0, 0
            woken = wakes(daemon.proc.pid)
            sent, cpu, start = flood.segments(), gw.cpu_seconds(daemon.proc.pid), time.monotonic()
            pings = None
            while pings is None or (again and flood.opened() < places + places // 2):
                self.assertLess(time.monotonic(), start + 120, f"the flood into the {stage} never came again "
                                f"after its stage's limit ({flood.opened() - places} came again in two minutes)")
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
        finally:
            flood.stop()
        return share, rate, held / max(1, looks), taken, woken, pings

    def test_holders_trickling_into_each_stage_cost_little_plainly_or_urgently(self):
        self.in_network(self.assert_rows)

    def assert_rows(self, daemon, pinger):
        quiet_wakes = self.quiet(daemon, pinger)
        errors, unjudged = [], []
        for n, (stage, urgent) in enumerate(self.ROWS):
            row = f"{'urgent ' if urgent else ''}bytes into the {stage}"
            share, rate, held, taken, woken, pings = self.flood(daemon, stage, urgent, pinger=pinger,
                                                                again=n == len(self.ROWS) - 1)
            print(f"{row}: the daemon at {share * 100:.1f}% of a core, {rate:.0f} segments a second, "
                  f"{held:.1f} places held on average, {taken} connections in all, {woken:.0f} wakes a second; pings p99 "
                  f"{p99(pings) * 1000:.2f} ms", file=sys.stderr)
            if held < self.LEAST_HELD:
                unjudged.append(f"{row} held {held:.1f} places on average")
                continue
            self.judge(errors, row, share, self.most(), woken, quiet_wakes)
        self.finish(daemon, errors, unjudged, f"whose floods held too few places to be judged (at least "
                    f"{self.LEAST_HELD}): the machine could not keep them in their stage")


class RecordFlood:
    """The record-shapes peer (its path in TOLVA_RECORD_SHAPES) holding `held` connections to the
    gateway from the 8 holders' addresses, each taken to its stage and then fed `shape`, a segment at
    a time as fast as its socket takes them; one the gateway ends comes again a second after it
    was opened at the soonest. Its counts: connections opened, segments and records sent,
    connections the gateway ended. It runs at the priority of what runs beside it, so that a busy
    machine leaves it its share."""

    def __init__(self, port, target, shape, cafile, folder, held=64, sources=None):
        peer = os.environ.get("TOLVA_RECORD_SHAPES")
        if not peer or not os.access(peer, os.X_OK):
            raise AssertionError("TOLVA_RECORD_SHAPES names no record-shapes peer to run: " + repr(peer))
        self.path = os.path.join(folder, f"{shape}-{port}.counts")
        sources = sum((["--source", a] for a in (sources or [holder_address(n) for n in range(8)])), [])
        self.proc = subprocess.Popen([peer, "--host", target, "--port", str(port), "--ca", cafile, "--shape", shape,
                                      "--connections", str(held), "--counters", self.path,
                                      "--processes", str(max(1, min(4, len(os.sched_getaffinity(0)) // 3))),
                                      "--niceness", "0"] + sources)

    def counts(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read(32)
        except FileNotFoundError:
            return (0, 0, 0, 0)
        return struct.unpack("QQQQ", data) if len(data) == 32 else (0, 0, 0, 0)

    def opened(self):
        return self.counts()[0]

    def alive(self):
        return self.proc.poll() is None

    # Told to stop, the peer stops and reaps its workers and returns, its sanitizer's checks at
    # exit run: under the AddressSanitizer build the slowest of its ends in this test (23 in a
    # run) took 0.21 s. Only a peer still there past this is killed, which would end it
    # unchecked.
    ENDS_WITHIN = 20

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=self.ENDS_WITHIN)
        except subprocess.TimeoutExpired:
            print(f"the record-shapes peer had not ended {self.ENDS_WITHIN} s after SIGTERM: killed", file=sys.stderr)
            self.proc.kill()
            self.proc.wait()


class RecordShapes(HeldPlaces):
    """Connections that hold every place of the real gateway (8 addresses of one /24, 8 each) and,
    before any credential, feed it TLS records cut as no client cuts them: a hello in one-byte
    records after a first of 256 bytes, and one cut in records of four bytes from its first on;
    after the handshake a request head in one-byte records, and key updates one and 32 a segment,
    with and without asking for one back; a head and a body in one-byte records each padded to 512
    or 2,048 bytes, in records of padding alone before each of them, a head in whole records of
    512 bytes padded to the most a record holds, chunked bodies whose chunks hide behind long
    chunk-size lines or extensions, and whole heads of thousands of empty fields, of the most fields
    a head may have, or of one field folded over thousands of lines. Each record is a look's worth
    of the daemon's work at the most, judged by what it brings and not by its padding, each stage
    reads no more than it holds whatever the framing, and what no client sends ends its
    connection: the daemon's share of a core stays within a ratio of what as many connections
    coming as often cost it, bare handshakes or whole requests, and its wakes within the holders'
    bounds, beside an open link whose pings are shown."""

    # The baselines: as many connections coming as often, each a bare handshake, and each a
    # handshake and a whole request the gateway refuses, an authorization or a WebSocket upgrade.
    BASELINES = ("handshakes", "requests", "upgrades")
    SHAPES = BASELINES + (
        "hello-one-byte-records", "hello-small-records", "head-one-byte-records", "key-updates", "key-updates-32",
        "key-updates-32-requested", "head-one-byte-records-padded", "head-one-byte-records-padded-2048",
        "head-padding-only-records", "head-whole-records-padded", "body-one-byte-records-padded",
        "body-one-byte-records-padded-2048", "body-padding-only-records", "body-chunk-size-lines",
        "body-chunk-extensions", "head-many-fields", "head-most-fields", "head-folded-lines")
    # What a row's peer must have made for the row to tell anything, one or the other: records sent
    # since the row began (each a look's worth of work unpaced, and a peer sends a hello's records
    # all at once), or connections a second over the window (each its handshake and its first
    # record, where the gateway ends them). Fewer of both, on a machine that leaves the peer
    # little, and the row is printed but not judged.
    RECORDS_JUDGED = 40_000
    CONNECTIONS_JUDGED = 32
    # A row may cost the daemon this many times the dearer baseline, beside the holders' bound.
    RATIO = 1.5
    # Once its peer ends, a row's connections are let go: at their next look, within a stage's 5 s
    # limit at the most, and this long at the latest on any machine.
    HELD_AFTER = 10
    # Rows whose bodies go past what a body may take however they are framed: each connection is
    # refused once that much is in, long before its body's 5 s, and comes again a second after it
    # was opened. Fewer ended than this share of the places a second, and the gateway read on.
    REFUSED_AT_THEIR_LIMIT = ("body-chunk-size-lines", "body-chunk-extensions", "plain-body-chunk-size-lines")
    REFUSED_A_SECOND = 0.25

    def test_records_no_client_cuts_cost_little_before_any_credential(self):
        self.in_network(self.assert_rows)

    def shape_row(self, daemon, pinger, shape, target, cafile, held=64, sources=None):
        """`held` connections of the record-shapes peer feeding `shape`, over the window once each
        has been opened: the daemon's share of a core and its wakes a second, the places held on
        average, the peer's counts a second and in all, the link's pings (none without `pinger`); and
        how long after the peer ended the daemon still held sockets of its connections, or None when
        it held them for longer than a stage may last and then some."""
        sockets = len(gw.daemon_sockets(daemon.proc.pid, daemon.port))
        flood = RecordFlood(daemon.port, target, shape, cafile, self.tmp.name, held=held, sources=sources)
        try:
            self.wait_opened(flood, shape, held)
            if pinger:
                pinger.take()
            before, cpu, woken, start = flood.counts(), gw.cpu_seconds(daemon.proc.pid), wakes(daemon.proc.pid), \
                time.monotonic()
            held_sum, looks = 0, 0
            while time.monotonic() - start < self.WINDOW:
                held_sum += gw.gateway_connections(daemon)
                looks += 1
                time.sleep(0.1)
            elapsed = time.monotonic() - start
            share = (gw.cpu_seconds(daemon.proc.pid) - cpu) / elapsed
            woken = (wakes(daemon.proc.pid) - woken) / elapsed
            pings = pinger.take() if pinger else []
            after = flood.counts()
            rates = [(b - a) / elapsed for a, b in zip(before, after)]
            self.assertTrue(flood.alive(), f"{shape}: the peer ended")
        finally:
            flood.stop()
        lingered = self.let_go_after(daemon, sockets)
        shown = f"; link pings p99 {p99(pings) * 1000:.2f} ms" if pings else ""
        print(f"{shape}: the daemon at {share * 100:.1f}% of a core, {woken:.0f} wakes a second, "
              f"{held_sum / max(1, looks):.1f} places held on average; a second {rates[0]:.0f} connections opened, "
              f"{rates[1]:.0f} segments and {rates[2]:.0f} records sent, {rates[3]:.0f} connections ended by the "
              f"gateway{shown}; its connections let go "
              f"{'more than ' + str(self.HELD_AFTER) if lingered is None else f'{lingered:.2f}'} s after its end",
              file=sys.stderr)
        return share, woken, rates, after, lingered

    def wait_opened(self, flood, shape, held):
        """Until every connection of `flood` has been taken to its stage once, at whatever pace the
        machine gives: fails when the peer ends first or takes longer than two minutes."""
        deadline = time.monotonic() + 120
        while flood.opened() < held:
            self.assertTrue(flood.alive(), f"{shape}: the peer ended")
            self.assertLess(time.monotonic(), deadline, f"{shape}: the peer never opened its {held} connections "
                            f"({flood.opened()} in two minutes)")
            time.sleep(0.05)

    def let_go_after(self, daemon, sockets):
        """Once a peer has ended, how long the daemon still held more than `sockets` of the
        gateway's, or None when it held them for longer than a stage may last and then some: a
        peer's connections end with it."""
        ended = time.monotonic()
        while time.monotonic() < ended + self.HELD_AFTER:
            if len(gw.daemon_sockets(daemon.proc.pid, daemon.port)) <= sockets:
                return time.monotonic() - ended
            time.sleep(0.05)
        return None

    def judge_rows(self, daemon, pinger, shapes, baselines, target, cafile, quiet_wakes, held=64, sources=None):
        """Each of `shapes` after `baselines`, judged against the dearer of them."""
        errors, unjudged, baseline = [], [], 0.0
        for shape in baselines + shapes:
            share, woken, rates, after, lingered = self.shape_row(daemon, pinger, shape, target, cafile, held, sources)
            if lingered is None:
                errors.append(f"{shape}: the daemon held sockets of its connections {self.HELD_AFTER} s after its "
                              f"peer ended")
            if shape in baselines:
                baseline = max(baseline, share)
                continue
            # Whatever else the peer made: a connection the gateway reads on holds its place.
            if shape in self.REFUSED_AT_THEIR_LIMIT and rates[3] < self.REFUSED_A_SECOND * held:
                errors.append(f"{shape}: {rates[3]:.1f} connections a second ended by the gateway, fewer than "
                              f"{self.REFUSED_A_SECOND * held:.0f}: it read their bodies on past their limit")
            if rates[0] < self.CONNECTIONS_JUDGED * held / 64 and after[2] < self.RECORDS_JUDGED:
                unjudged.append(f"{shape}: {rates[0]:.0f} connections a second, {after[2]} records in all")
                continue
            # A connection the gateway ends comes again with a handshake and a request: where those
            # alone cost this machine more than the bound allows, a row is held to them instead.
            self.judge(errors, f"{shape} (the dearer baseline: {baseline * 100:.1f}%)", share,
                       max(self.most(), self.RATIO * baseline), woken, quiet_wakes)
        return errors, unjudged

    def assert_rows(self, daemon, pinger):
        quiet_wakes = self.quiet(daemon, pinger)
        errors, unjudged = self.judge_rows(daemon, pinger, self.SHAPES[len(self.BASELINES):], self.BASELINES,
                                           gw.Prefixes.V4_HOST, self.certs["ca.pem"], quiet_wakes)
        self.finish(daemon, errors, unjudged, f"whose peer made too little to be judged (at least "
                    f"{self.CONNECTIONS_JUDGED} connections a second or {self.RECORDS_JUDGED} records in all)")


class BuiltHellos(RecordShapes):
    """Connections of the record-shapes peer that each send a hello it builds byte by byte, as a
    browser's or as an attacker's, and end once the gateway has answered it (after a request to
    retry, once it has answered the second): what the daemon spends on a connection, against
    what it spends on one whose hello is a browser's plain X25519 one, in the same run. Whatever a
    hello holds within what the gateway takes (its groups and shares, its lists of names and
    identities, a second hello after a retry), the daemon's work for it stays within a ratio of
    the plain one's; what passes those bounds is refused before the work. Without a link: the
    daemon's time alone."""

    # Not the record shapes' rows: these rows' own.
    test_records_no_client_cuts_cost_little_before_any_credential = None
    # Each row is judged against the honest hello of the exchange it gets: a browser's plain X25519
    # one, or one that is asked to retry and then sends its share (a hello that asks to be asked to
    # retry costs what a retry costs an honest client: a second hello and a second round trip).
    BASELINE = "hello-x25519"
    AGAINST = {"hello-p384-retried": "hello-retried", "hello-retry-names": "hello-retried"}
    # A retry's two round trips cost the daemon more in a busy machine's moments than a plain
    # hello's one, and its pairs move by half (1.1 quiet, up to 1.56 beside a cold build for a
    # client that only offers P-384 first); what a row would cost with its hello's work done
    # (P-384 computed, 44 KB of names decoded) is three to eight times a retry.
    RETRY_RATIO = 2.0
    ROWS = ("hello-p256", "hello-browser", "hello-p384-shares", "hello-p384-retried",
            "hello-key-shares", "hello-authorities", "hello-retry-names", "hello-at-every-bound",
            "hello-tls12-at-every-bound")
    # An optimised build holds each row to 1.5 times its baseline. An unoptimised one runs the
    # gateway's own reading of a hello (its records, the bounds' walk over its lists) several times
    # slower beside a TLS library that is optimised either way: a hello refused for its 1,300
    # authority names, half a plain hello's cost in a release build, costs it 1.05 to 1.56 times
    # one (beside a cold build), so its rows are held to twice theirs. With the bounds undone, the
    # rows cost four to ten times.
    RATIO = 1.5 if os.environ.get("TOLVA_BUILD_OPTIMISED", "1") != "0" else 2.0
    # Each row and its baseline, in three pairs of windows of some 120 connections each.
    WINDOW = 2
    PAIRS = 3
    # Fewer connections than this over the window, and the figure is a few ticks' worth.
    LEAST_CONNECTIONS = 64

    def test_hellos_cost_no_more_than_a_plain_one_whatever_they_hold(self):
        with gw.in_own_network(self):
            daemon, _ = self.start(pinger=False)
            try:
                self.assert_hellos(daemon)
            finally:
                daemon.stop()

    @staticmethod
    def cpu_seconds(pid):
        """The scheduler's own count of the daemon's threads' time, in nanoseconds: a hello costs it
        a fraction of a clock tick."""
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
                pass
        return total / 1e9

    def per_connection(self, daemon, shape):
        """The daemon's processor time a connection of `shape` over the window, once the peer has
        opened its connections, and the connections it opened meanwhile; and whether the daemon let
        its connections go once the peer ended (see `shape_row`)."""
        sockets = len(gw.daemon_sockets(daemon.proc.pid, daemon.port))
        # A baseline's counts from its last window are not this one's.
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.tmp.name, f"{shape}-{daemon.port}.counts"))
        flood = RecordFlood(daemon.port, gw.Prefixes.V4_HOST, shape, self.certs["ca.pem"], self.tmp.name)
        try:
            self.wait_opened(flood, shape, 64)
            opened, cpu = flood.opened(), self.cpu_seconds(daemon.proc.pid)
            time.sleep(self.WINDOW)
            spent, connections = self.cpu_seconds(daemon.proc.pid) - cpu, flood.opened() - opened
            self.assertTrue(flood.alive(), f"{shape}: the peer ended")
        finally:
            flood.stop()
        lingered = self.let_go_after(daemon, sockets)
        cost = spent / connections if connections else float("inf")
        print(f"{shape}: {cost * 1000:.3f} ms of the daemon's processor time a connection over {connections} "
              f"connections", file=sys.stderr)
        return cost, connections, lingered

    def assert_hellos(self, daemon):
        """Each row in pairs of windows with its baseline, which goes first in turn, judged by the
        median of the pairs' ratios: what runs beside the test moves what a connection costs from
        one second to the next, and a pair sees the same machine."""
        errors, unjudged = [], []
        for shape in self.ROWS:
            against = self.AGAINST.get(shape, self.BASELINE)
            ratios, lingered_all, fewest = [], True, None
            for pair in range(self.PAIRS):
                order = (against, shape) if pair % 2 == 0 else (shape, against)
                got = {name: self.per_connection(daemon, name) for name in order}
                (base, base_connections, _), (cost, connections, lingered) = got[against], got[shape]
                lingered_all = lingered_all and lingered is not None
                fewest = min(x for x in (fewest, connections, base_connections) if x is not None)
                if base_connections and connections:
                    ratios.append(cost / base)
            if not lingered_all:
                errors.append(f"{shape}: the daemon held sockets of its connections {self.HELD_AFTER} s after its "
                              f"peer ended")
            if fewest < self.LEAST_CONNECTIONS or len(ratios) < self.PAIRS:
                unjudged.append(f"{shape}: {fewest} connections in a window")
                continue
            ratio = sorted(ratios)[len(ratios) // 2]
            print(f"{shape}: {ratio:.2f} times {against}'s (pairs: {', '.join(f'{r:.2f}' for r in ratios)})",
                  file=sys.stderr)
            most = self.RETRY_RATIO if shape in self.AGAINST else self.RATIO
            if ratio > most and not gw.SANITIZERS:
                errors.append(f"{shape}: {ratio:.2f} times {against}'s a connection (the median of pairs "
                              f"{', '.join(f'{r:.2f}' for r in ratios)}), more than {most}")
        self.finish(daemon, errors, unjudged, f"whose peer made fewer than {self.LEAST_CONNECTIONS} connections")


class PlainRecordShapes(RecordShapes):
    """The same behind a TLS proxy: a plain gateway on loopback, whose callers are the proxy's user
    (its 8 places), fed a chunked body whose chunks hide behind long chunk-size lines, in segments
    of 16,000 bytes; against as many connections as often that each make a whole request the
    gateway refuses. Without a link: the daemon's share and wakes alone."""

    def test_records_no_client_cuts_cost_little_before_any_credential(self):
        daemon, _ = self.start(tls=False, pinger=False)
        try:
            woken, start = wakes(daemon.proc.pid), time.monotonic()
            time.sleep(self.WINDOW)
            quiet_wakes = (wakes(daemon.proc.pid) - woken) / (time.monotonic() - start)
            print(f"the daemon woken {quiet_wakes:.0f} times a second quiet", file=sys.stderr)
            errors, unjudged = self.judge_rows(daemon, None, ("plain-body-chunk-size-lines",), ("plain-requests",),
                                               "127.0.0.1", self.certs["ca.pem"], quiet_wakes, held=8,
                                               sources=["127.0.0.3"])
            self.finish(daemon, errors, unjudged, "whose peer made too little to be judged")
        finally:
            daemon.stop()


class PlainHolders(Holders):
    """The same behind a TLS proxy: a plain gateway on loopback, whose head and body come as bytes,
    not records, and whose callers are the proxy's user: its 8 places. Without a link: the daemon's
    share alone."""

    ROWS = (("plain head", False), ("plain head", True), ("plain body", False), ("plain body", True))

    def test_holders_trickling_into_each_stage_cost_little_plainly_or_urgently(self):
        daemon, _ = self.start(tls=False, pinger=False)
        try:
            most = self.most()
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

#!/usr/bin/env python3
"""`tolva update` end to end: the real binary against a loopback HTTPS release server.

    update_e2e_test.py <tolva binary> <net fixture script> [unittest options, e.g. -k doctor]

Each case copies the binary into a fresh folder, so the build's own binary is never replaced,
and gives it a temporary HOME and tolva home. The copies are made from one copy without debug
information (a debug build's binary is hundreds of megabytes), and each case's folder goes when
the case ends, so the run holds about one binary's worth of disk at a time. The server's CA is trusted only through the
test-only TOLVA_UPDATE_TEST_CA_FILE setting.
"""

import ctypes
import fcntl
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request
import ssl
import zipfile

TOLVA = sys.argv[1]
FIXTURE = sys.argv[2]

_LIBC = ctypes.CDLL(None)
_LIBC.time.restype = ctypes.c_long
_LIBC.time.argtypes = [ctypes.c_void_p]


def record_clock():
    """Now, in the whole seconds the update record is stamped with: time(2). On Linux that clock
    moves at each tick and can trail time.time() by a few milliseconds past a second's boundary,
    so bounds read with time.time() could miss a stamp by a second."""
    return _LIBC.time(None)


def tar_gz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            if kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


# A sanitizer build's children report where the run collects reports: these are kept in every
# environment built here, and a case's own options are added after the run's.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


def with_sanitizer_options(env):
    out = {k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS and v}
    for k, v in env.items():
        out[k] = out[k] + ":" + v if k in out and v is not None else v
    return {k: v for k, v in out.items() if v is not None}


PRINTS_050 = b"#!/bin/sh\necho 'tolva 0.5.0'\n"
EXITS_1 = b"#!/bin/sh\necho 'tolva 0.5.0'\nexit 1\n"
HANGS = b"#!/bin/sh\nexec sleep 600\n"


class Server:
    def __init__(self, work):
        self.proc = subprocess.Popen([sys.executable, FIXTURE, work], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port, self.http_port, self.ca = info["https"], info["http"], info["ca"]
        self.work = work
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def url(self, path):
        return f"https://localhost:{self.port}{path}"

    def set(self, routes):
        req = urllib.request.Request(self.url("/__set"), data=json.dumps(routes).encode(), method="POST")
        urllib.request.urlopen(req, context=self.ctx).read()

    def publish(self, version="0.5.0", archive=None, name="tolva-linux-x64.tar.gz", sha=True, sha_text=None,
                extra_asset=None, hold=None):
        routes = {}
        asset = {"url": self.url("/" + name)}
        if archive is not None:
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(archive)
            routes["/" + name] = {"body_file": path}
            if hold:
                routes["/" + name]["hold"] = hold
            if sha:
                asset["sha256"] = sha_text or hashlib.sha256(archive).hexdigest()
        manifest = {"version": version, "assets": {"linux-x64": asset, "linux-arm64": asset,
                                                   "darwin-x64": "https://example.invalid/x.tar.gz"},
                    "release_url": "https://example.invalid/releases/" + version}
        if extra_asset:
            manifest["assets"]["linux-x64"] = extra_asset
            manifest["assets"]["linux-arm64"] = extra_asset
        routes["/version.json"] = {"body": json.dumps(manifest)}
        self.set(routes)

    def release(self, hold):
        req = urllib.request.Request(self.url("/__release"), data=json.dumps({"hold": hold}).encode(), method="POST")
        urllib.request.urlopen(req, context=self.ctx).read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolva-update-")
        cls.server = Server(os.path.join(cls.work, "server"))
        cls.source = os.path.join(cls.work, "tolva")
        stripped = shutil.which("objcopy") and subprocess.run(
            ["objcopy", "--strip-debug", TOLVA, cls.source], capture_output=True).returncode == 0
        if not stripped:
            shutil.copy2(TOLVA, cls.source)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # A case that starts over (one per subTest) drops the folder of its last round first.
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            self.addCleanup(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.work)
        self.bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(self.bin_dir)
        self.exe = os.path.join(self.bin_dir, "tolva")
        shutil.copy2(self.source, self.exe)
        with open(self.exe, "rb") as f:
            self.original = hashlib.sha256(f.read()).hexdigest()
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)

    def env(self, env_extra=None):
        env = {"HOME": self.home, "TOLVA_HOME": os.path.join(self.home, "tolva"), "PATH": "/usr/bin:/bin",
               "TOLVA_AUTO_START": "0", "TOLVA_BROWSER_WAIT_MS": "0", "TOLVA_UPDATE_MANIFEST_URL": self.server.url("/version.json"),
               "TOLVA_UPDATE_TEST_CA_FILE": self.server.ca, "TOLVA_AUTO_UPDATE": "off"}
        env.update(env_extra or {})
        return with_sanitizer_options(env)

    def run_tolva(self, *args, env_extra=None):
        return subprocess.run([self.exe, *args], env=self.env(env_extra), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=180)

    def run_on_pty(self, *args, env_extra=None):
        """Runs tolva with its standard output on a terminal; returns the exit code and what the terminal got."""
        import pty
        master, slave = pty.openpty()
        try:
            proc = subprocess.run([self.exe, *args], env=self.env(env_extra), stdin=subprocess.DEVNULL, stdout=slave,
                                  stderr=subprocess.PIPE, timeout=60)
            os.close(slave)
            slave = None
            out = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        return proc.returncode, out.decode("utf-8").replace("\r\n", "\n"), proc.stderr

    def record(self):
        with open(os.path.join(self.home, "tolva", "update-state.json")) as f:
            return json.load(f)

    def exe_digest(self):
        with open(self.exe, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def leftovers(self):
        return sorted(n for n in os.listdir(self.bin_dir) if n not in ("tolva", ".tolva.update.lock"))

    def assert_unchanged_failure(self, r, text):
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(text, r.stderr)
        rec = self.record()
        self.assertEqual(rec["result"], "failed")
        self.assertEqual(rec["recovery"], {"state": "unchanged"})
        self.assertNotIn("previous_executable", rec)
        self.assertEqual(self.exe_digest(), self.original)
        self.assertEqual(self.leftovers(), [])

    def test_check_and_up_to_date(self):
        self.server.publish(version="0.4.1")
        r = self.run_tolva("update", "--check")
        self.assertEqual((r.returncode, r.stdout), (0, "tolva 0.4.1 is already up to date\nrelease: "
                                                        "https://example.invalid/releases/0.4.1\n"), r.stderr)
        self.server.publish(version="v0.5.0", archive=tar_gz([("tolva", PRINTS_050, "file")]))
        r = self.run_tolva("--json", "update", "--check")
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ["status", "current_version", "latest_version", "release_url", "asset_url",
                                     "install_action", "message"])
        self.assertEqual(doc["status"], "update_available")
        self.assertEqual(doc["message"], "tolva 0.5.0 is available (current 0.4.1)")
        self.assertFalse(os.path.exists(os.path.join(self.home, "tolva", "update-state.json")))
        # Without --yes and without a terminal nothing is installed.
        r = self.run_tolva("update")
        self.assertEqual(r.returncode, 2)
        self.assertIn("read update confirmation: not a terminal", r.stderr)

    def test_release_page_reaches_a_terminal_filtered(self):
        hostile = "https://example.invalid/r\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\nupdated tolva from 0.4.1 to 9.9.9\u009b"
        self.server.set({"/version.json": {"body": json.dumps({"version": "0.4.1", "assets": {}, "release_url": hostile})}})
        code, text, err = self.run_on_pty("update", "--check")
        self.assertEqual(code, 0, err)
        self.assertEqual(text, "tolva 0.4.1 is already up to date\nrelease: https://example.invalid/r\ufffd]52;c;cm0gLXJmIH4="
                               "\ufffd\ufffd[2J\ufffdupdated tolva from 0.4.1 to 9.9.9\ufffd\n")
        # Into a pipe the text stays as the server sent it; JSON escapes it.
        r = self.run_tolva("--json", "update", "--check")
        self.assertEqual(json.loads(r.stdout)["release_url"], hostile)

    def test_successful_update_replaces_the_executable(self):
        self.server.publish(archive=tar_gz([("dist/README", b"x", "file"), ("dist/tolva", PRINTS_050, "file")]))
        r = self.run_tolva("update", "--yes", "--no-restart-daemon")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "updated tolva from 0.4.1 to 0.5.0")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), PRINTS_050)
        self.assertEqual(os.stat(self.exe).st_mode & 0o777, 0o755)
        rec = self.record()
        self.assertEqual((rec["result"], rec["stage"], rec["source"]), ("succeeded", "install", "command"))
        self.assertEqual(self.leftovers(), [])

    def test_zip_with_windows_name(self):
        self.server.publish(archive=zip_bytes([("tolva.exe", PRINTS_050)]), name="tolva.zip")
        r = self.run_tolva("update", "--yes", "--no-restart-daemon")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_refused_assets_leave_an_unchanged_record(self):
        good = tar_gz([("tolva", PRINTS_050, "file")])
        cases = [
            (dict(archive=good, sha=False), "release cli-v0.5.0 does not include a sha256 checksum; cannot safely auto-update"),
            (dict(archive=good, sha_text="sha256:" + hashlib.sha256(good).hexdigest()),
             "downloaded tolva archive checksum mismatch: expected sha256:"),
            (dict(archive=tar_gz([("tolva", "/bin/sh", "link")])), "tolva binary not found in tar.gz archive"),
            (dict(archive=tar_gz([("tolva", EXITS_1, "file")])),
             "the new executable failed its self-check: `" + "{exe}" + " --version` exited with exit status: 1 and "
             "printed \"tolva 0.5.0\"; expected \"tolva 0.5.0\""),
            (dict(archive=good, name="tolva.tar.bz2"), "unsupported tolva archive type: "),
            # The candidate's output is quoted with its controls escaped, C1 ones too.
            (dict(archive=tar_gz([("tolva", b"#!/bin/sh\nprintf 'tolva\\302\\233\\033[2J 0.5.0'\n", "file")])),
             "printed \"tolva\\u{9b}\\u{1b}[2J 0.5.0\"; expected"),
        ]
        for kwargs, text in cases:
            with self.subTest(text=text):
                self.setUp()
                self.server.publish(**kwargs)
                r = self.run_tolva("update", "--yes", "--no-restart-daemon")
                self.assert_unchanged_failure(r, text.replace("{exe}", self.exe))
        # Upper case and surrounding spaces in the published digest still match.
        self.setUp()
        self.server.publish(archive=good, sha_text="  " + hashlib.sha256(good).hexdigest().upper() + " ")
        self.assertEqual(self.run_tolva("update", "--yes", "--no-restart-daemon").returncode, 0)

    def test_hanging_replacement_is_killed(self):
        self.server.publish(archive=tar_gz([("tolva", HANGS, "file")]))
        r = self.run_tolva("update", "--yes", "--no-restart-daemon", env_extra={"TOLVA_UPDATE_SELF_CHECK_MS": "1000"})
        self.assert_unchanged_failure(r, f"`{self.exe} --version` did not finish within 1s")
        # A limit that is not a number is refused before anything is touched.
        self.setUp()
        for value in ("30s", "", "0", "-5"):
            r = self.run_tolva("update", "--yes", "--no-restart-daemon", env_extra={"TOLVA_UPDATE_SELF_CHECK_MS": value})
            self.assertEqual(r.returncode, 2, value)
            self.assertIn(f"invalid TOLVA_UPDATE_SELF_CHECK_MS `{value}`", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.home, "tolva", "update-state.json")))
            self.assertEqual(self.exe_digest(), self.original)

    # How long the processes an escaping candidate starts live when nothing ends them: far longer
    # than any check here takes to end them, so only a process that outlived its check writes.
    ESCAPED_LIFE = 30

    def escaping_candidate(self, tail):
        """A candidate whose --version starts processes that leave its process group three ways, each
        writing its pid, and a file when it ends by itself; once all three have written their pids
        it writes its own and ends with `tail`."""
        d = self.dir
        return ("#!/bin/sh\n"
                "( sleep %(life)d; touch %(d)s/late.plain ) & echo $! > %(d)s/pid.plain\n"
                "setsid sh -c '( sleep %(life)d; touch %(d)s/late.setsid ) & echo $! > %(d)s/pid.setsid' &\n"
                "python3 -c 'import os, time; os.setpgid(0, 0); open(\"%(d)s/pid.pgid\", \"w\").write(str(os.getpid()));"
                " time.sleep(%(life)d); open(\"%(d)s/late.pgid\", \"w\")' &\n"
                "while [ ! -s %(d)s/pid.plain ] || [ ! -s %(d)s/pid.setsid ] || [ ! -s %(d)s/pid.pgid ]; do sleep 0.01; done\n"
                "echo $$ > %(d)s/pid.candidate\n"
                "%(tail)s\n" % {"d": d, "tail": tail, "life": self.ESCAPED_LIFE}).encode()

    def escaped_pids(self):
        pids = {}
        for name in ("plain", "setsid", "pgid", "candidate"):
            with open(os.path.join(self.dir, "pid." + name)) as f:
                pids[name] = int(f.read())
        return pids

    def wait_for_escaped_pids(self):
        """The pids, once the candidate has written its own (it does so after the others)."""
        path = os.path.join(self.dir, "pid.candidate")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    if f.read().endswith("\n"):
                        return self.escaped_pids()
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.fail("the candidate never started its processes")

    def assert_nothing_survives(self, pids):
        """Called once whatever should end the candidate's processes has happened."""
        # A process that outlived its check ends by itself ESCAPED_LIFE seconds after it began
        # and writes its file as its last act: once every process is gone, the files say which.
        deadline = time.monotonic() + self.ESCAPED_LIFE + 30
        alive = dict(pids)
        while alive and time.monotonic() < deadline:
            alive = {n: p for n, p in alive.items() if not self.pid_gone(p)}
            if alive:
                time.sleep(0.05)
        for p in alive.values():
            os.kill(p, 9)
        self.assertEqual(sorted(alive), [], "processes of the candidate outlived the check")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("late.")], [],
                         "processes of the candidate outlived the check")

    def test_nothing_a_refused_candidate_started_survives(self):
        # A wrong answer is refused when it comes; a hang when the limit ends it, a limit that also
        # leaves a loaded machine time to start the candidate's processes.
        for tail, limit in (("echo 'tolva 0.4.9'; exit 1", "60000"), ("exec sleep 600", "5000")):
            with self.subTest(tail=tail):
                self.setUp()
                self.server.publish(archive=tar_gz([("tolva", self.escaping_candidate(tail), "file")]))
                r = self.run_tolva("update", "--yes", "--no-restart-daemon", env_extra={"TOLVA_UPDATE_SELF_CHECK_MS": limit})
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("the new executable failed its self-check", r.stderr)
                self.assert_nothing_survives(self.escaped_pids())

    def test_an_updater_ended_mid_check_takes_the_candidate_with_it(self):
        import signal
        # Killed outright, or Ctrl-C on the terminal: the signal goes to the updater's whole
        # process group, as a terminal sends it.
        for how in ("kill", "ctrl-c"):
            with self.subTest(how=how):
                self.setUp()
                self.server.publish(archive=tar_gz([("tolva", self.escaping_candidate("exec sleep 600"), "file")]))
                proc = subprocess.Popen([self.exe, "update", "--yes", "--no-restart-daemon"], start_new_session=True,
                                        env=self.env({"TOLVA_UPDATE_SELF_CHECK_MS": "60000"}), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    pids = self.wait_for_escaped_pids()
                    with open(f"/proc/{pids['candidate']}/stat") as f:
                        pids["helper"] = int(f.read().rsplit(")", 1)[1].split()[1])
                    if how == "kill":
                        proc.kill()
                    else:
                        os.killpg(proc.pid, signal.SIGINT)
                    proc.wait(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assert_nothing_survives(pids)

    def test_lock_contention(self):
        self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]))
        with open(os.path.join(self.bin_dir, ".tolva.update.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.run_tolva("update", "--yes", "--no-restart-daemon")
        self.assertEqual(r.returncode, 2)
        self.assertIn("another tolva update is in progress; retry once it finishes", r.stderr)
        self.assertEqual(self.exe_digest(), self.original)

    def test_a_repeated_member_of_an_asset_refuses_the_manifest(self):
        # Two readers of the same manifest (a mirror's checker, this updater) must not see two
        # different assets: a platform entry that names its url or checksum twice is refused.
        good = tar_gz([("tolva", PRINTS_050, "file")])
        digest = hashlib.sha256(good).hexdigest()
        self.server.publish(archive=good)
        url = self.server.url("/tolva-linux-x64.tar.gz")
        for twice in ('"url": "%s", "url": "%s"' % ("https://example.invalid/other.tar.gz", url),
                      '"url": "%s", "sha256": "%s", "sha256": "%s"' % (url, "0" * 64, digest)):
            with self.subTest(twice=twice):
                entry = "{" + twice + "}"
                text = '{"version": "0.5.0", "assets": {"linux-x64": %s, "linux-arm64": %s}}' % (entry, entry)
                self.server.set({"/version.json": {"body": text}})
                for args in (("update", "--check"), ("update", "--yes", "--no-restart-daemon")):
                    r = self.run_tolva(*args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("parse update manifest: data did not match any variant of untagged enum RawManifestAsset",
                                  r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.home, "tolva", "update-state.json")))
                self.assertEqual(self.exe_digest(), self.original)

    def test_the_archive_is_let_go_before_the_self_check(self):
        # What the updater holds during the self-check of a release whose archive is large, beside
        # what it holds for one whose archive is small: the second is this build's own need there
        # (a sanitizer's runtime alone takes hundreds of MiB), measured the same way in this run.
        padding = 128 << 20
        alone_kib = self.held_during_the_self_check(1 << 10)
        self.setUp()
        held_kib = self.held_during_the_self_check(padding)
        self.assertLess((held_kib - alone_kib) * 1024, padding // 2,
                        "the updater still held the archive during the self-check: %d KiB, against %d KiB for a small "
                        "archive" % (held_kib, alone_kib))

    def held_during_the_self_check(self, padding):
        """The resident memory (KiB) of the updater during the self-check of a release whose archive
        holds `padding` random bytes beside the executable. The executable, asked for its version,
        notes it: the updater is the parent of the self-check's helper."""
        rss = os.path.join(self.dir, "rss")
        candidate = ("#!/bin/sh\n"
                     "updater=$(sed 's/.*) //' /proc/$PPID/stat | cut -d' ' -f2)\n"
                     "grep VmRSS /proc/$updater/status > %s\n"
                     "echo 'tolva 0.5.0'\n" % rss).encode()
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
            for name, data in (("tolva", candidate), ("padding", os.urandom(padding))):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o755
                t.addfile(info, io.BytesIO(data))
        archive = buf.getvalue()
        del buf
        self.assertGreater(len(archive), padding)
        self.server.publish(archive=archive)
        del archive
        # Freed memory is handed back at once, also in a sanitizer build.
        r = self.run_tolva("update", "--yes", "--no-restart-daemon", env_extra={"ASAN_OPTIONS": "quarantine_size_mb=0"})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(rss) as f:
            return int(f.read().split()[1])

    def test_plain_http_asset_is_refused(self):
        good = tar_gz([("tolva", PRINTS_050, "file")])
        self.server.publish(archive=good)
        self.server.publish(extra_asset={"url": f"http://localhost:{self.server.http_port}/tolva-linux-x64.tar.gz",
                                         "sha256": hashlib.sha256(good).hexdigest()})
        r = self.run_tolva("update", "--yes", "--no-restart-daemon")
        self.assert_unchanged_failure(r, "only https URLs are allowed")

    def daemon_info(self):
        with open(os.path.join(self.home, "tolva", "daemon.json")) as f:
            return json.load(f)

    def wrapper(self, otherwise):
        """A release whose executable answers --version as 0.5.0 and otherwise runs `otherwise`."""
        return (b"#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tolva 0.5.0'; exit 0; fi\n" +
                otherwise.encode() + b"\n")

    def start_daemon(self, env_extra=None, port=0):
        """Starts the daemon, by default on a port it picks, so no other process can take the port
        between a choice and the bind; returns its pid and its port."""
        r = self.run_tolva("daemon", "start", "--port", str(port), env_extra=env_extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(lambda: self.run_tolva("daemon", "stop"))
        info = self.daemon_info()
        self.assertNotEqual(info["ws_port"], 0)
        return info["pid"], info["ws_port"]

    def release_050(self):
        """A second build of tolva that calls itself 0.5.0: the program holds its version as one
        text, which every part of it (the command line, the daemon) reads."""
        with open(self.source, "rb") as f:
            build = f.read().replace(b"0.4.1", b"0.5.0")
        path = os.path.join(self.dir, "tolva-0.5.0")
        with open(path, "wb") as f:
            f.write(build)
        os.chmod(path, 0o755)
        r = subprocess.run([path, "--version"], env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "tolva 0.5.0\n"), "the patched build does not call itself 0.5.0")
        os.unlink(path)
        return build

    def test_update_restarts_the_daemon_on_its_port(self):
        old_pid, port = self.start_daemon()
        self.server.publish(archive=tar_gz([("tolva", self.release_050(), "file")]))
        r = self.run_tolva("--json", "update", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["daemon"], "restarted")
        rec = self.record()
        self.assertEqual((rec["result"], rec["stage"], rec["daemon_version"]), ("succeeded", "restart", "0.5.0"))
        self.assertNotEqual(rec["daemon_pid"], old_pid)
        with open(os.path.join(self.home, "tolva", "daemon.json")) as f:
            info = json.load(f)
        self.assertEqual((info["pid"], info["ws_port"]), (rec["daemon_pid"], port))
        self.assertEqual(self.leftovers(), [])

    def test_a_daemon_of_another_version_is_not_taken_for_the_restart(self):
        # The new executable starts a daemon of the old version (a detached 0.4.1 child) and exits:
        # that daemon answers on the port, but it is not the restart.
        real = os.path.join(self.dir, "real-tolva")
        shutil.copy2(self.source, real)
        _, port = self.start_daemon()
        self.server.publish(archive=tar_gz([("tolva", self.wrapper(f'exec env -u TOLVA_DAEMONIZED "{real}" "$@"'),
                                             "file")]))
        r = self.run_tolva("update", "--yes")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("update to 0.5.0 rolled back; tolva 0.4.1 is still installed: restart the daemon from the new "
                      "version", r.stderr)
        self.assertRegex(r.stderr, r"the new daemon \(pid \d+\) exited with exit status: 0 before it was ready; meanwhile "
                                   r"a different daemon answered: pid \d+, tolva 0\.4\.1 on port %d, expected tolva "
                                   r"0\.5\.0 on port %d" % (port, port))
        rec = self.record()
        self.assertEqual((rec["result"], rec["stage"]), ("failed", "restart"))
        self.assertNotIn("daemon_pid", rec)
        self.assertEqual(rec["recovery"], {"state": "restored", "daemon_serving": True})
        self.assertEqual(self.exe_digest(), self.original)
        self.assertEqual(self.status()["daemon_version"], "0.4.1")

    def test_a_second_update_waits_until_the_restore_is_recorded(self):
        """A first update whose new daemon cannot serve moves the previous executable back and
        starts the previous daemon again; a second update started before the first has recorded
        that finds the lock held."""
        import signal
        for attempt in range(5):
            if attempt:
                self.run_tolva("daemon", "stop")
                self.setUp()
            self.start_daemon()
            self.server.publish(archive=tar_gz([("tolva", self.wrapper("exit 1"), "file")]))
            before = os.stat(self.exe).st_ino
            info = os.path.join(self.home, "tolva", "daemon.json")
            first = subprocess.Popen([self.exe, "update", "--yes"], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # Paused the moment the previous daemon, started again from the restored executable,
                # has published itself: the first update is about to see it serve and record that.
                switched = stopped = paused = False
                deadline = time.time() + 120
                while time.time() < deadline and first.poll() is None:
                    if not switched:
                        switched = os.stat(self.exe).st_ino != before
                    elif not stopped:
                        stopped = not os.path.exists(info)
                    elif os.path.exists(info) and os.stat(self.exe).st_ino == before:
                        os.kill(first.pid, signal.SIGSTOP)
                        paused = True
                        break
                    time.sleep(0.001)
                self.assertTrue(switched, "the update never replaced the executable")
                during = self.record()
                if not paused or during["result"] != "in_progress":
                    # The first update finished before the pause landed; try again.
                    if paused:
                        os.kill(first.pid, signal.SIGCONT)
                    first.communicate(timeout=120)
                    continue
                self.assertEqual(during["stage"], "restart")
                second = self.run_tolva("update", "--yes", "--no-restart-daemon")
                self.assertEqual(second.returncode, 2, second.stderr)
                self.assertIn("another tolva update is in progress; retry once it finishes", second.stderr)
                self.assertEqual(self.record(), during)
                self.assertEqual(self.exe_digest(), self.original)
            finally:
                if first.poll() is None:
                    os.kill(first.pid, signal.SIGCONT)
            out, err = first.communicate(timeout=120)
            self.assertEqual(first.returncode, 2, err)
            self.assertIn("update to 0.5.0 rolled back; tolva 0.4.1 is still installed", err)
            rec = self.record()
            self.assertEqual((rec["result"], rec["stage"], rec["source"], rec["target_version"]),
                             ("failed", "restart", "command", "0.5.0"))
            self.assertEqual(rec["started_at_epoch_secs"], during["started_at_epoch_secs"])
            self.assertEqual(rec["recovery"], {"state": "restored", "daemon_serving": True})
            self.assertEqual(self.exe_digest(), self.original)
            # The restored daemon is stopped while the executable is still the real one: once the
            # next update puts a stand-in there, the case's cleanup could not stop it.
            stop = self.run_tolva("daemon", "stop")
            self.assertEqual(stop.returncode, 0, stop.stderr)
            # Once the first update's outcome is recorded, the next one goes ahead.
            self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]))
            third = self.run_tolva("update", "--yes", "--no-restart-daemon")
            self.assertEqual(third.returncode, 0, third.stderr)
            return
        self.fail("the first update never paused inside its restore")

    def test_replacement_that_cannot_serve_is_rolled_back(self):
        _, port = self.start_daemon()
        self.server.publish(archive=tar_gz([("tolva", self.wrapper("exit 1"), "file")]))
        r = self.run_tolva("update", "--yes")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("update to 0.5.0 rolled back; tolva 0.4.1 is still installed: restart the daemon from the new "
                      "version", r.stderr)
        self.assertEqual(self.exe_digest(), self.original)
        rec = self.record()
        self.assertEqual(rec["result"], "failed")
        self.assertEqual(rec["recovery"], {"state": "restored", "daemon_serving": True})
        with open(os.path.join(self.home, "tolva", "daemon.json")) as f:
            self.assertEqual(json.load(f)["ws_port"], port)
        self.assertEqual(self.leftovers(), [])

    def doctor_lines(self, r):
        return [(line[:4], line[6:6 + 31].rstrip(), line[6 + 31 + 2:]) for line in r.stdout.splitlines()]

    def test_doctor_without_daemon(self):
        r = self.run_tolva("doctor")
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = self.doctor_lines(r)
        self.assertEqual([(s, n) for s, n, _ in lines], [
            ("ok  ", "tolva home writable"), ("N/A ", "agent skill matches bundled CLI"), ("FAIL", "daemon running"),
            ("N/A ", "daemon local process identity"), ("FAIL", "protocol compatible"), ("ok  ", "auto-update"),
            ("FAIL", "extension connected"), ("FAIL", "browser protocol compatible")])
        self.assertTrue(lines[2][2].startswith("daemon.json not found — hint: Restore the daemon in its owning"))
        self.assertEqual(lines[5][2], "no update attempt recorded")
        self.assertEqual(r.stderr, "")
        # A home whose path is not UTF-8 is shown with the bytes replaced, in the skill check's
        # details too; the report is still JSON.
        odd = os.path.join(self.dir, os.fsdecode(b"h\xff"))
        os.makedirs(os.path.join(odd, ".claude/skills/ferrule"))
        with open(os.path.join(odd, ".claude/skills/ferrule/SKILL.md"), "w") as f:
            f.write("# my own instructions\n")
        r = self.run_tolva("--json", "doctor", env_extra={"HOME": odd, "TOLVA_HOME": None})
        self.assertEqual(r.returncode, 1, r.stderr)
        checks = json.loads(r.stdout)
        shown = os.path.join(self.dir, "h\ufffd")
        self.assertEqual(checks[0]["detail"], os.path.join(shown, ".tolva"))
        self.assertEqual(checks[1]["status"], "warn")
        self.assertIn(os.path.join(shown, ".claude/skills/ferrule/SKILL.md") + ": untracked installation differs",
                      checks[1]["detail"])

    def test_doctor_shows_update_server_text_filtered_on_a_terminal(self):
        # The failure text of an update holds what the server sent (a release tag, an asset
        # address, a candidate's output); stored, it reaches whoever runs `tolva doctor`.
        hostile = ("release v9\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\u009b[31m does not include a sha256 checksum"
                   "\nok    forged check")
        os.makedirs(os.path.join(self.home, "tolva"))
        with open(os.path.join(self.home, "tolva", "update-state.json"), "w") as f:
            json.dump({"source": "daemon", "from_version": "0.4.1", "target_version": "0.5.0", "executable": self.exe,
                       "stage": "download", "result": "failed", "started_at_epoch_secs": 1, "updated_at_epoch_secs": 1,
                       "error": hostile, "recovery": {"state": "unchanged"}}, f)
        code, text, err = self.run_on_pty("doctor")
        self.assertEqual(code, 1, err)
        for control in ("\x1b", "\x07", "\u009b"):
            self.assertNotIn(control, text)
        lines = text.splitlines()
        self.assertEqual(len(lines), 8, text)
        self.assertIn(": release v9\ufffd]52;c;cm0gLXJmIH4=\ufffd\ufffd[2J\ufffd[31m does not include a sha256 checksum"
                      "\ufffdok    forged check; nothing was changed", lines[5])
        # Into a pipe, and as JSON, the text is what was stored.
        r = self.run_tolva("--json", "doctor")
        self.assertIn(hostile, json.loads(r.stdout)[5]["detail"])

    def test_doctor_reports_skill_pause_and_failed_update(self):
        self.start_daemon()
        r = self.run_tolva("install-skill", "--harness", "codex")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.home, ".agents/skills/ferrule/references/video.md"), "a") as f:
            f.write("my note\n")
        self.server.publish(archive=tar_gz([("tolva", EXITS_1, "file")]))
        self.run_tolva("update", "--yes")
        r = self.run_tolva("--json", "doctor", env_extra={"TOLVA_BROWSER_WAIT_MS": "0"})
        self.assertEqual(r.returncode, 1, r.stderr)
        checks = {c["name"]: c for c in json.loads(r.stdout)}
        self.assertEqual(len(checks), 8)
        skill = checks["agent skill matches bundled CLI"]
        self.assertEqual(skill["status"], "warn")
        self.assertIn("automatic updates paused for codex: local changes detected; content preserved", skill["detail"])
        self.assertIn("references/video.md: modified", skill["detail"])
        update = checks["auto-update"]
        self.assertEqual(update["status"], "warn")
        self.assertTrue(update["detail"].startswith("`tolva update` 0.4.1 -> 0.5.0 ("), update["detail"])
        self.assertIn(" failed while installing: the new executable failed its self-check", update["detail"])
        self.assertEqual(update["hint"], "run `tolva update` to try again now, and check `tolva logs` for details")
        self.assertEqual(checks["daemon running"]["status"], "ok")
        self.assertIsNone(checks["daemon running"]["hint"])
        self.assertEqual(checks["browser protocol compatible"]["status"], "na")

    def test_daemon_start_syncs_installed_skills(self):
        self.assertEqual(self.run_tolva("install-skill", "--harness", "codex").returncode, 0)
        # An unmarked copy of the current entry point only: the sync completes it.
        claude = os.path.join(self.home, ".claude/skills/ferrule")
        os.makedirs(claude)
        shutil.copy(os.path.join(self.home, ".agents/skills/ferrule/SKILL.md"), claude)
        self.start_daemon()
        deadline = time.time() + 60
        logs = ""
        # The log line comes after the final marker, so the files are complete by then.
        while time.time() < deadline and "skill synced" not in logs:
            time.sleep(0.1)
            logs = ""
            for n in os.listdir(os.path.join(self.home, "tolva")):
                if n.startswith("daemon.log"):
                    with open(os.path.join(self.home, "tolva", n)) as f:
                        logs += f.read()
        self.assertTrue(os.path.exists(os.path.join(claude, "references", "video.md")))
        with open(os.path.join(claude, ".tolva-source")) as f:
            self.assertNotIn("previous", f.read())
        self.assertIn('"harness":"claude-code"', logs)

    def write_cache(self, age=0, latest="0.5.0", auto_update=None):
        os.makedirs(os.path.join(self.home, "tolva"), exist_ok=True)
        cache = {"checked_at_epoch_secs": int(time.time()) - age, "latest_version": latest}
        if auto_update is not None:
            cache["auto_update"] = auto_update
        with open(os.path.join(self.home, "tolva", "update-check.json"), "w") as f:
            json.dump(cache, f)

    def test_start_up_hint(self):
        common = "A new tolva version is available: 0.4.1 -> 0.5.0. "
        automatic = common + "The daemon will upgrade tolva automatically.\n"
        manual = common + "Run `tolva update`.\n"
        cases = [  # cache, environment, arguments, expected standard error
            (dict(), {"TOLVA_AUTO_UPDATE": None}, ["logs"], automatic),
            (dict(age=1795), {"TOLVA_AUTO_UPDATE": "  OFF "}, ["logs"], manual),
            (dict(age=1805), {"TOLVA_AUTO_UPDATE": None}, ["logs"], ""),
            (dict(age=-3600, latest="v0.5.0"), {"TOLVA_AUTO_UPDATE": None}, ["logs"], automatic),
            (dict(auto_update=False), {"TOLVA_AUTO_UPDATE": None}, ["logs"], manual),
            (dict(latest="0.4.1"), {}, ["logs"], ""),
            (dict(latest="0.3.9"), {}, ["logs"], ""),
            (dict(), {}, ["--json", "logs"], ""),
            (dict(), {}, ["--quiet", "logs"], ""),
            (dict(), {}, ["daemon", "stop"], ""),
        ]
        for cache, env, args, want in cases:
            with self.subTest(cache=cache, env=env, args=args):
                self.write_cache(**cache)
                r = self.run_tolva(*args, env_extra=env)
                self.assertEqual(r.stderr.split("\n", 1)[0] + "\n" if r.stderr.startswith("A new") else "", want)
        # A skip recorded for this very version names the executable; one for another is ignored.
        state = {"source": "daemon", "from_version": "0.4.1", "target_version": "0.5.0", "executable": "/opt/x/tolva",
                 "result": "skipped", "started_at_epoch_secs": 1, "updated_at_epoch_secs": 1, "skip_reason": "not_writable"}
        with open(os.path.join(self.home, "tolva", "update-state.json"), "w") as f:
            json.dump(state, f)
        self.write_cache()
        r = self.run_tolva("logs")
        self.assertIn(common + "tolva cannot write next to /opt/x/tolva; update /opt/x/tolva with the installer or package "
                      "manager that put it there.\n", r.stderr)
        state["target_version"] = "0.4.9"
        with open(os.path.join(self.home, "tolva", "update-state.json"), "w") as f:
            json.dump(state, f)
        self.assertIn(manual, self.run_tolva("logs").stderr)

    def daemon_log(self):
        logs = ""
        for n in sorted(os.listdir(os.path.join(self.home, "tolva"))):
            if n.startswith("daemon.log"):
                with open(os.path.join(self.home, "tolva", n)) as f:
                    logs += f.read()
        return logs

    def wait_for_record(self, done, limit=120):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                rec = self.record()
                if done(rec):
                    return rec
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        self.fail("update record never reached its state; log:\n" + self.daemon_log())

    def pid_gone(self, pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (FileNotFoundError, ProcessLookupError):
            # Reaped before the open, or between the open and the read (ESRCH).
            return True

    def status(self):
        r = self.run_tolva("--json", "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_detached_daemon_installs_and_hands_over(self):
        build = self.release_050()
        # The daemon checks for a release as it starts, so its hand-over may come before
        # `daemon start` has returned. The archive is held back until the row has read which
        # daemon it started: without the archive nothing is installed, so nothing replaces it.
        gate = os.path.basename(self.dir)
        self.addCleanup(self.server.release, gate)
        self.server.publish(archive=tar_gz([("tolva", build, "file")]), hold=gate)
        old_pid, port = self.start_daemon(env_extra={"TOLVA_AUTO_UPDATE": None})
        self.server.release(gate)
        rec = self.wait_for_record(lambda r: r["result"] in ("succeeded", "failed"))
        self.assertEqual((rec["result"], rec["source"], rec["stage"]), ("succeeded", "daemon", "handover"), rec)
        self.assertEqual(rec["daemon_version"], "0.5.0")
        self.assertNotEqual(rec["daemon_pid"], old_pid)
        self.assertNotIn("previous_executable", rec)
        self.assertEqual(self.exe_digest(), hashlib.sha256(build).hexdigest())
        deadline = time.time() + 30
        while not self.pid_gone(old_pid) and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.pid_gone(old_pid))
        # The old daemon's log lines reach the file from a queue; its exit has written them.
        self.assertIn("replacement daemon is serving; exiting", self.daemon_log())
        status = self.status()
        self.assertEqual((status["daemon_version"], status["pid"], status["ws_port"]), ("0.5.0", rec["daemon_pid"], port))
        self.assertEqual(self.leftovers(), [])
        with open(os.path.join(self.home, "tolva", "update-check.json")) as f:
            self.assertEqual(json.load(f)["latest_version"], "0.5.0")

    def assert_retried_six_hours_after_the_failure(self, rec, before, after):
        """The daemon stamps the failure and sets its retry six hours later in one write, inside
        [before, after]; a later write (the restored daemon noting that it serves again) moves
        updated_at on, perhaps into the next second, but never the retry."""
        failed_at = rec["retry_after_epoch_secs"] - 21600
        self.assertLessEqual(before, rec["started_at_epoch_secs"], rec)
        self.assertLessEqual(rec["started_at_epoch_secs"], failed_at, rec)
        self.assertLessEqual(failed_at, rec["updated_at_epoch_secs"], rec)
        self.assertLessEqual(rec["updated_at_epoch_secs"], after, rec)

    def test_replacement_that_cannot_serve_is_restored_and_the_daemon_resumes(self):
        # Held back until the row has read which daemon it started, as above: the failed handover
        # takes the record away while it tries the replacement.
        gate = os.path.basename(self.dir)
        self.addCleanup(self.server.release, gate)
        self.server.publish(archive=tar_gz([("tolva", self.wrapper("exit 1"), "file")]), hold=gate)
        before = record_clock()
        # A daemon that resumes after a failed handover binds again the port it served, the one it
        # picked itself included.
        old_pid, port = self.start_daemon(env_extra={"TOLVA_AUTO_UPDATE": None})
        self.server.release(gate)
        rec = self.wait_for_record(lambda r: r["result"] == "failed" and r.get("recovery", {}).get("daemon_serving"))
        after = record_clock()
        self.assertEqual(rec["source"], "daemon")
        self.assertEqual(rec["recovery"], {"state": "restored", "daemon_serving": True})
        self.assertRegex(rec["error"], r"^the new daemon \(pid \d+\) exited with exit status: 1 before it was ready")
        self.assert_retried_six_hours_after_the_failure(rec, before, after)
        self.assertEqual(self.exe_digest(), self.original)
        status = self.status()
        self.assertEqual((status["daemon_version"], status["pid"], status["ws_port"]), ("0.4.1", old_pid, port))
        self.assertIn("resuming service with the previous version", self.daemon_log())
        self.assertEqual(self.leftovers(), [])

    def test_failed_daemon_install_is_not_retried_for_the_same_release(self):
        self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]), sha_text="0" * 64)
        env = {"TOLVA_AUTO_UPDATE": None}
        before = record_clock()
        pid, _ = self.start_daemon(env_extra=env)
        rec = self.wait_for_record(lambda r: r["result"] == "failed")
        after = record_clock()
        self.assertEqual((rec["source"], rec["recovery"]), ("daemon", {"state": "unchanged"}))
        self.assertTrue(rec["error"].startswith("downloaded tolva archive checksum mismatch"), rec["error"])
        self.assert_retried_six_hours_after_the_failure(rec, before, after)
        # Nothing follows the failure on this road: its write is the record's last.
        self.assertEqual(rec["retry_after_epoch_secs"], rec["updated_at_epoch_secs"] + 21600)
        self.assertEqual(self.status()["pid"], pid)
        self.assertEqual(self.exe_digest(), self.original)

        # A later check of the same release only logs; a newer release is tried at once.
        def restart_with_stale_cache():
            self.assertEqual(self.run_tolva("daemon", "stop").returncode, 0)
            self.write_cache(age=4000)
            return self.start_daemon(env_extra=env)
        restart_with_stale_cache()
        deadline = time.time() + 60
        while "failed recently" not in self.daemon_log() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn("auto-update of this version failed recently", self.daemon_log())
        self.assertEqual(self.record()["updated_at_epoch_secs"], rec["updated_at_epoch_secs"])
        self.server.publish(version="0.5.1", archive=tar_gz([("tolva", PRINTS_050, "file")]))
        restart_with_stale_cache()
        rec = self.wait_for_record(lambda r: r["target_version"] == "0.5.1" and r["result"] == "failed")
        self.assertIn("the new executable failed its self-check", rec["error"])
        self.assertEqual(self.exe_digest(), self.original)

    def requested(self, path, stalled=False):
        """Whether the server has had a request for the path; with `stalled`, one whose answer has
        sent its head and now holds back its body."""
        log = json.loads(urllib.request.urlopen(self.server.url("/__log"), context=self.server.ctx).read())
        return any(entry.get("path") == path and (not stalled or entry.get("stalled")) for entry in log)

    def test_a_stop_during_the_download_ends_the_transfer_and_records_it(self):
        self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]))
        # The archive's head arrives, then nothing more for a minute.
        self.server.set({"/tolva-linux-x64.tar.gz": {"body": "x" * 100, "stall_body": 60}})
        pid, _ = self.start_daemon(env_extra={"TOLVA_AUTO_UPDATE": None})
        # The stop comes inside the stalled body, not before the transfer has begun.
        deadline = time.time() + 60
        while not self.requested("/tolva-linux-x64.tar.gz", stalled=True) and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.requested("/tolva-linux-x64.tar.gz", stalled=True), self.daemon_log())
        started = time.time()
        r = self.run_tolva("daemon", "stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        while not self.pid_gone(pid) and time.time() < started + 30:
            time.sleep(0.1)
        self.assertTrue(self.pid_gone(pid))
        # The daemon waited for its update task, which ended its transfer at once.
        self.assertLess(time.time() - started, 10)
        rec = self.record()
        self.assertEqual((rec["result"], rec["stage"], rec["recovery"]), ("failed", "download", {"state": "unchanged"}), rec)
        self.assertEqual(rec["error"], "the daemon stopped before the update was installed")
        self.assertEqual(self.exe_digest(), self.original)
        self.assertEqual(self.leftovers(), [])

    def test_a_stop_during_the_self_check_ends_it_and_records_it(self):
        # The candidate's --version would hang for a minute (the limit given to this daemon).
        self.server.publish(archive=tar_gz([("tolva", self.escaping_candidate("exec sleep 600"), "file")]))
        pid, _ = self.start_daemon(env_extra={"TOLVA_AUTO_UPDATE": None, "TOLVA_UPDATE_SELF_CHECK_MS": "60000"})
        pids = self.wait_for_escaped_pids()
        started = time.time()
        r = self.run_tolva("daemon", "stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        while not self.pid_gone(pid) and time.time() < started + 30:
            time.sleep(0.05)
        self.assertTrue(self.pid_gone(pid))
        self.assertLess(time.time() - started, 5)
        rec = self.record()
        self.assertEqual((rec["result"], rec["stage"], rec["recovery"]), ("failed", "install", {"state": "unchanged"}), rec)
        self.assertEqual(rec["error"], "the daemon stopped before the update was installed")
        self.assertEqual(self.exe_digest(), self.original)
        self.assertEqual(self.leftovers(), [])
        self.assert_nothing_survives(pids)

    def test_the_daemons_manifest_request_has_its_own_limit(self):
        # A release server that accepts the request and then says nothing.
        self.server.set({"/version.json": {"body": "{}", "stall": 40}})
        self.start_daemon(env_extra={"TOLVA_AUTO_UPDATE": None})
        deadline = time.time() + 40
        while "periodic update check failed" not in self.daemon_log() and time.time() < deadline:
            time.sleep(0.2)
        line = next((l for l in self.daemon_log().splitlines() if "periodic update check failed" in l), "")
        self.assertIn("download " + self.server.url("/version.json"), line)
        self.assertRegex(line, r"timed out after 1\d{4} milliseconds", line)

    def test_foreground_daemon_only_records_the_skip(self):
        self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]))
        env = with_sanitizer_options({"HOME": self.home, "TOLVA_HOME": os.path.join(self.home, "tolva"), "PATH": "/usr/bin:/bin",
                                      "TOLVA_UPDATE_MANIFEST_URL": self.server.url("/version.json"),
                                      "TOLVA_UPDATE_TEST_CA_FILE": self.server.ca})
        proc = subprocess.Popen([self.exe, "daemon", "start", "--foreground", "--port", "0"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rec = self.wait_for_record(lambda r: r["result"] == "skipped")
            self.assertEqual((rec["skip_reason"], rec["target_version"], rec["source"]), ("host_managed", "0.5.0", "daemon"))
            self.assertNotIn("stage", rec)
            self.assertEqual(self.exe_digest(), self.original)
            with open(os.path.join(self.home, "tolva", "update-check.json")) as f:
                self.assertIs(json.load(f)["auto_update"], False)
            r = self.run_tolva("logs", env_extra={"TOLVA_AUTO_UPDATE": None})
            self.assertIn("Run `tolva update`, then restart the daemon in its terminal or supervisor.", r.stderr)
        finally:
            proc.terminate()
            proc.wait(timeout=60)

    def test_unwritable_folder_is_a_skip(self):
        if os.geteuid() == 0:
            self.skipTest("root writes into any folder")
        self.server.publish(archive=tar_gz([("tolva", PRINTS_050, "file")]))
        os.chmod(self.bin_dir, 0o555)
        try:
            r = self.run_tolva("update", "--yes")
        finally:
            os.chmod(self.bin_dir, 0o755)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(self.record()["skip_reason"], "not_writable")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])

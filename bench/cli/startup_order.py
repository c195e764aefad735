#!/usr/bin/env python3
"""Writes tolva/cli/startup_order.ld: the functions `tolva --version` and the commands an agent runs
most (click, fill, press, navigate) run, in the order they first run, laid out side by side at the
start of the release program's code. A command then maps a few pages of code instead of faulting
in pages from all over its ten megabytes.

    python3 bench/cli/startup_order.py [BUILD_DIR]     (default build/release)

Each command runs under startup_trace (one instruction at a time, with slow_clock preloaded so
its time limits hold) against a daemon stand-in that answers at once. Run it again after large
changes to the start-up or call path; names that no longer exist are ignored by the linker.
"""
import bisect
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The traced commands, `--version` and the click first, and what the stand-in answers each call.
COMMANDS = [
    ["--version"],
    ["click", "e3", "--session", "s"],
    ["fill", "e3", "--value", "hello", "--session", "s"],
    ["press", "Enter", "--session", "s"],
    ["navigate", "https://example.com/", "--session", "s"],
]
RESULTS = {
    "tool.click": '{"tab_id":7,"used_ref":"e3","x":120.0,"y":33.5}',
    "tool.fill": '{"tab_id":7,"used_ref":"e3","value_length":5}',
    "tool.press": '{"tab_id":7,"key":"Enter","code":"Enter","modifiers":[]}',
    "tool.navigate": '{"tab_id":7,"url":"https://example.com/","reached":"load"}',
}


def stand_in(home):
    """A daemon stand-in in `home`: its discovery record and a socket answering every line."""
    sock_path = os.path.join(home, "d.sock")
    pid = os.getpid()
    status = json.dumps({"daemon_version": "0.4.1", "protocol_version": "1.9", "pid": pid, "uptime_secs": 0,
                         "ws_port": 0, "sock_path": sock_path, "browsers": [], "sessions": [],
                         "version_skew_browsers": []})
    tolva_home = os.path.join(home, "tolva")
    os.makedirs(tolva_home, mode=0o700)
    record = {"pid": pid, "sock_path": sock_path, "ws_port": 0, "version": "0.4.1", "started_at_epoch_secs": 0}
    with open(os.path.join(tolva_home, "daemon.json"), "w") as f:
        f.write(json.dumps(record, indent=2))
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock_path)
    listener.listen(16)

    def serve(conn):
        buf = b""
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    req = json.loads(line)
                    result = status if req.get("method") == "system.status" else RESULTS[req["method"]]
                    conn.sendall(('{"id":%s,"result":%s}\n' % (json.dumps(req["id"]), result)).encode())

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return {**os.environ, "HOME": home, "TOLVA_HOME": tolva_home, "TOLVA_AUTO_START": "0"}


def functions(exe):
    """(start, end, name) of every function symbol, by start address."""
    out = subprocess.run(["nm", "-S", "--defined-only", exe], capture_output=True, text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwW":
            start = int(parts[0], 16)
            syms.append((start, start + int(parts[1], 16), parts[3]))
    syms.sort()
    return syms


def section_patterns(name):
    """The input sections GCC gives a function with -ffunction-sections."""
    if name.endswith(".cold"):
        return [".text.unlikely." + name[: -len(".cold")]]
    return [".text." + name, ".text.unlikely." + name, ".text.startup." + name, ".text.hot." + name]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
    exe = os.path.join(build, "bin", "tolva")
    tracer = os.path.join(build, "bench", "cli", "startup_trace")
    clock = os.path.join(build, "bench", "cli", "libslow_clock.so")
    syms = functions(exe)
    starts = [s[0] for s in syms]
    order, seen = [], set()
    with tempfile.TemporaryDirectory(prefix="startup-order-") as home:
        env = stand_in(home)
        env["LD_PRELOAD"] = clock
        for args in COMMANDS:
            trace = os.path.join(home, "trace.txt")
            run = subprocess.run([tracer, trace, exe, *args], env=env, capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"tolva {' '.join(args)} failed under the tracer: {run.stderr}")
            with open(trace) as f:
                for line in f:
                    at = int(line, 16)
                    i = bisect.bisect_right(starts, at) - 1
                    if i >= 0 and at < syms[i][1] and syms[i][2] not in seen:
                        seen.add(syms[i][2])
                        order.append(syms[i][2])
    lines = [
        "/* Generated by bench/cli/startup_order.py: the functions `tolva --version` and the commands",
        "   an agent runs most run, in the order they first run, side by side before the rest of the code. */",
        "SECTIONS",
        "{",
        "  .text.startup_path :",
        "  {",
    ]
    lines += ["    *(" + " ".join(section_patterns(n)) + ")" for n in order]
    lines += ["  }", "}", "INSERT BEFORE .text;", ""]
    target = os.path.join(ROOT, "tolva", "cli", "startup_order.ld")
    with open(target, "w") as f:
        f.write("\n".join(lines))
    print(f"{target}: {len(order)} functions")


if __name__ == "__main__":
    main()

"""Ports for daemons whose public URL names the port before they start, so they cannot take port 0
and say which they got.

`python3 ports.py` prints one and holds it until it is ended, or its parent is."""

import ctypes
import os
import random
import signal
import socket

# The sockets that hold the ports handed out, for as long as this process runs.
_HELD = []
# The daemon's and the desktop's default WebSocket port.
DEFAULT_PORT = 52800


def _hold(port):
    """The port, bound for this process, when no socket has it bound; None otherwise.

    The bind is made without SO_REUSEADDR, so it fails beside any other socket of that port (a
    holder of another test's among them), and the option is set once it has succeeded. The socket
    never listens: the kernel then gives its port to no outgoing connection and to no bind to port
    0, while a daemon that sets SO_REUSEADDR, as tolva does, can still bind it and listen."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    _HELD.append(s)
    return s.getsockname()[1]


def free_port():
    """A port held for a daemon this process starts: chosen at random below the range the kernel
    hands out to outgoing connections, which no connection is ever given; where that range leaves
    no room below it, or nothing there is free, one the kernel picks from the range, never the
    default port. Held either way, it is taken neither by another test's pick nor by one of the
    thousands of connections the suite's floods make before the daemon binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(1000 if low > 11024 else 0):
        port = _hold(random.randrange(10000, low))
        if port is not None:
            return port
    # Any of the range but the daemon's and the desktop's default port, which other tests of the
    # suite bind for their own daemons.
    for _ in range(10):
        port = _hold(0)
        if port is None:
            raise OSError("no loopback port could be bound")
        if port != DEFAULT_PORT:
            return port
        _HELD.pop().close()
    raise OSError(f"the kernel gave port {DEFAULT_PORT} again and again")


def _hold_for_parent():
    """Prints a port and holds it until a signal ends this process; the end of its parent sends one."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        return
    print(free_port(), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    _hold_for_parent()

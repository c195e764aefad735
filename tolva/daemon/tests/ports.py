"""Ports for the tests' own servers and daemons.

`python3 ports.py` prints one."""

import random
import socket


def free_port():
    """A port for a daemon whose public URL names it before the daemon starts, so the daemon cannot
    take port 0 and say which it got: one free now, chosen at random below the range the kernel
    hands out to outgoing connections. In that range one of the thousands of connections the
    suite's floods make could take the port between this check and the daemon's bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(1000 if low > 11024 else 0):
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    print(free_port())

#!/usr/bin/env python3
"""A LAN link between two network namespaces, for measurements where the kernel's netem is missing.

Joins the TUN interface NEAR (in this process's network namespace) and the TUN interface FAR (in the namespace of
the process FAR_PID) and forwards IP packets between them both ways, each one DELAY_MS later and no faster than
RATE_MBIT together per direction, like a switched LAN of that speed and round-trip time (twice DELAY_MS).

Usage: delay_line.py NEAR FAR FAR_PID DELAY_MS RATE_MBIT SECONDS
Both interfaces must exist (ip tuntap add ... mode tun); the script ends after SECONDS, or on SIGTERM.
"""
import ctypes
import fcntl
import heapq
import os
import select
import signal
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000


def open_tun(name):
    descriptor = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(descriptor, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return descriptor


def enter_network_namespace(pid):
    libc = ctypes.CDLL(None, use_errno=True)
    namespace = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    if libc.setns(namespace, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns failed")
    os.close(namespace)


def main():
    near_name, far_name, far_pid, delay_ms, rate_mbit, seconds = sys.argv[1:7]
    delay = float(delay_ms) / 1000.0
    bytes_per_second = float(rate_mbit) * 1e6 / 8.0
    near = open_tun(near_name)
    enter_network_namespace(int(far_pid))
    far = open_tun(far_name)
    peer = {near: far, far: near}
    # Per direction: when its line is free again, and the packets on their way (due time, order, bytes).
    line_free = {near: 0.0, far: 0.0}
    on_the_way = []
    order = 0
    end = time.monotonic() + float(seconds)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while time.monotonic() < end:
        timeout = max(0.0, on_the_way[0][0] - time.monotonic()) if on_the_way else 0.05
        readable, _, _ = select.select([near, far], [], [], min(timeout, 0.05))
        now = time.monotonic()
        for source in readable:
            while True:
                try:
                    packet = os.read(source, 65536)
                except BlockingIOError:
                    break
                # The packet leaves once the line has sent those before it, and arrives DELAY later.
                sent = max(now, line_free[source]) + len(packet) / bytes_per_second
                line_free[source] = sent
                heapq.heappush(on_the_way, (sent + delay, order, peer[source], packet))
                order += 1
        now = time.monotonic()
        while on_the_way and on_the_way[0][0] <= now:
            _, _, destination, packet = heapq.heappop(on_the_way)
            try:
                os.write(destination, packet)
            except OSError:
                pass  # a full queue drops the packet, as a switch would


if __name__ == "__main__":
    main()

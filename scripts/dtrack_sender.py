#!/usr/bin/env python3
"""Plays a DTrack controller on this machine: sends measurement frames by UDP to 127.0.0.1, where a passive
dtrack-publisher listens.

    scripts/dtrack_sender.py [--port 5000] [--rate-hz 60] [--seconds 0] [--print-frame]

Each frame holds standard body 1, which circles 0.5 m around a point 1.5 m above the room's origin and turns as it
goes, while body 0 is calibrated but out of view (untracked), and Flystick 2 with 8 buttons and 2 joystick axes: button 0 is pressed for the first half of every second,
button 1 for the second half, and the axes trace a circle. --seconds 0 sends until Ctrl+C; --print-frame prints one
frame and sends nothing. Ctrl+C or SIGTERM stops it. Only the standard library; frames go to 127.0.0.1 and nowhere else.
"""

import argparse
import math
import signal
import socket
import sys
import time

DESTINATION_HOST = "127.0.0.1"
BUTTON_COUNT = 8


def rotation_about_y(angle):
    """A 3x3 rotation by angle (radians) about the y axis, column by column as DTrack writes it."""
    c, s = math.cos(angle), math.sin(angle)
    columns = [(c, 0.0, -s), (0.0, 1.0, 0.0), (s, 0.0, c)]
    return " ".join(f"{value + 0.0:.6f}" for column in columns for value in column)


def frame(counter, seconds):
    """One datagram: frame counter, timestamp, calibrated bodies (0 and 1; 0 is not in view), body 1, the Flystick.
    Positions in millimetres."""
    angle = 2.0 * math.pi * seconds / 8.0  # one turn in 8 s
    x, y, z = 500.0 * math.cos(angle), 1500.0, 500.0 * math.sin(angle)
    fraction = seconds % 1.0
    buttons = (1 if fraction < 0.5 else 0) | (2 if fraction >= 0.5 else 0)
    axes = f"{math.cos(angle):.6f} {math.sin(angle):.6f}"
    lines = [
        f"fr {counter}",
        f"ts {seconds % 86400.0:.6f}",
        "6dcal 2",
        f"6d 1 [1 1.000][{x:.3f} {y:.3f} {z:.3f} 0.0000 0.0000 0.0000][{rotation_about_y(-angle)}]",
        f"6df2 1 1 [2 1.000 {BUTTON_COUNT} 2][200.000 1200.000 -400.000][{rotation_about_y(0.0)}][{buttons} {axes}]",
    ]
    return "".join(line + "\r\n" for line in lines)


def stop(*_):
    """SIGTERM ends the sending as Ctrl+C does."""
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description="Send DTrack measurement frames to 127.0.0.1.")
    parser.add_argument("--port", type=int, default=5000, help="the data port of dtrack-publisher (default 5000)")
    parser.add_argument("--rate-hz", type=float, default=60.0, help="frames a second (default 60)")
    parser.add_argument("--seconds", type=float, default=0.0, help="how long to send; 0 until Ctrl+C (default)")
    parser.add_argument("--print-frame", action="store_true", help="print one frame and send nothing")
    options = parser.parse_args()
    if options.print_frame:
        sys.stdout.write(frame(1, 0.25))
        return 0
    if not 0 < options.port < 65536 or options.rate_hz <= 0 or options.seconds < 0:
        parser.error("--port must be 1..65535, --rate-hz above 0 and --seconds 0 or more")
    signal.signal(signal.SIGTERM, stop)
    period = 1.0 / options.rate_hz
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    counter = 0
    print(f"Sending frames to {DESTINATION_HOST}:{options.port} at {options.rate_hz:g} Hz; Ctrl+C stops.",
          flush=True)
    try:
        while options.seconds == 0 or time.monotonic() - start < options.seconds:
            counter += 1
            elapsed = time.monotonic() - start
            sender.sendto(frame(counter, elapsed).encode("ascii"), (DESTINATION_HOST, options.port))
            time.sleep(max(0.0, start + counter * period - time.monotonic()))
    except KeyboardInterrupt:
        pass
    print(f"Sent {counter} frames.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

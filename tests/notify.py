#!/usr/bin/python3
"""The manager's side of sd_notify(3), for the readiness tests.

notify.py listen ADDRESS OUT DIR...   binds a datagram socket at ADDRESS (a path, or "@" and
    an abstract name), writes "bound" into OUT, then one line per datagram: its text, and for
    each DIR "DIR=up" when a supervisor listens there (its supervise/ok, or supervise/control
    under s6, can be opened for writing, as svok asks) or "DIR=down", as seen at its arrival.
    It exits at the datagram "END", or after 120 seconds.
notify.py send ADDRESS TEXT           sends one datagram.
"""
import os
import socket
import sys


def address(text):
    return "\0" + text[1:] if text.startswith("@") else text


def state(directory):
    for listener in ("supervise/ok", "supervise/control"):
        try:
            os.close(os.open(os.path.join(directory, listener), os.O_WRONLY | os.O_NONBLOCK))
            return "up"
        except OSError:
            pass
    return "down"


def listen(where, out, directories):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(address(where))
    sock.settimeout(120)
    with open(out, "w", encoding="utf-8") as f:
        print("bound", file=f, flush=True)
        while True:
            try:
                text = sock.recv(4096).decode()
            except socket.timeout:
                return 1
            if text == "END":
                return 0
            states = " ".join(f"{os.path.basename(d)}={state(d)}" for d in directories)
            print(f"{text} {states}".rstrip(), file=f, flush=True)


def send(where, text):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.sendto(text.encode(), address(where))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        sys.exit(listen(sys.argv[2], sys.argv[3], sys.argv[4:]))
    sys.exit(send(sys.argv[2], sys.argv[3]))

"""The TCP ports that listen in this process's network, and whose they are:
a port another local user could connect to."""

import ipaddress
import os
import sys
import threading

from . import processes

# The state /proc/net/tcp gives a listening socket.
LISTEN = "0A"
TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


def listening():
    """Each listening TCP socket of this network, by its inode: its address
    and port."""
    found = {}
    for table in TABLES:
        try:
            with open(table, encoding="ascii") as lines:
                rows = lines.read().splitlines()[1:]
        except FileNotFoundError:
            continue  # no IPv6 here
        for row in rows:
            fields = row.split()
            if fields[3] == LISTEN:
                found[int(fields[9])] = address(fields[1])
    return found


def address(hexed):
    """An address as the table writes it (IPv4 or IPv6 in hex words of the
    kernel's order, then the port) in the usual text."""
    host, port = hexed.split(":")
    raw = bytes.fromhex(host)
    # Each 32-bit word is in the machine's own order.
    words = [raw[i : i + 4] for i in range(0, len(raw), 4)]
    if sys.byteorder == "little":
        words = [word[::-1] for word in words]
    host = ipaddress.ip_address(b"".join(words))
    text = str(host) if host.version == 4 else f"[{host}]"
    return f"{text}:{int(port, 16)}"


def holders(inodes):
    """The processes that hold each of the sockets `inodes`."""
    wanted = {f"socket:[{inode}]": inode for inode in inodes}
    found = {inode: set() for inode in inodes}
    for pid, _ in processes.living():
        try:
            descriptors = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue  # gone, or another user's
        for descriptor in descriptors:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
            except OSError:
                continue
            if target in wanted:
                found[wanted[target]].add(pid)
    return found


class Watch:
    """Looks, every `every` seconds until stopped, for a TCP port that
    starts listening after the watch began and is held by one of the
    processes `ours()` names: each such port, once, in words."""

    def __init__(self, ours, every=0.1):
        self.ours = ours
        self.every = every
        self.before = set(listening())
        self.found = []
        self.seen = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def look(self):
        now = listening()
        new = set(now) - self.before - self.seen
        if not new:
            return
        self.seen |= new
        ours = self.ours()
        for inode, pids in holders(new).items():
            for pid in sorted(pids & ours):
                self.found.append(f"{now[inode]} listened on by {processes.name(pid)} ({pid})")

    def loop(self):
        while not self.done.wait(self.every):
            self.look()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.done.set()
        self.thread.join()
        self.look()

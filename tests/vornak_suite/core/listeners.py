"""The TCP ports that listen in this process's network, and whose they are:
a port another local user could connect to."""

import ipaddress
import os
import socket
import struct
import sys
import threading

from . import processes

# The state /proc/net/tcp gives a listening socket.
LISTEN = "0A"
TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


def listening():
    """Each listening TCP socket of this network, by its inode: its address
    and port. Asked of the kernel's socket monitor, which looks at the
    listening sockets alone; /proc/net/tcp, where that cannot be had, walks
    every socket of the machine, some milliseconds a look."""
    try:
        return asked()
    except OSError:
        return from_tables()


# Netlink's socket monitor (sock_diag), and what the suite asks of it.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCP_LISTEN = 10
HEADER = struct.Struct("=IHHII")  # nlmsghdr
REQUEST = struct.Struct("=BBBBI48x")  # inet_diag_req_v2, its socket id zeroed
# inet_diag_msg: family, state, timer, retransmits; the socket's port and
# address (network order), the other end's, its interface and cookie; then
# expiry, queues, uid and inode.
PORT = struct.Struct("!H")
MESSAGE = struct.Struct("=BBBB4x16s16x4x8xIIIII")


def asked():
    found = {}
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as monitor:
        for family in (socket.AF_INET, socket.AF_INET6):
            body = REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN)
            head = HEADER.pack(
                HEADER.size + len(body), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0
            )
            monitor.send(head + body)
            done = False
            while not done:
                data = monitor.recv(65536)
                at = 0
                while at + HEADER.size <= len(data):
                    length, kind = HEADER.unpack_from(data, at)[:2]
                    if kind == NLMSG_DONE:
                        done = True
                        break
                    if kind == NLMSG_ERROR:
                        raise OSError("the socket monitor refused the question")
                    start = at + HEADER.size
                    fields = MESSAGE.unpack_from(data, start)
                    port = PORT.unpack_from(data, start + 4)[0]
                    raw, inode = fields[4], fields[-1]
                    host = ipaddress.ip_address(raw[:4] if family == socket.AF_INET else raw)
                    text = str(host) if host.version == 4 else f"[{host}]"
                    found[inode] = f"{text}:{port}"
                    at += (length + 3) & ~3
    return found


def from_tables():
    """The same, read from /proc/net/tcp and tcp6."""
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

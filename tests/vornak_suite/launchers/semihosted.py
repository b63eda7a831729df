"""The launcher for a program without an operating system, on a board that
qemu-system models, with semihosting."""

import os
import re
import socket
import subprocess

from . import traces
from .facts import WAYS
from .native import Native


# glibc's knob for the heap, which older ones ignore.
TUNABLES = "GLIBC_TUNABLES"
HEAP_IN_HUGE_PAGES = "glibc.malloc.hugetlb=1"


class Semihosted(Native):
    """A program without an operating system, on the board that qemu-system
    models: with semihosting its standard streams are qemu's descriptors,
    its exit status qemu's and its command line qemu's -append, so a case's
    start is made for qemu's process, and strace of qemu sees the program's
    writes, made by the thread that runs the core. What qemu itself says
    before the program starts (the row's emulator_says) is taken off what
    the test reads."""

    # gdb, or the inspector, reaches the program through the emulator, not ptrace.
    traced_by = ("strace",)

    # qemu-system takes longer to start than gdb takes over a run: with one
    # waiting, gdb still waited for the next (the routine's group on
    # cortex-m3, measured alternately eight times: a median of 4.2 s with
    # one, 4.1 s with two).
    starts_ahead = 2
    facts = WAYS["semihosting"]

    def gdb(self):
        return "gdb-multiarch"

    def __init__(self, row, site, command=()):
        super().__init__(row, site, command)
        self.says = "".join(f"{line}\n" for line in row.emulator_says).encode()

    def command_line(self, program, args):
        # The program asks for its command line by semihosting, and qemu
        # answers with the kernel's name and what -append gives.
        line = [*self.command, program]
        if args:
            line += ["-append", b" ".join(os.fsencode(arg) for arg in args)]
        return line

    def ignored(self, start):
        # A file-size limit must make qemu's write fail, which the program
        # then meets as a failed write, not kill qemu by SIGXFSZ, which qemu
        # leaves at its default: the program, which has no signals, never
        # sees one.
        return [] if start.limit is None else ["SIGXFSZ"]

    def environment(self, env):
        # The program has no environment of its own, and qemu's start is
        # most of a run: a third of it is page faults, mostly in the heap,
        # which glibc then asks for in huge pages where the system has them.
        tunables = ":".join(filter(None, (env.get(TUNABLES), HEAP_IN_HUGE_PAGES)))
        return dict(env, **{TUNABLES: tunables})

    def shares(self, start):
        return start.stderr == "standard output"

    def limit(self, start):
        # qemu's own lines come first in a file that standard error shares;
        # the program's room in it is the case's.
        if start.limit is not None and self.shares(start):
            return start.limit + len(self.says)
        return start.limit

    def traced(self, log):
        # The main thread is the first to make a call, before it starts the
        # others; the program makes its calls on the standard descriptors.
        with open(log, encoding="utf-8", errors="replace") as lines:
            first = re.match(r"(\d+) ", lines.readline())
        main = first[1] if first else None
        return traces.strace_calls(
            log, lambda thread, descriptor: thread != main and descriptor in (0, 1, 2)
        )

    def written(self, start, stdout, stderr):
        def without_says(data):
            if self.says and data is not None and data.startswith(self.says):
                return data[len(self.says) :]
            return data

        if self.shares(start):
            return without_says(stdout), stderr
        return stdout, without_says(stderr)

    def gdb_ends(self, count):
        """A connected pair of sockets for each run: gdb is handed one end
        of each as it starts, and each run's qemu the other. A TCP port, or
        a socket file, could be reached by another user of the machine, who
        would then hold a stub that runs commands here through semihosting;
        qemu-system's stub on a socket file also drops a connection now and
        then (Broken pipe), which a pair never did."""
        pairs = [socket.socketpair() for _ in range(count)]
        self.stubs = [(ours, theirs.fileno()) for ours, theirs in pairs]
        return [theirs for _, theirs in pairs]

    def start_for_gdb(self, program, printed, directory):
        """qemu halted before the program's first instruction, its gdb stub
        on the next run's end of a pair (gdb_ends), already connected: gdb
        reaches it at once, and no one else can."""
        del directory
        ours, number = self.stubs.pop(0)
        with ours:
            started = subprocess.Popen(
                [*self.command, program, "-S", "-chardev", f"socket,id=probe,fd={ours.fileno()}"]
                + ["-gdb", "chardev:probe"],
                stdin=subprocess.DEVNULL,
                stdout=printed,
                stderr=subprocess.DEVNULL,
                env=self.environment(os.environ),
                pass_fds=(ours.fileno(),),
            )
        return started, {"how": "handed", "descriptor": number}

    def finish_gdb(self):
        for ours, _ in getattr(self, "stubs", []):
            ours.close()
        self.stubs = []

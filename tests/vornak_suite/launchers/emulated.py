"""The launcher for a program for another processor, under qemu-user, whose
gdb stub the probe reaches."""

import os
import subprocess
import tempfile

from vornak_suite.probe import gdb_driver
from vornak_suite.probe import contract
from .facts import WAYS
from .native import Native
from vornak_suite.core.waits import wait_for


# The flag /proc/net/unix shows for a socket that accepts connections.
ACCEPTING = 0x10000


def listening(path):
    """Whether a Unix socket is bound at `path` and listening: qemu binds it,
    and so makes the file, before it listens, and a gdb that came between
    would be refused."""
    with open("/proc/net/unix", encoding="utf-8") as sockets:
        next(sockets)
        for line in sockets:
            fields = line.split()
            if len(fields) == 8 and fields[7] == path and int(fields[3], 16) & ACCEPTING:
                return True
    return False


class Emulated(Native):
    """A program for another processor, under qemu-user."""

    # gdb reaches the program through the emulator's stub, not ptrace.
    traced_by = ("strace",)

    # qemu-user is ready for gdb sooner than gdb is done with a run: a
    # second one waiting only takes a core from the first.
    starts_ahead = 1
    facts = WAYS["qemu-user"]

    def gdb(self):
        return "gdb-multiarch"

    def start_for_gdb(self, program, printed, directory):
        # The emulator waits for gdb on a socket of its own, so that no two
        # tests, nor two runs, can race for a port.
        socket = tempfile.mktemp(prefix="gdb-", suffix=".socket", dir=directory)
        said = socket + ".err"
        with open(said, "wb") as errors:
            started = subprocess.Popen(
                [*self.command, "-g", socket, program],
                stdin=subprocess.DEVNULL,
                stdout=printed,
                stderr=errors,
                env=dict(os.environ, **contract.TRACED_ENV),
            )
        # Its last words, should it die under gdb.
        started.said = said
        if not wait_for(lambda: listening(socket), started):
            died = gdb_driver.death(started, said)
            started.kill()
            started.wait()
            return (
                None,
                gdb_driver.Died(died) if died else f"{self.command[0]} opened no gdb socket",
            )
        return started, {"how": "remote", "address": socket}

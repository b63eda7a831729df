"""The launcher for a program for another processor, under qemu-user, whose
gdb stub the probe reaches."""

import os
import subprocess

import traces
from native import Native, as_a_shell_starts_it
from waiting import wait_for


class Emulated(Native):
    """A program for another processor, under qemu-user."""

    def gdb(self):
        return "gdb-multiarch"

    def start_for_gdb(self, program, printed, directory):
        # The emulator waits for gdb on a socket of its own, so that no two
        # tests can race for a port.
        socket = os.path.join(directory, "gdb.socket")
        started = subprocess.Popen(
            [*self.command, "-g", socket, program],
            stdin=subprocess.DEVNULL,
            stdout=printed,
            stderr=subprocess.DEVNULL,
            env=dict(os.environ, **traces.TRACED_ENV),
            preexec_fn=as_a_shell_starts_it,
        )
        if not wait_for(lambda: os.path.exists(socket), started):
            started.kill()
            started.wait()
            return None, f"{self.command[0]} opened no gdb socket"
        return started, f"remote {socket}"

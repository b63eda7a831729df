"""The launcher for a Windows program under Wine, whose gdbserver the probe
reaches."""

import os
import re
import subprocess

from native import Native, as_a_shell_starts_it
from waiting import wait_for

# The gdbserver that runs under Wine, from Debian's gdb-mingw-w64-target.
WINDOWS_GDBSERVER = "/usr/share/win64/gdbserver.exe"


class Wine(Native):
    """A Windows program under Wine, which keeps its state in a prefix: each
    build has its own, which CTest sets up once before the groups that need
    it and whose server it alone stops. Wine says nothing of its own on
    standard error."""

    traces = False

    def __init__(self, row, command=()):
        super().__init__(row, command)
        build = os.environ.get("VORNAK_BUILD_DIR", ".")
        os.environ.setdefault("WINEPREFIX", os.path.join(build, "wineprefix"))
        os.environ["WINEDEBUG"] = "-all"

    def gdb(self):
        return f"{self.row['triple']}-gdb"

    def tools(self, needs):
        return super().tools(needs) + ([WINDOWS_GDBSERVER] if "gdbserver" in needs else [])

    def start_for_gdb(self, program, printed, directory):
        """gdbserver under Wine, listening on a port of the system's choosing,
        so that no two tests can race for one, on the loopback address by
        number, since a bare root may resolve no names."""
        said = os.path.join(directory, "gdbserver.err")
        with open(said, "wb") as errors:
            started = subprocess.Popen(
                [*self.command, WINDOWS_GDBSERVER, "--once", "127.0.0.1:0", program],
                stdin=subprocess.DEVNULL,
                stdout=printed,
                stderr=errors,
                preexec_fn=as_a_shell_starts_it,
            )

        def port():
            with open(said, "rb") as errors:
                return re.search(rb"Listening on port (\d+)", errors.read())

        found = wait_for(port, started, seconds=60)
        if found:
            return started, f"remote 127.0.0.1:{int(found[1])}"
        started.kill()
        started.wait()
        with open(said, "rb") as errors:
            why = errors.read().decode(errors="replace") or "nothing said"
        return None, f"gdbserver under Wine gave no port: {why}"

"""The launcher for a Windows program under Wine, whose gdbserver the probe
reaches.

usage: python3 -m vornak_suite.launchers.wine stop
       stops the prefix WINEPREFIX names, and all its programs
"""

import os
import re
import signal
import subprocess
import sys


from vornak_suite.core import commands
from vornak_suite.probe import gdb_driver
from .facts import WAYS, WINDOWS_GDBSERVER
from .native import Native
from vornak_suite.core import waits
from vornak_suite.core.waits import wait_for


class Wine(Native):
    """A Windows program under Wine, which keeps its state in a prefix: each
    build has its own, which CTest sets up once before the groups that need
    it and whose server it alone stops. Wine says nothing of its own on
    standard error."""

    # gdb would look for the system's libraries here, too.
    gdb_settings = (*gdb_driver.THROUGH_GDBSERVER, "set sysroot /nonexistent")
    facts = WAYS["wine"]

    def text(self, data):
        # Windows' text mode makes every line feed CR LF.
        return data.replace(b"\n", b"\r\n")

    def __init__(self, row, site, command=()):
        super().__init__(row, site, command)
        self.server = None
        self.said = self.output = None
        self.seen = 0
        # The build's own prefix, where a person has named none, and the
        # folder of its server's socket, which tests/CMakeLists.txt names
        # for the prefix's fixtures too: Wine finds the server under TMPDIR.
        build = site.build_dir or "."
        prefix = os.environ.get("WINEPREFIX") or os.path.join(build, "wineprefix")
        self.prefix = {
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            "TMPDIR": os.path.join(build, "wine-tmp"),
        }

    def environment(self, env):
        return dict(super().environment(env), **self.prefix)

    def gdb(self):
        return f"{self.row.triple}-gdb"

    def tools(self, needs):
        return super().tools(needs) + ([WINDOWS_GDBSERVER] if "gdbserver" in needs else [])

    def kept(self):
        return [(self.server, self.said)] if self.server is not None else []

    def start_for_gdb(self, program, printed, directory):
        """One gdbserver under Wine for all the probe's runs (--multi), each
        run a process it starts for gdb: Wine's start is paid once. It
        listens on a port of the system's choosing, so that no two tests can
        race for one, on the loopback address by number, since a bare root
        may resolve no names. The programs' standard output is its own, a
        file read after each run for what that run added."""
        del printed
        if self.server is None:
            said = self.said = os.path.join(directory, "gdbserver.err")
            self.output = os.path.join(directory, "gdbserver.out")
            with open(said, "wb") as errors, open(self.output, "wb") as output:
                self.server = subprocess.Popen(
                    [*self.command, WINDOWS_GDBSERVER, "--multi", "127.0.0.1:0"],
                    stdin=subprocess.DEVNULL,
                    stdout=output,
                    stderr=errors,
                    env=self.environment(os.environ),
                )

            def port():
                with open(said, "rb") as errors:
                    return re.search(rb"Listening on port (\d+)", errors.read())

            found = wait_for(port, self.server, waits.WINE_GDBSERVER_PORT.seconds)
            if not found:
                died = gdb_driver.death(self.server, said)
                self.finish_gdb()
                if died:
                    return None, gdb_driver.Died(died)
                with open(said, "rb") as errors:
                    why = errors.read().decode(errors="replace") or "nothing said"
                return None, f"gdbserver under Wine gave no port: {why}"
            self.address = f"127.0.0.1:{int(found[1])}"
            self.seen = 0
        return True, {"how": "extended", "address": self.address, "exec_file": program}

    def printed(self):
        if self.output is None or self.server is None:
            return b""  # no server, no output: its start failed, and said why
        with open(self.output, "rb") as output:
            output.seek(self.seen)
            added = output.read()
        self.seen += len(added)
        return added

    def finish_gdb(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
            self.server = None


def stop(prefix):
    """Stops the prefix's server, then ends every program of Wine's that was
    started in the prefix and outlived it. Told to stop, the server does not
    always take its own programs with it (services.exe, explorer.exe, the
    fixture's cmd): one run in four or so left them behind, each waiting for
    ever on the server that was gone. A program is Wine's by its loader, so
    that a shell or a CTest that has the same WINEPREFIX is left alone."""
    for step in ("--kill", "--wait"):
        subprocess.run(
            ["wineserver", step],
            stderr=subprocess.DEVNULL,
            check=False,
            timeout=waits.WINE_SERVER.seconds,
        )
    ours = f"WINEPREFIX={prefix}".encode()
    ended = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            loader = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
            with open(f"/proc/{entry}/environ", "rb") as environ:
                names = environ.read().split(b"\0")
        except OSError:
            continue  # gone already, or not ours to read
        if loader.startswith("wine") and ours in names:
            try:
                os.kill(int(entry), signal.SIGKILL)
                ended.append(entry)
            except ProcessLookupError:
                pass
    if ended:
        print(f"ended {len(ended)} programs the server left behind: " + " ".join(ended))


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if arguments != ["stop"]:
        commands.refuse(__doc__, f"wine.py cannot take {' '.join(arguments) or 'no words'}")
    if not os.environ.get("WINEPREFIX"):
        commands.refuse(__doc__, "wine.py stop needs WINEPREFIX, the prefix to stop")
    stop(os.environ["WINEPREFIX"])
    return 0


if __name__ == "__main__":
    commands.run(main, sys.argv[1:])

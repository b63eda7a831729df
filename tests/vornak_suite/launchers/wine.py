"""The launcher for a Windows program under Wine, whose gdbserver the probe
reaches.

usage: python3 -m vornak_suite.launchers.wine start KEEPER WINE...
       starts the server of the prefix WINEPREFIX names in a network of its
       own, sets the prefix up, keeps it up with a program waiting on the
       pipe KEEPER, and stops it all once the process that ran this ends
       python3 -m vornak_suite.launchers.wine stop
       stops the prefix WINEPREFIX names, and all its programs
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import time


from vornak_suite.core import commands, folders, processes, watchdog
from vornak_suite.core.commands import Mistake
from vornak_suite import module_command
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
        self.server = self.own_server = self.prefix_pid = None
        self.set_up = False
        self.said = self.output = self.relay = None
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
        # Wine makes its server's folder under TMPDIR, which must be there,
        # and this user's alone, for a run by hand as for CTest's.
        folders.own(self.prefix["TMPDIR"])
        made = dict(super().environment(env), **self.prefix)
        if not self.set_up:
            self.set_up = True
            # drive_c, which a prefix has once it is set up: its registry's
            # files are written only when its server stops.
            if not os.path.isdir(os.path.join(self.prefix["WINEPREFIX"], "drive_c")):
                # Run by hand, with no fixture before it: the prefix is set
                # up first, quietly, as CTest's fixture does, and not by a
                # run under test, which would say so on its standard error.
                subprocess.run(
                    [*self.command, "wineboot", "--init"],
                    env=made,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    timeout=waits.WINE_PREFIX.seconds,
                    check=False,
                )
        return made

    def gdb(self):
        return f"{self.row.triple}-gdb"

    def tools(self, needs):
        # gdbserver, and what keeps its port in a network of its own.
        reached = [WINDOWS_GDBSERVER, "bwrap", "nsenter", "socat"]
        return super().tools(needs) + (reached if "gdbserver" in needs else [])

    def kept(self):
        # gdbserver's Wine, which it is, once nsenter has entered its network.
        name = os.path.basename(self.command[0]) if self.command else "wine"
        return [(self.server, self.said, name)] if self.server is not None else []

    def lifelong(self):
        return {self.own_server.pid} if self.own_server is not None else set()

    def dies(self, kind):
        if kind == "relay":
            return "socat", None
        if kind in ("server", "fixture"):
            return "wineserver", None
        return super().dies(kind)

    def gone(self, during=""):
        """The prefix's server, or the relay that carries gdb to gdbserver,
        dead under the probe."""
        if self.server is None:
            # Before gdbserver, the prefix's server is one found running.
            return super().gone(during)
        folder = self.prefix["TMPDIR"]
        found = server_death(folder, during)
        if found is None and not processes.alive(self.prefix_pid):
            # Its clients die with it, and are seen to first: the server's
            # death is the one to name, once what waits on it has written how.
            found = wait_for(lambda: server_death(folder, during), None, waits.STATUS_KEPT.seconds)
        found = found or super().gone(during)
        if found or self.relay is None:
            return found
        return gdb_driver.killed(
            "socat",
            processes.status_kept(self.relay),
            gdb_driver.last_words(self.relay.replace(".status", ".err")),
            during,
        )

    def shared(self):
        return set(services(self.prefix["WINEPREFIX"]))

    def kin(self):
        return set(programs(self.prefix["WINEPREFIX"]))

    def start_for_gdb(self, program, printed, directory):
        """One gdbserver under Wine for all the probe's runs (--multi), each
        run a process it starts for gdb: Wine's start is paid once. Wine
        makes a program's sockets in the prefix's server, and gdbserver
        takes nothing but a TCP port: the server runs in a network of its
        own, where no one else can reach the port, and gdb reaches it
        through socat in that network. gdbserver runs in the server's user
        namespace too, and so do the programs it starts, which the server
        could not trace across it. The port is of the system's choosing,
        so that no two gdbservers race for one, on the loopback address by
        number, since no names resolve there. The programs' standard output
        is its own, a file read after each run for what that run added."""
        del printed
        if self.server is None:
            try:
                self.prefix_pid = self.prefix_server()
                inside = netns_entry(self.prefix_pid)
            except Mistake as mistake:
                return None, str(mistake)
            said = self.said = os.path.join(directory, "gdbserver.err")
            self.output = os.path.join(directory, "gdbserver.out")
            with open(said, "wb") as errors, open(self.output, "wb") as output:
                self.server = subprocess.Popen(
                    [*inside, *self.command, WINDOWS_GDBSERVER, "--multi", "127.0.0.1:0"],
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
                died = gdb_driver.death(self.server, said, name=self.kept()[0][2])
                self.finish_gdb()
                if died:
                    return None, gdb_driver.Died(died)
                with open(said, "rb") as errors:
                    why = errors.read().decode(errors="replace") or "nothing said"
                return None, f"gdbserver under Wine gave no port: {why}"
            relay = [*inside, "socat", "STDIO", f"TCP:127.0.0.1:{int(found[1])}"]
            # Under a wrapper that keeps how it ended, should it die.
            self.relay = os.path.join(directory, "relay.status")
            said = os.path.join(directory, "relay.err")
            relay = processes.keeping_status(self.relay, said, relay, sys.executable)
            self.address = "| exec " + shlex.join(relay)
            self.seen = 0
        return True, {"how": "extended", "address": self.address, "exec_file": program}

    def prefix_server(self):
        """The prefix's server, in a network of its own: the one CTest's
        fixture started, or else one started here for this process's life.
        A server that runs in this machine's network (Wine starts one for
        any program where none is up) is waited for to end, since it would
        make gdbserver's port one any local user can reach."""
        environment = self.environment(os.environ)
        prefix = environment["WINEPREFIX"]
        up = servers(prefix)
        if up and not any(apart(pid) for pid in up):
            subprocess.run(
                ["wineserver", "--wait"],
                env=environment,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=waits.WINE_SERVER.seconds,
                check=False,
            )
            up = servers(prefix)
            if up and not any(apart(pid) for pid in up):
                raise Mistake(
                    f"Wine's server for {prefix} runs in this machine's network, where "
                    "gdbserver's port would be open to every local user: stop it "
                    f"(WINEPREFIX={shlex.quote(prefix)} wineserver -k) and run again"
                )
        if not up:
            self.own_server = serve(environment)
            up = servers(prefix)
        return next(pid for pid in up if apart(pid))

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
            # The relay ends with gdbserver, and its keeper then writes how in
            # the probe's folder: only once it has is the folder the probe's
            # to remove.
            deadline = time.monotonic() + waits.EMULATOR_ENDS.seconds
            while self.relay and not os.path.exists(self.relay) and time.monotonic() < deadline:
                time.sleep(0.005)
            self.server = self.relay = None
            if server_death(self.prefix["TMPDIR"]):
                # The prefix's programs, the runs' among them, wait for ever
                # on a server that is gone.
                end_programs(self.prefix["WINEPREFIX"])


def programs(prefix):
    """Wine's processes of the prefix, server and programs, by number: their
    loaders' names. A program is Wine's by its loader, so that a shell or a
    CTest that has the same WINEPREFIX is left alone."""
    ours = f"WINEPREFIX={prefix}".encode()
    found = {}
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
            found[int(entry)] = loader
    return found


# The programs Wine's server runs for a prefix as a whole, whichever of the
# prefix's programs started them; the prefix's fixture ends them with it.
SERVICES = ("services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe")
SERVICE_PATHS = {f"c:\\windows\\system32\\{name}" for name in SERVICES}


def services(prefix):
    """The prefix's programs that are Wine's services, by number."""
    found = []
    for pid in programs(prefix):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as line:
                # Wine writes the program's whole command line in its place.
                words = line.read().split(b"\0")[0].split()
        except OSError:
            continue
        if words and words[0].decode(errors="replace").lower() in SERVICE_PATHS:
            found.append(pid)
    return found


def servers(prefix):
    return [pid for pid, loader in programs(prefix).items() if loader.startswith("wineserver")]


def apart(pid):
    """Whether process `pid` runs in a network other than this process's."""
    try:
        return os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")
    except OSError:
        return False


def netns_entry(pid):
    """The command line that runs a command in the network of process
    `pid`, entering its user namespace too where it has one of its own."""
    entry = ["nsenter", "--target", str(pid), "--net"]
    if os.readlink(f"/proc/{pid}/ns/user") != os.readlink("/proc/self/ns/user"):
        entry += ["--user", "--preserve-credentials"]
    return entry


# What the prefix's server said and how it ended, in its server's folder.
SERVER_SAID, SERVER_ENDED = "server.err", "server.status"


def server_death(folder, during=""):
    """How the prefix's server, whose folder is `folder`, ended under the
    suite (`during` says when), in words; or None while it runs."""
    status = processes.status_kept(os.path.join(folder, SERVER_ENDED))
    if status is None:
        return None
    words = gdb_driver.last_words(os.path.join(folder, SERVER_SAID))
    return gdb_driver.killed("wineserver", status, words, during) or processes.ended_in_words(
        "wineserver", status, during
    )


def serve(environment):
    """Starts the prefix's server in a network namespace of its own (with
    loopback alone), made by bubblewrap in a user namespace of this user's,
    or, where the kernel allows none, as root without; it persists until it
    is stopped, under a wrapper that keeps how it ended. Returns it once it
    is up, or raises a Mistake in bwrap's words."""
    prefix = folders.own(environment["WINEPREFIX"])
    folder = folders.own(environment["TMPDIR"])
    log = os.path.join(folder, "server.log")
    ended = os.path.join(folder, SERVER_ENDED)
    if os.path.exists(ended):
        os.unlink(ended)
    wineserver = processes.keeping_status(
        ended,
        os.path.join(folder, SERVER_SAID),
        ["wineserver", "--foreground", "--persistent"],
        sys.executable,
    )
    server = None
    ways = [["--unshare-user", "--uid", str(os.getuid()), "--gid", str(os.getgid())]]
    if os.getuid() == 0:
        ways.append([])
    for way in ways:
        with open(log, "wb") as said:
            server = subprocess.Popen(
                ["bwrap", "--dev-bind", "/", "/", *way, "--unshare-net", "--", *wineserver],
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=said,
                stderr=said,
                start_new_session=True,
            )
        if wait_for(
            lambda: any(apart(pid) for pid in servers(prefix)), server, waits.WINE_SERVER.seconds
        ):
            return server
        died = server_death(folder, " as it started")
        if died and processes.status_kept(ended) < 0:
            raise Mistake(f"{died}: run again")
        if server.poll() is None:
            server.kill()
        server.wait()
    with open(log, encoding="utf-8", errors="replace") as said:
        why = said.read().strip() or f"status {server.returncode}"
    raise Mistake(
        f"Wine's server cannot have a network of its own here ({why}): gdbserver's port "
        "would be open to every local user; run where user namespaces are allowed"
    )


def beside_server(command, environment, server):
    """Runs `command` in the prefix, on no stream of the caller's, while its
    server (bubblewrap's process, which ends once the server's keeper has
    written how the server ended) is watched: should the server die first,
    the command is ended at once and the death raised. Returns the
    command's status."""
    running = subprocess.Popen(
        command,
        env=environment,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + waits.WINE_PREFIX.seconds
    while running.poll() is None and server.poll() is None and time.monotonic() < deadline:
        time.sleep(waits.LOOK_AT_PROCESSES.seconds)
    # A command can end first, its server gone under it (Wine may start a
    # server of its own for the rest, in this machine's network): bubblewrap
    # ends once the server's keeper has written how the server ended.
    if server.poll() is None and not any(apart(pid) for pid in servers(environment["WINEPREFIX"])):
        try:
            server.wait(timeout=waits.STATUS_KEPT.seconds)
        except subprocess.TimeoutExpired:
            pass
    died = None
    if server.poll() is not None:
        died = server_death(environment["TMPDIR"]) or (
            f"Wine's server ended, bubblewrap's status {server.returncode}"
        )
    if died or running.poll() is None:
        running.kill()
    status = running.wait()
    if died:
        stop(environment)
        raise Mistake(
            f"{died}, as {command[-1]} set up {environment['WINEPREFIX']}: "
            "nothing of the prefix's is left running; run the tests again"
        )
    return status


def set_up(keeper, wine, environment):
    """The prefix's server in a network of its own, the prefix set up, and a
    program the prefix keeps running until it is stopped (cmd waiting on a
    pipe no one writes), which holds the server's own programs up. Every
    program here is on no stream of the caller's, which would wait for
    them."""
    server = serve(environment)
    status = beside_server([*wine, "wineboot", "--init"], environment, server)
    if status != 0:
        raise Mistake(
            f"wineboot --init could not set up {environment['WINEPREFIX']}: status {status}"
        )
    if os.path.lexists(keeper):
        os.unlink(keeper)
    os.mkfifo(keeper, 0o600)
    # Opened both ways, the pipe never ends for cmd.
    held = os.open(keeper, os.O_RDWR)
    subprocess.Popen(
        [*wine, "cmd", "/c", "pause"],
        env=environment,
        stdin=held,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    os.close(held)
    # Once a run of cmd has ended, the prefix is up for the groups.
    beside_server([*wine, "cmd", "/c", "exit"], environment, server)


def start(keeper, wine):
    """The prefix's fixture: the prefix set up, and a watchdog that stops it
    all when the process that ran this ends."""
    environment = dict(os.environ, WINEDEBUG="-all")
    if servers(environment["WINEPREFIX"]):
        stop(environment)
    set_up(keeper, wine, environment)
    stopping, env = module_command("vornak_suite.launchers.wine", "stop")
    watchdog.guard(environment["TMPDIR"], os.getppid(), stopping, dict(environment, **env))


def stop(environment):
    """Stops the prefix's server, then ends every program of Wine's that was
    started in the prefix and outlived it. Told to stop, the server does not
    always take its own programs with it (services.exe, explorer.exe, the
    fixture's cmd): one run in four or so left them behind, each waiting for
    ever on the server that was gone."""
    for step in ("--kill", "--wait"):
        subprocess.run(
            ["wineserver", step],
            env=environment,
            stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=False,
            timeout=waits.WINE_SERVER.seconds,
        )
    ended = end_programs(environment["WINEPREFIX"])
    if ended:
        print(f"ended {len(ended)} programs the server left behind: " + " ".join(ended))


def end_programs(prefix):
    """Ends every program of Wine's started in the prefix: their numbers."""
    ended = []
    for pid in programs(prefix):
        try:
            os.kill(pid, signal.SIGKILL)
            ended.append(str(pid))
        except ProcessLookupError:
            pass
    return ended


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if not os.environ.get("WINEPREFIX") or not os.environ.get("TMPDIR"):
        commands.refuse(
            __doc__, "wine.py needs WINEPREFIX and TMPDIR, the prefix and its server's folder"
        )
    if len(arguments) >= 3 and arguments[0] == "start":
        start(arguments[1], arguments[2:])
    elif arguments == ["stop"]:
        watchdog.unguard(os.environ["TMPDIR"])
        stop(os.environ)
    else:
        commands.refuse(__doc__, f"wine.py cannot take {' '.join(arguments) or 'no words'}")
    return 0


if __name__ == "__main__":
    commands.run(main, sys.argv[1:])

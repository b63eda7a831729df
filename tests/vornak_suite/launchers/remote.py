"""The launcher for a board reached through ssh (docs/boards.md): VORNAK_BOARD
names it as ssh knows it, or VORNAK_BOARD_CONFIG gives ssh a configuration
of the build's own. Each case's streams, limits, signal dispositions and
environment are made on the board, in the remote command, by its POSIX
shell or, where a shell cannot (streams.py's board column), by the helper
vornak-start; never in the local ssh client. Each process of the suite's
has one ssh connection of its own, which its commands share in turn
(ControlMaster); the probe's gdbserver has another.
"""

import atexit
import contextlib
import fcntl
import hashlib
import os
import shutil
import sys
import shlex
import subprocess
import tempfile
import threading
import time
import uuid

from vornak_suite.probe import gdb_driver
from . import streams
from . import traces
from .base import Fault, Launcher, Outcome
from .facts import WAYS
from vornak_suite.core import ending, processes, waits

# The board's answer to what it has, one line for each: the tools the
# groups may need and a folder to write in.
TOOLS = ("gdbserver", "strace")
# Above this, a remote command is sent as a file first: some ssh servers
# (dropbear) refuse longer commands.
LONGEST_COMMAND = 8000


def quote(word):
    """`word` (text or bytes) as one word of a POSIX shell, as bytes."""
    if isinstance(word, str):
        word = word.encode()
    return b"'" + word.replace(b"'", b"'\\''") + b"'"


def frames(data):
    """What the board sends back (`framed`): `wc -c`'s line for each file,
    in turn, and their total where there are several; an empty line; then
    the files' bytes, one after another."""
    head, _, data = data.partition(b"\n\n")
    found = {}
    for line in head.split(b"\n") if head else []:
        words = line.split()
        if len(words) != 2 or not words[0].isdigit():
            raise Fault(f"the board sent back what no run left: {line[:200]!r}")
        size, name = int(words[0]), words[1]
        if name != b"total":
            found[name.decode(errors="replace")] = data[:size]
            data = data[size:]
    return found


def framed(names):
    """The shell's words that send back each file of `names` that is there,
    as `frames` reads them: two programs in all, where one for each file's
    size and one for its bytes cost a run on an emulated board a third of
    its time."""
    return (
        b"set --; for f in " + names + b'; do if [ -f $f ]; then set -- "$@" $f; fi; done; '
        b'if [ $# -gt 0 ]; then wc -c "$@" && echo && cat "$@"; fi'
    )


# The variable that names a probed run's file of output on the board, for
# its wrapper alone.
OUTPUT = "VORNAK_RUN_OUTPUT"

# Prints what the run left, then removes it.
SEND_BACK = framed(b"status descriptor1 descriptor2 strace.log stdout") + b'; cd / && rm -rf "$run"'


class Board(Launcher):
    """Runs programs on the board VORNAK_BOARD names; reads their machine code
    here, from the file."""

    way = "board"
    # One board and one ssh connection to it, which cases side by side race
    # for, as groups side by side did.
    side_by_side = False

    gdb_settings = gdb_driver.THROUGH_GDBSERVER
    facts = WAYS["board"]

    def __init__(self, row, site):
        super().__init__(row, site)
        self.destination = site.board
        config = site.board_config
        self.base = ["ssh", *(["-F", config] if config else []), "-o", "BatchMode=yes"]
        # Until this process's connection is made, each command makes one.
        self.ssh = [*self.base, "-o", "ControlPath=none"]
        self.connected = None
        self.connection = set()
        # The probe's gdbs read back through this connection: one command
        # at a time on it, as the connection's comment says.
        self.turns = threading.Lock()
        # Where on the board the suite makes its folder, one of this
        # process's own (`folder`).
        self.base_folder = site.board_folder or "/tmp"
        self.made = None
        self.helper = site.start
        self.placed = {}
        self.answer = None
        self.fresh()
        # When this process's probe began: what the board's keeper said
        # ended before it is not this probe's.
        self.since = 0.0

    def dies(self, kind):
        if kind == "emulator":
            return None, "a board runs the program under its own gdbserver, through ssh"
        if kind == "ssh":
            return "ssh", None
        if kind == "relay" and self.proxy() not in (None, "none"):
            return os.path.basename(shlex.split(self.proxy())[0]), None
        # Configure knows a board the suite boots before it is made.
        if kind in ("server", "fixture") and not (self.booted_here() or self.site.board_unbooted):
            return None, "the board is not one the suite boots: no emulator of the suite's runs it"
        if kind == "server":
            return "socat", None
        if kind == "fixture":
            return "qemu-system", None
        return super().dies(kind)

    def booted_here(self):
        """The folder of the board the suite boots, or None for a board of
        the user's."""
        if self.site.board_config:
            folder = os.path.dirname(self.site.board_config)
            # The record making an image leaves beside what reaches it.
            if os.path.exists(os.path.join(folder, "made.json")):
                return folder
        return None

    def cannot_wrap(self):
        return "the board runs the program, and no command of this machine's is put in front of it"

    def gdb(self):
        # Here, reading a program built for the board.
        return "gdb-multiarch" if self.row.triple else "gdb"

    @staticmethod
    def takes(row):
        """Whether a board runs the programs of `row`: a Linux target's."""
        return row.system == "Linux"

    def tools(self, needs):
        wanted = ["ssh"]
        for tool in needs:
            if tool == "gdb":
                wanted.append(self.gdb())
            elif tool not in (*TOOLS, "gdbserver"):
                wanted.append(tool)
        return wanted

    def cannot_start(self, start):
        if start.locale:
            return (
                "locale: the locale is made for the run on this machine, in a folder the "
                "board does not have"
            )
        return super().cannot_start(start)

    # --- the connection -------------------------------------------------------

    def connect(self):
        """This process's connection, made once, in the background with no
        stream of the test's held open by it, and ended as the process
        ends; None, or why the board cannot be reached. Not one for the
        whole build, which the groups CTest runs side by side would share:
        dropbear before 2024.86 drops a connection, and every session on it,
        when a session opens as another ends ("Failed assertion
        (common-channel.c:705): `!channel->sent_close'"), and a process's
        commands come one at a time."""
        if self.connected is not None:
            return None
        folder = tempfile.mkdtemp(prefix="vornak-ssh-")
        # However the process ends, and whether or not a connection is made.
        atexit.register(shutil.rmtree, folder, True)
        control = os.path.join(folder, "board")
        # Should the process be killed, the connection ends a while after
        # its last command.
        master = [*self.base, "-o", f"ControlPath={control}", "-o", "ControlPersist=60"]
        before = processes.children()
        with self.login_turn():
            # ssh goes to the background once it has logged in.
            done = subprocess.run(
                [*master, "-M", "-N", "-f", self.destination],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                timeout=waits.BOARD_COMMAND.seconds,
                check=False,
            )
        if done.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            self.connected = ""  # each command then tries on its own
            return done.stderr.decode(errors="replace").strip() or "ssh failed"
        self.connected = folder
        self.ssh = [*self.base, "-o", f"ControlPath={control}", "-o", "ControlMaster=no"]
        # Gone to the background, the connection and the relay its
        # configuration starts are this process's own children: the reaper
        # of all it starts takes what a child leaves.
        self.connection = processes.children() - before
        atexit.register(self.disconnect, [*master, "-O", "exit", self.destination], folder)
        return None

    def lifelong(self):
        return self.connection

    @contextlib.contextmanager
    def login_turn(self):
        """This build's groups make their connections to the board one at a
        time: those CTest starts side by side would otherwise log in at
        once, beside the critical group's gdbs, more than dropbear lets log
        in at a time from one address. The lock is a file of the build
        folder's, this user's own."""
        lock = os.path.join(self.site.build_dir or ".", "board-login.lock")
        descriptor = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)

    def kin(self):
        # A board the suite boots: its emulator's session, whose leader's
        # number is kept beside the ssh configuration that reaches it.
        if not self.booted_here():
            return set()
        try:
            with open(os.path.join(self.booted_here(), "serve.pid"), encoding="utf-8") as pid:
                return processes.in_group(int(pid.read()))
        except (OSError, ValueError):
            return set()

    @staticmethod
    def disconnect(command, folder):
        subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False)
        shutil.rmtree(folder, ignore_errors=True)

    def remote(self, command, tty=False, **options):
        """Runs `command` (bytes) on the board through its shell."""
        with self.turns:
            return self.remote_now(command, tty, **options)

    def remote_now(self, command, tty, **options):
        self.connect()
        options.setdefault("timeout", waits.BOARD_COMMAND.seconds)
        if len(command) > LONGEST_COMMAND:
            script = quote(f"{self.folder}/script-{uuid.uuid4().hex}")
            subprocess.run(
                [*self.ssh, self.destination, b"cat >" + script],
                input=command,
                capture_output=True,
                check=True,
            )
            command = b". " + script + b"; rm -f " + script
        if not tty:
            return subprocess.run([*self.ssh, self.destination, command], check=False, **options)
        # Dropbear (2024.85 and later) fails to start a command on a terminal
        # when the client's input ends at once, so it is kept open until the
        # command is over; the command never reads it.
        reader, writer = os.pipe()
        try:
            options["stdin"] = reader
            return subprocess.run(
                [*self.ssh, "-tt", self.destination, command], check=False, **options
            )
        finally:
            os.close(reader)
            os.close(writer)

    @property
    def folder(self):
        """This process's own folder on the board, made afresh (0700, by
        mktemp) at its first use and removed as the process ends: nothing
        in it was put there by anyone else."""
        if self.made is None:
            self.connect()
            base = shlex.quote(self.base_folder)
            done = subprocess.run(
                [*self.ssh, self.destination, f"mkdir -p {base} && mktemp -d {base}/vornak.XXXXXX"],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=waits.BOARD_COMMAND.seconds,
                check=False,
            )
            made = done.stdout.decode(errors="replace").strip()
            if done.returncode != 0 or not made.startswith("/"):
                said = done.stderr.decode(errors="replace").strip() or "it said nothing"
                raise Fault(f"the board made no folder in {self.base_folder}: {said}")
            self.made = made
            atexit.register(self.remove_folder, made)
        return self.made

    def remove_folder(self, made):
        subprocess.run(
            [*self.ssh, self.destination, f"rm -rf {shlex.quote(made)}"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=waits.BOARD_COMMAND.seconds,
            check=False,
        )

    def ask(self):
        """What the board has, asked once: {tool: path}, a folder to write in,
        or why the board cannot be reached."""
        if self.answer is None:
            why = self.connect()
            if why:
                self.answer = {"unreachable": why}
                return self.answer
            question = "".join(
                f"command -v {tool} >/dev/null 2>&1 && echo {tool} $(command -v {tool}); "
                for tool in TOOLS
            ) + (
                f"mkdir -p {shlex.quote(self.base_folder)} 2>/dev/null && "
                f"[ -w {shlex.quote(self.base_folder)} ] && echo folder ok"
            )
            done = self.remote(question.encode(), stdin=subprocess.DEVNULL, capture_output=True)
            self.answer = dict(
                line.split(" ", 1)
                for line in done.stdout.decode(errors="replace").splitlines()
                if " " in line
            )
        return self.answer

    def lacks(self, needs):
        """What the board lacks for a group that needs `needs`, in words; a
        board the build boots for the tests is not up at configure, and its
        test that boots it asks."""
        if self.site.board_unbooted:
            return []
        have = self.ask()
        if "unreachable" in have:
            return [f"the board {self.destination} cannot be reached: {have['unreachable']}"]
        missing = []
        if "folder" not in have:
            missing.append(f"a folder the suite can write in ({self.base_folder})")
        missing += [tool for tool in TOOLS if tool in needs and tool not in have]
        return [f"the board {self.destination} lacks {', '.join(missing)}"] if missing else []

    def place(self, program):
        """The program's path on the board, where it is copied once per
        build: by its content, so that a rebuilt program is copied again."""
        if program not in self.placed:
            with open(program, "rb") as built:
                content = built.read()
            digest = hashlib.sha256(content).hexdigest()[:16]
            there = f"{self.folder}/{digest}/{os.path.basename(program)}"
            # In this process's own folder, made afresh, where no one else
            # can have put a program of the same name; the same program
            # twice, say the twin's name, is one file, copied once.
            where = shlex.quote(there)
            inside = shlex.quote(os.path.dirname(there))
            copy = f"mkdir -p {inside} && cat >{where} && chmod 755 {where}"
            done = self.remote(
                copy.encode(),
                input=content,
                capture_output=True,
                timeout=waits.BOARD_COPY.seconds,
            )
            if done.returncode != 0:
                raise Fault(
                    f"cannot copy {program} to the board (ssh's status {done.returncode}): "
                    f"{done.stderr.decode(errors='replace').strip() or 'ssh said nothing'}"
                )
            self.placed[program] = there
        return self.placed[program]

    # --- a run ----------------------------------------------------------------

    def words_for(self, program, start, run):
        """The shell's words that run the program as `start` says, in the
        folder `run`; and whether it needs a terminal, and whether the
        session's standard output is the program's."""
        kinds = (start.stdin, start.stdout, start.stderr)
        tty = "terminal" in kinds[1:]
        before, helper, redirections = [b"run=" + quote(run)], [], []
        before.append(b'mkdir -p "$run" && cd "$run" || exit 125')
        limit = start.limit
        for descriptor, name in enumerate(kinds):
            how = streams.kind(name, descriptor).board
            if isinstance(how, streams.Helper):
                helper += [how.option, str(descriptor)]
            elif isinstance(how, streams.Shell):
                redirections.append(how.redirections[descriptor].encode())
                if how.limit is not None:
                    limit = how.limit if limit is None else min(limit, how.limit)
            elif not isinstance(how, streams.Session):
                raise RuntimeError(streams.unmade(name, descriptor, self.way))
            elif descriptor == 2 and tty and name == "pipe":
                # The terminal would take standard error too: a pipe of the
                # board's own, drained into a file, stands in for ssh's.
                before.append(b"mkfifo err && { cat err >descriptor2 & }")
                redirections.append(b"2>err")
        if limit is not None:
            helper += ["-l", str(limit)]
        for name, how in start.parent:
            if how == "ignored":
                before.append(b"trap '' " + name[3:].encode())
            else:
                helper += ["-b", name]
        words = []
        if helper:
            if not self.helper or not os.path.exists(self.helper):
                raise RuntimeError(
                    "this case needs the helper vornak-start, and VORNAK_START names none"
                )
            words += [self.place(self.helper), *helper, "--"]
        if start.env is not None:
            removed = [name for name in os.environ if name not in start.env]
            changed = {
                name: value for name, value in start.env.items() if os.environ.get(name) != value
            }
            words += ["env", *(["-i"] if removed else [])]
            words += [
                f"{name}={value}" for name, value in (start.env if removed else changed).items()
            ]
        if start.trace:
            strace = self.ask().get("strace", "strace")
            words += [strace, *traces.options(start.trace, "strace.log")]
        line = b" ".join([*(quote(word) for word in words), quote(program)])
        line = b" ".join([line, *(quote(arg) for arg in start.args), *redirections])
        if start.stdin == "pipe":
            # An empty pipe at its end, whatever ssh's own standard input is.
            line = b": | " + line
        owns_stdout = isinstance(streams.kind(start.stdout, 1).board, streams.Session)
        return before, line, tty, owns_stdout

    def run(self, program, start):
        ending.check()
        there = self.place(program)
        run = f"{self.folder}/run-{uuid.uuid4().hex}"
        before, line, tty, owns_stdout = self.words_for(there, start, run)
        script = [*before, line, b"s=$?", b"wait", b"echo $s >status"]
        collect = (
            tty
            or any(name in ("file", "no room") for name in (start.stdout, start.stderr))
            or bool(start.trace)
        )
        # A terminal would make each line end that the files are sent back
        # with two characters: they come back by a session of their own.
        apart = collect and (owns_stdout or tty)
        if owns_stdout or tty:
            script.append(b'cd / && rm -rf "$run"' if not collect else b":")
            script.append(b"exit $s")
        else:
            script.append(SEND_BACK)
        done = self.remote(
            b"\n".join(script) + b"\n",
            tty=tty,
            stdin=subprocess.DEVNULL,
            capture_output=True,
        )
        if apart:
            back = self.remote(
                b"run=" + quote(run) + b'; cd "$run" && { ' + SEND_BACK + b"; }",
                stdin=subprocess.DEVNULL,
                capture_output=True,
            )
            found = frames(back.stdout)
        elif owns_stdout:
            found = {"status": str(done.returncode).encode()}
        else:
            found = frames(done.stdout)
        if "status" not in found:
            raise Fault(
                f"the board reported no status (ssh's status {done.returncode}): "
                f"{done.stderr.decode(errors='replace').strip() or 'ssh said nothing'}"
            )
        status = int(found["status"])
        # A shell reports a program killed by signal N as 128 + N.
        status = -(status - 128) if 128 < status < 128 + 65 else status

        def stream(descriptor, name):
            if name == "pipe":
                if descriptor == 2 and tty:
                    return found.get("descriptor2", b"")
                return done.stdout if descriptor == 1 else done.stderr
            if name in ("file", "no room"):
                return found.get(f"descriptor{descriptor}", b"")
            return None

        writes, reads = [], 0
        if start.trace:
            with tempfile.NamedTemporaryFile() as log:
                log.write(found.get("strace.log", b""))
                log.flush()
                writes, reads = traces.strace_calls(log.name)
        return Outcome(status, stream(1, start.stdout), stream(2, start.stderr), writes, reads)

    # --- the probe --------------------------------------------------------------

    # The probe's runs are shared among this many gdbs at once, each with a
    # gdbserver on an ssh connection of its own. A run waits on the board
    # for each of its thousands of packets, handed there between the
    # network, the ssh server and gdbserver by an emulated kernel, and one
    # gdb leaves the board's processors idle for much of that.
    probes_at_once = 3

    def probe(self, program, runs):
        # Asked and copied once, for every gdb.
        self.ask()
        self.place(program)
        return super().probe(program, runs)

    def fresh(self):
        self.run_folder = self.address = self.said = self.ended = self.relay = None
        self.outputs = {}  # each run's file here, by its name

    def start_for_gdb(self, program, printed, directory):
        """One gdbserver on the board for all the probe's runs (--multi),
        over ssh's standard streams, which carry the remote protocol: its
        start and gdb's connection are paid once, and each run is a process
        it starts for gdb. Each run's own standard output (gdbserver hands
        the programs its standard error) goes to a file of its own in a
        folder of the probe's own there, named as the run's file here is,
        which gdb hands the run's wrapper; all come back after the last run
        (bring_back), not one ssh session a run on the board's processors.
        The one gdb and the one ssh connection serve every run."""
        name = os.path.basename(printed.name)
        self.outputs[name] = printed.name
        have = self.ask()
        if "gdbserver" not in have:
            return None, f"the board lacks gdbserver: {have}"
        there = self.place(program)
        if self.run_folder is None:
            self.since = time.time()
            self.run_folder = f"{self.folder}/probe-{uuid.uuid4().hex}"
            # In gdbserver's folder, the probe's own, where it starts each run.
            # Not in the program's environment: only the wrapper's.
            wrapper = f"sh -c 'out=${OUTPUT}; unset {OUTPUT}; " 'exec "$0" "$@" >"$out"\''
            # Its number, for finish_gdb: once gdb has hung up, gdbserver
            # (13.1) reopens its standard input at its end over and over,
            # taking a processor and filling its error file, for as long
            # as the board is up.
            command = (
                f"mkdir -p {shlex.quote(self.run_folder)} && cd {shlex.quote(self.run_folder)} && "
                "echo $$ >gdbserver.pid && "
                f"exec {have['gdbserver']} --multi --wrapper {shlex.quote(wrapper)} -- - "
                "2>gdbserver.err"
            )
            # gdb starts ssh, on a connection of its own, which no other
            # session opens or ends on, under a wrapper that keeps how it
            # ended and its last words, should it die.
            self.said = os.path.join(directory, "ssh.err")
            self.ended = os.path.join(directory, "ssh.status")
            relay = self.relay_kept(directory)
            self.address = "| " + shlex.join(
                processes.keeping_status(
                    self.ended,
                    self.said,
                    [*self.base, *relay, "-o", "ControlPath=none", self.destination, command],
                    sys.executable,
                )
            )
        return True, {
            "how": "extended",
            "address": self.address,
            "exec_file": there,
            "environment": {OUTPUT: name},
        }

    def proxy(self):
        """The command ssh's configuration reaches the board through (its
        ProxyCommand), or None where ssh reaches it directly."""
        if not self.site.board_config:
            return None
        try:
            with open(self.site.board_config, encoding="utf-8") as config:
                for line in config:
                    words = line.strip().split(None, 1)
                    if len(words) == 2 and words[0].lower() == "proxycommand":
                        return words[1]
        except OSError:
            return None
        return None

    def relay_kept(self, directory):
        """ssh's options that run the relay it reaches the board through under
        a wrapper that keeps how it ended, should it die; none where there is
        no relay."""
        proxy = self.proxy()
        if proxy is None or proxy.lower() == "none":
            return []
        self.relay = os.path.join(directory, "relay.status")
        kept = processes.keeping_status(
            self.relay, os.path.join(directory, "relay.err"), ["sh", "-c", "exec " + proxy]
        )
        # ssh reads % as the start of its own tokens.
        return ["-o", "ProxyCommand=" + shlex.join(kept).replace("%", "%%")]

    def gone(self, during=""):
        halted = super().gone(during)
        if halted:
            return halted
        relay = processes.status_kept(self.relay) if self.relay else None
        if relay is not None and relay < 0:
            name = os.path.basename(shlex.split(self.proxy())[0])
            return gdb_driver.killed(
                name, relay, gdb_driver.last_words(self.relay.replace(".status", ".err")), during
            )
        # The board the suite boots, gone down under this probe: what its
        # keeper said before the probe began is another's.
        if self.booted_here() and self.run_folder is not None:
            down = processes.end_recorded(
                os.path.join(self.booted_here(), processes.BOARD_ENDED), during, self.since
            )
            if down:
                return down
        ended = processes.status_kept(self.ended) if self.ended else None
        return gdb_driver.killed("ssh", ended, gdb_driver.last_words(self.said), during)

    def bring_back(self):
        if self.run_folder is None or not self.outputs:
            return
        names = b" ".join(name.encode() for name in self.outputs)
        back = self.remote(
            b"cd " + quote(self.run_folder) + b" || exit 1; " + framed(names),
            stdin=subprocess.DEVNULL,
            capture_output=True,
        )
        if back.returncode != 0:
            raise Fault(
                f"the probe's runs' output could not be read back (ssh's status "
                f"{back.returncode}): {back.stderr.decode(errors='replace').strip() or 'none said'}"
            )
        for name, text in frames(back.stdout).items():
            with open(self.outputs[name], "wb") as output:
                output.write(text)

    def finish_gdb(self):
        """The probe's gdbserver is ended and its folder is gone with its
        output: nothing is kept."""
        self.outputs = {}
        if self.run_folder is not None:
            folder = quote(self.run_folder)
            self.remote(
                b"kill $(cat " + folder + b"/gdbserver.pid) 2>/dev/null; rm -rf " + folder,
                stdin=subprocess.DEVNULL,
                capture_output=True,
            )
            self.run_folder = None

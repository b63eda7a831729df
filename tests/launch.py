"""How the suite starts a program and watches it: one door, several launchers.

A case says how the program is to start (a Start: arguments, the kind of each
standard stream, a file-size limit, signals the parent leaves ignored or
blocked, the environment, and whether to trace its system calls); the
launcher makes that real where the program runs and hands back an Outcome.
The same launcher runs the probe there. No group asks which launcher it has.

- Native: the program runs on this machine, started as a shell would, and
  gdb starts it for the probe.
- Emulated: a program for another processor runs under qemu-user, and gdb
  reaches it through qemu's gdb socket.
- Wine: a Windows program runs under Wine, and gdb reaches it through a
  Windows gdbserver under Wine.
- Node: a WebAssembly program runs under Node's WASI, wasm-objdump reads
  its machine code, and a probe of its own watches it through Node's
  inspector.
- Semihosted: a program without an operating system runs on a board that
  qemu-system models, its streams and exit status through semihosting, and
  gdb reaches it through qemu's gdb stub.
"""

import contextlib
import dataclasses
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import NamedTuple, Optional

import streams
from expected import TABLE

HERE = os.path.dirname(os.path.abspath(__file__))

# Traced runs must not trip the leak checker, which refuses to run under
# ptrace; it has nothing to find in a program that allocates nothing.
TRACED_ENV = {"ASAN_OPTIONS": "detect_leaks=0"}

# Every thread is traced: an emulator may run some of its own. It makes
# writes of none, and reads only from descriptors of its own.
STRACE = ("strace", "-f", "-qq")
DISPOSITIONS = ("ignored", "blocked")


@dataclass(frozen=True)
class Trace:
    """Which system calls to record, and the number of the write (counting
    write and writev together) that is made to fail with ENOSPC, if any."""

    calls: str = "write,writev"
    fail_write: Optional[int] = None


@dataclass(frozen=True)
class Start:
    """How one run of the program starts. Every stream kind and signal name is
    checked when the case is written down, so a mistaken row fails at once."""

    args: tuple = ()
    stdin: str = "null"
    stdout: str = "pipe"
    stderr: str = "pipe"
    limit: Optional[int] = None  # RLIMIT_FSIZE, in bytes
    parent: tuple = ()  # (signal name, "ignored" or "blocked"): as a parent left them
    env: Optional[dict] = None  # None: this process's own
    trace: Optional[Trace] = None

    def __post_init__(self):
        for descriptor, name in enumerate((self.stdin, self.stdout, self.stderr)):
            streams.kind(name, descriptor)
        for name, how in self.parent:
            if not isinstance(getattr(signal, name, None), signal.Signals):
                raise ValueError(f"no signal {name!r}")
            if how not in DISPOSITIONS:
                raise ValueError(f"{name}: {how!r} is none of {DISPOSITIONS}")

    def features(self):
        """What this start asks of the place where the program runs, in the
        words a target row uses to say what cannot be made there."""
        made = [
            f"{streams.NAMES[descriptor]}: {name}"
            for descriptor, name in enumerate((self.stdin, self.stdout, self.stderr))
        ]
        if self.parent:
            made.append("signal dispositions")
        if self.env is not None:
            made.append("environment")
        if self.limit is not None:
            made.append("file-size limit")
        if self.trace:
            made.append("system-call trace")
        return made

    def error(self):
        """The error the program's first write to standard output meets."""
        return streams.kind(self.stdout, 1).error

    def reported(self):
        """Whether the test can read what the program writes to standard error."""
        return streams.kind(self.stderr, 2).captured


class Outcome(NamedTuple):
    status: int  # the exit status, or minus the signal that killed it
    stdout: Optional[bytes]  # what reached standard output, where the test reads it
    stderr: Optional[bytes]
    writes: list  # traced writes: (descriptor, bytes handed over, strace's line)
    reads: int  # traced reads of standard input


def as_a_shell_starts_it():
    """Every signal at its default disposition and none blocked, as a shell
    starts a command; Python itself ignores SIGPIPE and SIGXFSZ, and a test
    that let the program inherit that would test a kinder world than users'."""
    for number in range(1, signal.NSIG):
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL, SIGSTOP and the C library's own
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def wait_for(ready, process, seconds=30):
    """Waits until `ready()` gives something or `process` has ended; returns
    what `ready()` last gave."""
    for _ in range(seconds * 100):
        found = ready()
        if found or process.poll() is not None:
            return found
        time.sleep(0.01)
    return ready()


# A C library may hand a numeral to the kernel with write or with writev;
# either way it must leave in one call, so each call is counted by the bytes
# it hands over.
WRITE_CALL = re.compile(r"^(?:(\d+) +)?(write|writev)\((\d+), (.*)\) += (-?\d+|\?)")
WRITE_SIZE = re.compile(r", (\d+)$")
WRITEV_SIZE = re.compile(r"iov_len=(\d+)")
READ_CALL = re.compile(r"^(?:(\d+) +)?read\(0,")


# A call that another thread's call interrupts is split over two lines.
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def strace_lines(log):
    """The lines of an strace log, each call on one line."""
    pending = {}
    for line in log:
        line = line.rstrip("\n")
        unfinished, resumed = UNFINISHED.match(line), RESUMED.match(line)
        if unfinished:
            pending[unfinished[1]] = unfinished[2]
        elif resumed and resumed[1] in pending:
            yield f"{resumed[1]} {pending.pop(resumed[1])}{resumed[2]}"
        else:
            yield line


def strace_calls(log_path, programs=lambda thread, descriptor: True):
    """The writes in an strace log, as (descriptor, bytes handed over, line),
    and the number of reads of standard input: those for which
    `programs(thread, descriptor)` says the program made them (the thread is
    strace's number for it, or None)."""
    writes, reads = [], 0
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in strace_lines(log):
            call = WRITE_CALL.match(line)
            if call and programs(call[1], int(call[3])):
                if call[2] == "write":
                    size = int(WRITE_SIZE.search(call[4])[1])
                else:
                    size = sum(int(length) for length in WRITEV_SIZE.findall(call[4]))
                writes.append((int(call[3]), size, line.strip()))
            else:
                read = READ_CALL.match(line)
                if read and programs(read[1], 0):
                    reads += 1
    return writes, reads


class Scratch(NamedTuple):
    directory: str
    files: contextlib.ExitStack


def probe_env(row, mode, out, calls=(), limit=0, functions=""):
    return dict(
        os.environ,
        **TRACED_ENV,
        PROBE_MODE=mode,
        PROBE_OUT=out,
        PROBE_CALLS=" ".join(f"{m},{n}" for m, n in calls),
        PROBE_LIMIT=str(limit),
        PROBE_FUNCTIONS=functions,
        PROBE_PLACES=json.dumps(
            {place: row[place] for place in ("args", "return_address", "result")}
        ),
        PROBE_STEP="stub" if row.get("stub_steps") else "gdb",
    )


def run_gdb(gdb, program, env, out, settings=()):
    """Runs the probe in gdb, after the gdb commands `settings`; returns what
    it wrote, or why it wrote nothing."""
    command = [gdb, "-q", "-nx", "-batch"]
    for setting in settings:
        command += ["-iex", setting]
    command += ["-x", os.path.join(HERE, "gdb_probe.py"), program]
    try:
        result = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
            timeout=300,
            check=False,
        )
        said = result.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        said = f"({gdb} timed out)"
    try:
        with open(out, encoding="utf-8") as report:
            return json.load(report)
    except (OSError, ValueError):
        return {"error": "the probe wrote nothing; gdb said:\n" + said}


class Launcher:
    """Runs programs on this machine, each under `command` (nothing, an
    emulator, Wine), and reads their machine code with `gdb`."""

    # Whether the program's system calls can be traced here.
    traces = True
    # gdb commands run before the probe's, for a run the probe watches.
    gdb_settings = ()

    def __init__(self, row, command=()):
        self.row = row
        self.command = list(command)
        if self.command:
            # Found once, so that a run with an empty environment still finds it.
            self.command[0] = shutil.which(self.command[0]) or self.command[0]

    def gdb(self):
        """The gdb that reads this target's machine code."""
        return "gdb"

    def lacks(self, needs):
        """What the place where programs run lacks for a group that needs
        `needs`, in words: nothing, where that place is this machine."""
        del needs
        return []

    def tools(self, needs):
        """The programs this launcher needs for a group that needs `needs`
        (among "gdb", "gdbserver", "strace" and plain program names)."""
        wanted = self.command[:1]
        for tool in needs:
            if tool == "gdb":
                wanted.append(self.gdb())
            elif tool != "gdbserver":
                wanted.append(tool)
        return wanted

    def command_line(self, program, args):
        """The command that runs the program with these arguments."""
        return [*self.command, program, *args]

    def in_child(self):
        """What the child does to itself, once it is started as a shell
        would, before it runs the command."""

    def limit(self, start):
        """The file-size limit the command runs under."""
        return start.limit

    def traced(self, log):
        """The program's writes and reads of standard input in an strace log."""
        return strace_calls(log)

    def written(self, start, stdout, stderr):
        """What reached standard output and error that the program wrote."""
        del start
        return stdout, stderr

    def run(self, program, start):
        """Runs the program once as `start` says; returns its Outcome."""
        with tempfile.TemporaryDirectory() as directory, contextlib.ExitStack() as files:
            scratch = Scratch(directory, files)
            made = [
                streams.make(name, descriptor, scratch)
                for descriptor, name in enumerate((start.stdin, start.stdout, start.stderr))
            ]
            prefix, env, log = [], os.environ if start.env is None else start.env, None
            if start.trace:
                log = os.path.join(directory, "strace.log")
                prefix = [*STRACE, "-e", f"trace=read,{start.trace.calls}", "-o", log]
                if start.trace.fail_write:
                    prefix[-2:-2] = [
                        "-e",
                        f"inject={start.trace.calls}:error=ENOSPC:when={start.trace.fail_write}",
                    ]
                env = dict(env, **TRACED_ENV)

            limit = self.limit(start)

            def in_child():
                as_a_shell_starts_it()
                self.in_child()
                for name, how in start.parent:
                    number = getattr(signal, name)
                    if how == "ignored":
                        signal.signal(number, signal.SIG_IGN)
                    else:
                        signal.pthread_sigmask(signal.SIG_BLOCK, [number])
                for stream in made:
                    if stream.in_child:
                        stream.in_child()
                if limit is not None:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            result = subprocess.run(
                [*prefix, *self.command_line(program, start.args)],
                stdin=made[0].handed,
                stdout=made[1].handed,
                stderr=made[2].handed,
                env=env,
                preexec_fn=in_child,
                timeout=60,
                check=False,
            )
            stdout, stderr = self.written(
                start, made[1].collect(result.stdout), made[2].collect(result.stderr)
            )
            writes, reads = self.traced(log) if log else ([], 0)
        return Outcome(result.returncode, stdout, stderr, writes, reads)

    def machine_code(self, program, functions=""):
        """The disassembly of every function whose name matches the regular
        expression `functions`, or else of the routine, read from the file."""
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "probe.json")
            env = probe_env(self.row, "code", out, functions=functions)
            return run_gdb(self.gdb(), program, env, out)

    def probe(self, program, calls=(), limit=0):
        """Runs the program under gdb with the probe; returns what it saw and
        what the program printed.

        `calls` replace the operands of the driver's first calls; the run is
        cut short after `limit` entries into the routine.
        """
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "probe.json")
            stdout = os.path.join(directory, "stdout")
            env = probe_env(self.row, "run", out, calls, limit)
            with open(stdout, "wb") as printed:
                started, where = self.start_for_gdb(program, printed, directory, env)
                if started is None:
                    return {"error": where}
                env["PROBE_START"] = where
                try:
                    seen = run_gdb(self.gdb(), program, env, out, self.gdb_settings)
                finally:
                    if started is not True:
                        started.kill()
                        started.wait()
            with open(stdout, "rb") as printed:
                seen["stdout"] = printed.read()
        return seen

    def start_for_gdb(self, program, printed, directory, env):
        """Makes the program ready for gdb with its standard output to
        `printed`; returns the process to end afterwards (True for none) and
        how gdb reaches it, or None and why it cannot."""
        del program, directory
        env["PROBE_STDOUT"] = printed.name
        return True, "native"


class Emulated(Launcher):
    """A program for another processor, under qemu-user."""

    def gdb(self):
        return "gdb-multiarch"

    def start_for_gdb(self, program, printed, directory, env):
        # The emulator waits for gdb on a socket of its own, so that no two
        # tests can race for a port.
        socket = os.path.join(directory, "gdb.socket")
        started = subprocess.Popen(
            [*self.command, "-g", socket, program],
            stdin=subprocess.DEVNULL,
            stdout=printed,
            stderr=subprocess.DEVNULL,
            env=dict(os.environ, **TRACED_ENV),
            preexec_fn=as_a_shell_starts_it,
        )
        if not wait_for(lambda: os.path.exists(socket), started):
            started.kill()
            started.wait()
            return None, f"{self.command[0]} opened no gdb socket"
        return started, f"remote {socket}"


# The gdbserver that runs under Wine, from Debian's gdb-mingw-w64-target.
WINDOWS_GDBSERVER = "/usr/share/win64/gdbserver.exe"


class Wine(Launcher):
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

    def start_for_gdb(self, program, printed, directory, env):
        """gdbserver under Wine, listening on a port of the system's choosing,
        so that no two tests can race for one, on the loopback address by
        number, since a bare root may resolve no names."""
        del env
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


# Node's flag for WASI, which Debian 12's Node 18 needs and later ones accept;
# and no warning of Node's own on the program's standard error.
NODE = ("node", "--experimental-wasi-unstable-preview1", "--no-warnings")
WASM_FUNCTION = re.compile(r"^([0-9a-f]+) func\[\d+\] <(.*)>:$")
WASM_INSTRUCTION = re.compile(r"^ ([0-9a-f]+):[0-9a-f ]*\|\s*(.*)$")
ROUTINE = "mtimesn"


def disassembly(program):
    """Every function of a WebAssembly module that has a name, by name: its
    text as wasm-objdump shows it, and its instructions as (byte offset,
    instruction); or None and why there is none."""
    result = subprocess.run(
        ["wasm-objdump", "-d", program], capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        return None, f"wasm-objdump failed: {result.stderr.strip()}"
    functions, name = {}, None
    for line in result.stdout.splitlines():
        header = WASM_FUNCTION.match(line)
        instruction = WASM_INSTRUCTION.match(line)
        if header:
            # wasm-ld wraps each export of a command in a function of its
            # own, NAME.command_export, which calls it: the linker's, not
            # the compiler's.
            name = None if header[2].endswith(".command_export") else header[2]
            if name is not None:
                functions[name] = {"text": line + "\n", "instructions": []}
        elif instruction and name is not None:
            functions[name]["text"] += line + "\n"
            # The locals are declared before the first instruction.
            if not instruction[2].startswith("local["):
                functions[name]["instructions"].append((int(instruction[1], 16), instruction[2]))
    return functions, None


class Node(Launcher):
    """A WebAssembly program under Node's WASI (wasi_run.mjs), whose
    machine code wasm-objdump reads and which wasm_probe.mjs watches through
    Node's inspector."""

    def __init__(self, row, command=()):
        # The command names Node, perhaps with its flags, and the runner;
        # the runner and the probe are this folder's own, and Node always
        # gets the flags they need.
        node = [part for part in command if not part.endswith(".mjs")] or list(NODE[:1])
        node += [flag for flag in NODE[1:] if flag not in node]
        super().__init__(row, [*node, os.path.join(HERE, "wasi_run.mjs")])

    def tools(self, needs):
        wanted = self.command[:1]
        for tool in needs:
            if tool == "gdb":
                wanted.append("wasm-objdump")
            elif tool != "gdbserver":
                wanted.append(tool)
        return wanted

    def run(self, program, start):
        """Under Node every write the program makes reaches the system as
        one writev (Node's WASI hands it the program's pieces as they are),
        while Node's own threads wake each other with plain writes; so only
        writev is traced, and made to fail."""
        if start.trace:
            start = dataclasses.replace(
                start, trace=dataclasses.replace(start.trace, calls="writev")
            )
        return super().run(program, start)

    def machine_code(self, program, functions=""):
        listing, why = disassembly(program)
        if listing is None:
            return {"error": why}
        symbols = [name for name in listing if ROUTINE in name]
        chosen = [name for name in listing if re.search(functions, name)] if functions else symbols
        return {"symbols": symbols, "code": {name: listing[name]["text"] for name in chosen}}

    def probe(self, program, calls=(), limit=0):
        listing, why = disassembly(program)
        if listing is None:
            return {"error": why}
        symbols = [name for name in listing if ROUTINE in name]
        if len(symbols) != 1 or not listing[symbols[0]]["instructions"]:
            return {"error": f"{len(symbols)} functions for the routine, expected 1: {symbols}"}
        # Where each call returns to: the instruction after it.
        after = {}
        for function in listing.values():
            steps = function["instructions"]
            for (offset, text), (following, _) in zip(steps, steps[1:]):
                if text.startswith("call"):
                    after[offset] = following
        places = {
            "entry": listing[symbols[0]]["instructions"][0][0],
            "after": after,
            "args": self.row["args"],
        }
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "probe.json")
            env = dict(
                os.environ,
                PROBE_OUT=out,
                PROBE_CALLS=" ".join(f"{m},{n}" for m, n in calls),
                PROBE_LIMIT=str(limit),
                PROBE_TABLE=" ".join(f"{m},{n}" for m, n in TABLE),
                PROBE_PLACES=json.dumps(places),
            )
            command = [*self.command[:-1], os.path.join(HERE, "wasm_probe.mjs"), program]
            try:
                result = subprocess.run(
                    command,
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    env=env,
                    timeout=300,
                    check=False,
                )
                stdout, said = result.stdout, result.stderr.decode(errors="replace")
            except subprocess.TimeoutExpired:
                stdout, said = b"", "(node timed out)"
            try:
                with open(out, encoding="utf-8") as report:
                    seen = json.load(report)
            except (OSError, ValueError):
                return {"error": "the probe wrote nothing; node said:\n" + said}
        seen["symbols"] = symbols
        seen["stdout"] = stdout
        return seen


class Semihosted(Launcher):
    """A program without an operating system, on the board that the row's
    emulator, qemu-system, models: qemu has no network device, no monitor and
    no serial port, and with semihosting the program's standard streams are
    qemu's own descriptors, its exit status qemu's, its command line qemu's
    -append. So the case's start is made for qemu's process, and strace of
    qemu sees the program's writes, made by the thread that runs the core.

    qemu's main thread makes writes of its own (its event notifiers', its
    warnings), and some boards have it say something on standard error
    before the program starts (the row's emulator_says): those exact lines
    are not the program's, and are taken off what the test reads of standard
    error, or of standard output where standard error goes there."""

    def __init__(self, row, command=()):
        super().__init__(row, command)
        self.says = "".join(f"{line}\n" for line in row.get("emulator_says", ())).encode()

    def gdb(self):
        return "gdb-multiarch"

    def command_line(self, program, args):
        # The program asks for its command line by semihosting, and qemu
        # answers with the kernel's name and what -append gives.
        line = [*self.command, program]
        if args:
            line += ["-append", b" ".join(os.fsencode(arg) for arg in args)]
        return line

    def in_child(self):
        # A file-size limit must make qemu's write fail, which the program
        # then meets as a failed write, not kill qemu by SIGXFSZ, which qemu
        # leaves at its default: the program, which has no signals, never
        # sees one.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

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
        return strace_calls(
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

    def start_for_gdb(self, program, printed, directory, env):
        """qemu halted before the program's first instruction, its gdb stub
        on a socket that this process binds to the loopback address by
        number, on a port of the system's choosing, and hands over already
        listening: no two tests can race for a port, and gdb can connect at
        once."""
        del directory, env
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            stub = f"socket,id=probe,fd={listener.fileno()},server=on,wait=off,nodelay=on"
            started = subprocess.Popen(
                [*self.command, program, "-S", "-chardev", stub, "-gdb", "chardev:probe"],
                stdin=subprocess.DEVNULL,
                stdout=printed,
                stderr=subprocess.DEVNULL,
                pass_fds=(listener.fileno(),),
                preexec_fn=as_a_shell_starts_it,
            )
        return started, f"remote 127.0.0.1:{port}"


def launcher_for(row, emulator):
    """The launcher for a build of `row` whose programs run under `emulator`
    (a command line, empty for none)."""
    command = shlex.split(emulator)
    board = os.environ.get("VORNAK_BOARD")
    if board and row["system"] == "Linux":
        from remote import Board  # which builds on this module

        return Board(row, board)
    if row["system"] == "WASI":
        return Node(row, command)
    if row["system"] == "Windows":
        return Wine(row, command)
    if row["system"] == "Generic":
        return Semihosted(row, command)
    if command:
        return Emulated(row, command)
    return Launcher(row)

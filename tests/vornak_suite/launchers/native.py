"""The launcher for programs that run on this machine, as a process started
here: natively, or under a command in front of them (an emulator). Emulated,
Wine, Node and Semihosted build on it through the hooks below; gdb starts the
program for the probe here, or reaches it through a stub that
`start_for_gdb` starts."""

import contextlib
import ctypes
import functools
import os
import resource
import shutil
import signal
import subprocess
import tempfile
from typing import NamedTuple

from . import locales
from . import streams
from vornak_suite.probe import contract
from . import traces
from .base import Launcher, Outcome
from vornak_suite.core import ending, waits

# ptrace(2)'s request by which a process asks its parent to trace it.
PTRACE_TRACEME = 0
# From how many processors the probe's runs are shared among gdbs.
MANY = 8


class Scratch(NamedTuple):
    directory: str
    files: contextlib.ExitStack


def left_by_parent(number, how):
    if how == "ignored":
        signal.signal(number, signal.SIG_IGN)
    else:
        signal.pthread_sigmask(signal.SIG_BLOCK, [number])


# util-linux's, which sets a limit, soft and hard, and runs the command.
PRLIMIT = shutil.which("prlimit")
# coreutils' env, which ignores signals and runs the command (8.31 and later).
ENV = shutil.which("env")


@functools.lru_cache(maxsize=None)
def env_ignores_signals():
    """Whether this machine's env can start a command with a signal ignored."""
    if not ENV:
        return False
    ran = subprocess.run(
        [ENV, "--ignore-signal=XFSZ", "true"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    return ran.returncode == 0


def limited(limit):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@functools.lru_cache(maxsize=None)
def untraceable():
    """Why no process can be traced here (a container without ptrace, or
    Yama's ptrace_scope 3), in one line, or "": a child asks to be traced,
    as gdb's and strace's children do."""
    libc = ctypes.CDLL(None, use_errno=True)
    child = os.fork()
    if child == 0:
        asked = libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os._exit(0 if asked == 0 else min(ctypes.get_errno(), 255) or 255)
    status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    if status == 0:
        return ""
    return (
        f"no process can be traced here (ptrace: {os.strerror(status)}), and gdb and strace "
        "trace the program: run where ptrace is allowed (a container needs it given, as "
        "docker's --cap-add SYS_PTRACE does; Yama's kernel.yama.ptrace_scope must be below 3)"
    )


class Native(Launcher):
    """Runs programs here, each under `command` (nothing, or the emulator),
    and reads their machine code with gdb."""

    def __init__(self, row, site, command=()):
        super().__init__(row, site)
        self.command = list(command)
        if self.command:
            # Found once, so that a run with an empty environment still finds it.
            self.command[0] = shutil.which(self.command[0]) or self.command[0]

    # What a group may need that traces a process here with ptrace: gdb
    # runs the program itself, and strace its process or its emulator's.
    traced_by = ("gdb", "strace")

    @property
    def probes_at_once(self):
        # A program run here by gdb itself, on a host of MANY processors or
        # more: three gdbs side by side took the routine's probe from 1.19 s
        # to 0.46 s here (15 processors), for the same processor time. On an
        # emulated machine's two, one is faster (see Launcher).
        if self.command or len(os.sched_getaffinity(0)) < MANY:
            return 1
        return 3

    def tools(self, needs):
        return self.command[:1] + super().tools(needs)

    def lacks(self, needs):
        if any(need in self.traced_by for need in needs):
            refused = untraceable()
            if refused:
                return [refused]
        return super().lacks(needs)

    def dies(self, kind):
        # The command in front of the program runs each probed run.
        if kind == "emulator" and self.command:
            return os.path.basename(self.command[0]), None
        return super().dies(kind)

    def locales(self, program):
        """Where locales are made for this build, once: in its own folder,
        which no other user can write (a locale is a file the C library
        trusts)."""
        return os.path.join(self.site.build_dir or os.path.dirname(program), "locales")

    # --- hooks ------------------------------------------------------------------

    def command_line(self, program, args):
        """The command that runs the program with these arguments."""
        return [*self.command, program, *args]

    def in_child(self, start):
        """What the child does to itself for `start` before it runs the
        command: functions to call."""
        del start
        return []

    def ignored(self, start):
        """The signals the command itself must start with ignored for
        `start`, whatever the program's are: their names."""
        del start
        return []

    def limit(self, start):
        """The file-size limit the command runs under."""
        return start.limit

    def limiter(self, limit):
        """What sets the file-size limit `limit` and runs the command after
        it, or None: the suite's helper, built here for this machine, where
        the program runs here as it is; else util-linux's prlimit, which
        goes in front of an emulator as well. Inside the aarch64 machine a
        run under prlimit took 38.5 ms of processor time, against 5.2 ms
        for the program alone: prlimit's start is a dozen libraries'."""
        if not self.command and self.site.start and os.path.isfile(self.site.start):
            return [self.site.start, "-l", str(limit), "--"]
        return [PRLIMIT, f"--fsize={limit}", "--"] if PRLIMIT else None

    def environment(self, env):
        """The environment the command runs with, for the program's `env`."""
        return env

    def traced(self, log):
        """The program's writes and reads of standard input in an strace log."""
        return traces.strace_calls(log)

    def written(self, start, stdout, stderr):
        """What reached standard output and error that the program wrote."""
        del start
        return stdout, stderr

    # --- the interface ----------------------------------------------------------

    def run(self, program, start):
        ending.check()
        with tempfile.TemporaryDirectory() as directory, contextlib.ExitStack() as files:
            scratch = Scratch(directory, files)
            made = [
                streams.make(name, descriptor, scratch)
                for descriptor, name in enumerate(start.streams())
            ]
            prefix, env, log = [], os.environ if start.env is None else start.env, None
            if start.trace:
                log = os.path.join(directory, "strace.log")
                prefix = [traces.STRACE[0], *traces.options(start.trace, log)]
                env = dict(env, **contract.TRACED_ENV)
            if start.locale:
                env = dict(env, **locales.environment(start.locale, program, self.locales(program)))
            env = self.environment(env)

            limit = self.limit(start)

            steps = self.in_child(start)
            ignored = self.ignored(start)
            if ignored and env_ignores_signals():
                # As a shell's `trap '' SIGNAL` before exec, and no Python in the child.
                prefix = [ENV, *(f"--ignore-signal={name[3:]}" for name in ignored), *prefix]
            else:
                steps += [
                    functools.partial(signal.signal, getattr(signal, name), signal.SIG_IGN)
                    for name in ignored
                ]
            for name, how in start.parent:
                steps.append(functools.partial(left_by_parent, getattr(signal, name), how))
            steps += [stream.in_child for stream in made if stream.in_child]
            limiter = self.limiter(limit) if limit is not None and not steps else None
            if limiter:
                # As a shell's `ulimit -f` before exec, and no Python in the child.
                prefix = [*limiter, *prefix]
            elif limit is not None:
                steps.append(functools.partial(limited, limit))

            def in_child():
                for step in steps:
                    step()

            result = subprocess.run(
                [*prefix, *self.command_line(program, start.args)],
                stdin=made[0].handed,
                stdout=made[1].handed,
                stderr=made[2].handed,
                env=env,
                preexec_fn=in_child if steps else None,
                timeout=waits.RUN.seconds,
                check=False,
            )
            stdout, stderr = self.written(
                start, made[1].collect(result.stdout), made[2].collect(result.stderr)
            )
            writes, reads = self.traced(log) if log else ([], 0)
        return Outcome(result.returncode, stdout, stderr, writes, reads)

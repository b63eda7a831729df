"""What a launcher is: the one interface between a case and the place where
the program runs.

A case says how the program is to start (a Start: arguments, the kind of each
standard stream, a file-size limit, signals the parent leaves ignored or
blocked, the environment and locale, and whether to trace its system calls); a launcher
makes that real where the program runs and hands back an Outcome. The same
launcher runs the probe there and reads the program's machine code, and says
which tools it needs here and what the place lacks. No group asks which
launcher it has: launchers.py picks one from the target's row.
"""

import abc
import signal
from dataclasses import dataclass
from typing import NamedTuple, Optional

import streams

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
    locale: Optional[str] = None  # made for the run, LC_ALL naming it, LOCPATH finding it
    trace: Optional[Trace] = None

    def __post_init__(self):
        for descriptor, name in enumerate(self.streams()):
            streams.kind(name, descriptor)
        for name, how in self.parent:
            if not isinstance(getattr(signal, name, None), signal.Signals):
                raise ValueError(f"no signal {name!r}")
            if how not in DISPOSITIONS:
                raise ValueError(f"{name}: {how!r} is none of {DISPOSITIONS}")

    def streams(self):
        """The kinds of standard input, output and error, by descriptor."""
        return (self.stdin, self.stdout, self.stderr)

    def features(self):
        """What this start asks of the place where the program runs, in the
        words a target row uses to say what cannot be made there."""
        made = [
            f"{streams.NAMES[descriptor]}: {name}" for descriptor, name in enumerate(self.streams())
        ]
        if self.parent:
            made.append("signal dispositions")
        # Its own word before the environment's, so that a row says why a
        # locale, and not just any environment, cannot be made.
        if self.locale:
            made.append("locale")
        if self.env is not None or self.locale:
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


class Launcher(abc.ABC):
    """Where a target's programs run. `way` names the column of a stream
    kind's row (streams.py) that says how this launcher makes it."""

    way = "here"
    # Whether cases may run programs here side by side, from processes of
    # their own.
    side_by_side = True
    # Where each probed run's program waits for gdb in a process of its own
    # that start_for_gdb starts afresh: how many of the next runs' are
    # started while gdb works on this one.
    starts_ahead = 0

    def __init__(self, row):
        self.row = row

    @abc.abstractmethod
    def run(self, program, start):
        """Runs the program once as `start` says; returns its Outcome."""

    @abc.abstractmethod
    def probe(self, program, runs):
        """Runs the program under the probe once for each of `runs`, paying
        for the probe's start once; returns the probe's report
        (probe_contract.py), each run with what the program printed.

        Each run is {"calls": [[m, n], ...], "limit": N}: the calls replace
        the operands of the driver's first calls, and the run is cut short
        after N entries into the routine."""

    @abc.abstractmethod
    def machine_code(self, program, functions=""):
        """The probe's report of the disassembly of every function whose name
        matches the regular expression `functions`, or else of the routine."""

    @abc.abstractmethod
    def tools(self, needs):
        """The programs this machine needs for a group that needs `needs`
        (among "gdb", "gdbserver", "strace" and plain program names)."""

    def lacks(self, needs):
        """What the place where programs run lacks for a group that needs
        `needs`, in words: nothing, where that place is this machine."""
        del needs
        return []

    def cannot_start(self, start):
        """Why this launcher cannot make `start` as it is written, or None: a
        stream kind it has no way to make is never stood in for by another."""
        for descriptor, name in enumerate(start.streams()):
            why = streams.unmade(name, descriptor, self.way)
            if why:
                return why
        return None

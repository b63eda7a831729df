"""The one interface between a case and the place where the program runs.

A case says how the program is to start (a Start: arguments, the kind of each
standard stream, a file-size limit, signals the parent leaves ignored or
blocked, the environment and locale, and whether to trace its system calls);
a launcher makes that real where the program runs and hands back an Outcome.
"""

import abc
import copy
import os
import signal
import threading
from typing import NamedTuple, Optional

from vornak_suite.probe import gdb_driver
from vornak_suite.probe.reach import Reach, Told
from . import streams
from .facts import WAYS

DISPOSITIONS = ("ignored", "blocked")


class Trace(NamedTuple):
    """Which system calls to record, and the number of the write (counting
    write and writev together) that is made to fail with ENOSPC, if any."""

    calls: str = "write,writev"
    fail_write: Optional[int] = None


class Starting(NamedTuple):
    """How one run of the program starts: its fields, which Start checks."""

    args: tuple = ()
    stdin: str = "null"
    stdout: str = "pipe"
    stderr: str = "pipe"
    limit: Optional[int] = None  # RLIMIT_FSIZE, in bytes
    parent: tuple = ()  # (signal name, "ignored" or "blocked"): as a parent left them
    env: Optional[dict] = None  # None: this process's own
    locale: Optional[str] = None  # made for the run, LC_ALL naming it, LOCPATH finding it
    trace: Optional[Trace] = None


class Start(Starting):
    """How one run of the program starts. Every stream kind and signal name is
    checked when the case is written down, so a mistaken row fails at once."""

    __slots__ = ()

    def __new__(cls, *args, **kwargs):
        start = super().__new__(cls, *args, **kwargs)
        for descriptor, name in enumerate(start.streams()):
            streams.kind(name, descriptor)
        for name, how in start.parent:
            if not isinstance(getattr(signal, name, None), signal.Signals):
                raise ValueError(f"no signal {name!r}")
            if how not in DISPOSITIONS:
                raise ValueError(f"{name}: {how!r} is none of {DISPOSITIONS}")
        return start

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


def shared_out(runs, count):
    """`runs` in at most `count` stretches, in their order, each with about
    as many entries into the routine allowed as the others."""
    shares, left = [], list(runs)
    for ways in range(min(count, len(left)), 0, -1):
        weight = sum(run["limit"] for run in left) / ways
        share = [left.pop(0)]
        # Each stretch still to come keeps a run.
        while len(left) >= ways and sum(run["limit"] for run in share) < weight:
            share.append(left.pop(0))
        shares.append(share)
    return shares


class Fault(RuntimeError):
    """What the suite drives failed it under a case (a board whose
    connection dropped, say): that case fails with these words, and the
    group goes on to the next."""


class Outcome(NamedTuple):
    status: int  # the exit status, or minus the signal that killed it
    stdout: Optional[bytes]  # what reached standard output, where the test reads it
    stderr: Optional[bytes]
    writes: list  # traced writes: (descriptor, bytes handed over, strace's line)
    reads: int  # traced reads of standard input


class Launcher(Reach):
    """What runs a target's programs: once as a case says (`run`), or for
    gdb's probe (`start_for_gdb`, then `finish_gdb`). What is true of its way
    of running, as data, is `facts` (facts.py). `way` names the column of a
    stream kind's row (streams.py) that says how this launcher makes it.
    Nothing outside the launcher modules asks which launcher a row has."""

    facts = WAYS["native"]
    way = "here"
    # Whether cases may run programs here side by side, from processes of
    # their own.
    side_by_side = True
    # How many gdbs share a probe's runs out, each a stretch of them. One
    # unless a launcher says more (Native, on a host of many processors;
    # Board): with two side by side, the README's test inside an emulated
    # machine of two cores took 63 CPU seconds against 50, and was slower,
    # not faster (32 s against 30).
    probes_at_once = 1
    # Set, for a gdb beside others, once one of them has failed.
    halted = None

    def __init__(self, row, site):
        self.row = row
        # What configure knows of the build (core/site.py).
        self.site = site

    # --- running the program --------------------------------------------------

    @abc.abstractmethod
    def run(self, program, start):
        """Runs the program once as `start` says; returns its Outcome."""

    def tools(self, needs):
        """The programs this machine needs for a group that needs `needs`
        (among "gdb", "gdbserver", "strace" and plain program names)."""
        return [self.gdb() if tool == "gdb" else tool for tool in needs if tool != "gdbserver"]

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

    def text(self, data):
        """`data` with line ends as the target's C runtime writes them to a
        file or a pipe."""
        return data

    # --- the probe, through gdb unless a launcher has its own -----------------

    def probe(self, program, runs):
        """Runs the program under the probe once for each of `runs`
        (probe/contract.py's PROBE_RUNS), paying for the probe's start
        once, or once for each of `probes_at_once` gdbs side by side that
        share the runs out; returns its report, each run with what the
        program printed, or the report of the first gdb to fail."""
        shares = shared_out(runs, self.probes_at_once)
        told = self.told()
        if len(shares) < 2:
            return gdb_driver.probe(self, program, runs, told)
        # Here, not at each start of the suite, which every group pays.
        from concurrent.futures import ThreadPoolExecutor, as_completed

        halted = threading.Event()
        with ThreadPoolExecutor(len(shares)) as pool:
            futures = [
                pool.submit(gdb_driver.probe, self.apart(halted), program, share, told)
                for share in shares
            ]
            failed = None
            for future in as_completed(futures):
                if "error" in future.result() and failed is None:
                    # The first to fail says why; the others stop at once.
                    failed = future.result()
                    halted.set()
        if failed:
            return failed
        reports = [future.result() for future in futures]
        return dict(reports[0], runs=[run for report in reports for run in report["runs"]])

    def told(self):
        """What the probe is told of the target's ABI: the places the row
        gives, or else the debug twin's file, which says them."""
        places = None
        if self.row.abi is not None:
            places = self.row.abi.places()
        symbols = "" if places else (self.site.debug_twin or "")
        return Told(places, symbols, "stub" if self.row.stub_steps else "gdb")

    def apart(self, halted):
        """This launcher, for a gdb of its own beside others, which stops
        once `halted` is set: what it keeps for one probe's runs its own."""
        other = copy.copy(self)
        other.fresh()
        other.halted = halted
        return other

    def fresh(self):
        """Forgets what `start_for_gdb` keeps for one probe's runs."""

    def machine_code(self, program, functions="", also="", pairs=()):
        """The probe's report of the disassembly of every function whose name
        matches the regular expression `functions`, or else of the routine;
        of the routine in the program `also`, if any, as "also"; and, where
        this launcher's probe reads them in the same go, code_bytes' report
        of each of `pairs` (twin, program), as "pairs"."""
        return gdb_driver.machine_code(self.gdb(), program, functions, also, pairs=pairs)

    def code_bytes(self, twin, program):
        """The probe's report of each function the debug information of
        `twin` gives the source of main, by its place ("START END"), name and
        bytes, in `twin` ("bytes") and at the same places in `program`
        ("also")."""
        return gdb_driver.machine_code(self.gdb(), twin, also=program, mode="bytes")

    def gdb(self):
        """The gdb that reads this target's machine code: this machine's
        own, for a program that runs here."""
        return "gdb"

    def dies(self, kind):
        """The name of the process of `kind` the suite starts to watch a
        program here, for a case that kills it ("gdb"; "emulator", what runs
        each probed run; "ssh" to a board; "relay", what carries gdb's
        protocol; "server", what a fixture keeps for all the groups: Wine's
        server, a board's relay; "fixture", what a fixture starts as it
        sets up: Wine's server, a board's emulator); or None, and why no such process runs
        here."""
        if kind == "gdb":
            return os.path.basename(self.gdb()), None
        if kind == "ssh":
            return None, "the program runs on this machine: no ssh reaches it"
        if kind == "relay":
            return None, "gdb reaches the program with no relay of the suite's between them"
        if kind == "server":
            return None, "no server or machine of the suite's runs beside the program here"
        if kind == "fixture":
            return None, "no fixture sets a place up for the groups here"
        return None, "the program runs under gdb itself here, with no emulator of its own"

    def lifelong(self):
        """The processes this launcher keeps for the whole of this process's
        life (a connection to a board), which end with it: their numbers."""
        return set()

    def shared(self):
        """The processes of the place where the programs run that are that
        place's own, not any run's, though a run may have started them
        (Wine's services of the prefix, which its server starts with a
        program when none is running and ends after the last): their
        numbers. Whoever keeps that place ends them."""
        return set()

    def kin(self):
        """The processes this launcher's programs run beside that are not
        this process's descendants (a prefix's server, a board's emulator):
        the suite's all the same. Their numbers."""
        return set()

    def cannot_wrap(self):
        """Why a command cannot be put in front of the program here (as a
        case that leaves a process behind does), or None."""
        return None

    def gone(self, during=""):
        # A gdb beside others stops as one of them fails.
        if self.halted is not None and self.halted.is_set():
            return "stopped, as another of the probe's gdbs failed"
        return super().gone(during)

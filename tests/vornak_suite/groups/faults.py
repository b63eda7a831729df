"""What is checked of the harness's own faults: when a process the suite
starts to watch the program (gdb, or the emulator that runs each probed
run) is killed under it, the group fails at once, naming the process and
the signal, and nothing the suite started is left running; and when a
group is told to end (SIGTERM, SIGINT), or a run leaves a process behind
whose parent is gone, nothing of the group's outlives it, its temporary
folders included."""

import atexit
import json
import os
import re
import select
import signal
import sys
import tempfile
import traceback
import threading
import time
from typing import NamedTuple

from .expected import CALLS, Call, levels
from .routine import entry_limit
from vornak_suite.run.group import LOCAL, WINDOWS, Group
from vornak_suite.core.commands import Mistake
from vornak_suite.core import processes, waits
from vornak_suite.run import cli, endings

# Runs long enough that the probe is still at work when its process is
# killed: each a call 150 deep, which the smallest board's stack holds.
DEEP = Call(2, 150, 300, levels(2, 150))
RUNS = [{"calls": [[DEEP.m, DEEP.n]], "limit": entry_limit([DEEP, *CALLS[1:]])}] * 20
# How long a process must have been seen before it is killed: long enough
# to be in use (gdb under way, an emulator listening for gdb or serving
# it), which runs this long give every one of them.
AFTER = 0.2
# How soon the probe must name the death: a few of its looks.
AT_ONCE = 5.0


class Kill(NamedTuple):
    """A case: the kind of process killed (launcher.dies names it), under
    the probe or, for a "fixture", as the fixture that starts it sets up."""

    name: str
    kind: str

    def cannot_apply(self, launcher):
        """Why no process of this kind runs where the program runs, or None."""
        return launcher.dies(self.kind)[1]


def children(every=False):
    """This process's children that are alive, or with `every` all its
    descendants: {pid: command line}."""
    found, parents = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                command = line.read().split(b"\0")
        except OSError:
            continue
        if fields[0] != "Z":
            parents[int(entry)] = int(fields[1])
            found[int(entry)] = [word.decode(errors="replace") for word in command if word]

    def ours(pid):
        while pid in parents and parents[pid] != os.getpid():
            if not every:
                return False
            pid = parents[pid]
        return pid in parents

    return {pid: command for pid, command in found.items() if ours(pid)}


def is_gdb(command):
    return any(word.endswith("gdb_probe.py") for word in command)


# What the suite runs for a moment on the probe's way, which is no process
# of a run's: binutils' readelf, reading whether the program runs where its
# file says. Under load it has been seen alive for longer than AFTER, and
# killed in the emulator's place.
HELPERS = ("readelf",)


def of_kind(kind, command, name):
    """Whether the command line is of a process of `kind`, known as `name`:
    gdb; ssh, which gdb starts to reach a board; the relay gdb starts to
    carry its protocol; or any other the probe starts (the emulator or
    server of a run), not one of the suite's helpers."""
    if command and os.path.basename(command[0]) in HELPERS:
        return False
    if kind == "relay":
        return bool(command) and os.path.basename(command[0]) == name
    if kind == "ssh":
        # The ssh that carries gdb's remote protocol, not one that copies a
        # program to the board.
        return (
            bool(command)
            and os.path.basename(command[0]) == "ssh"
            and any("gdbserver" in word for word in command)
        )
    return is_gdb(command) == (kind == "gdb")


def seen(launcher, kind, name):
    """The processes of `kind`, known as `name`, living now: of this
    process's, or, for what a fixture keeps ("server"), of its launcher's
    kin and of this process's descendants, by their command's name; or for
    what a fixture starts, set up aside by the case ("fixture"), of this
    process's descendants alone."""
    if kind in ("server", "fixture"):
        kin = set() if kind == "fixture" else launcher.kin()
        return {
            pid
            for pid in kin | processes.descendants()
            if processes.name(pid).startswith(name[:15])
        }
    every = kind in ("ssh", "relay")
    found = {pid for pid, command in children(every).items() if of_kind(kind, command, name)}
    # Not what the launcher keeps for this process's whole life (the
    # connection every command to a board shares), which no probe uses.
    return found - kept_and_theirs(launcher)


def kill_when_seen(launcher, case, killed, stop):
    """Kills, with SIGKILL, every process of the case's kind seen for AFTER
    seconds: the run's emulator in use and the next one's, started ahead,
    alike; records when in `killed`."""
    first_seen = {}
    name = launcher.dies(case.kind)[0]
    # What a fixture keeps is under the probe once the probe reaches the
    # program through it, by its relay: killed before, it is a server the
    # probe finds gone, and starts one of its own in its place.
    through = launcher.dies("relay")[0] if case.kind == "server" else None
    while not stop.is_set():
        now = time.monotonic()
        relays = seen(launcher, "relay", through) if through else set()
        if through and not relays:
            time.sleep(0.02)
            continue
        # Not the probe's own relay, which may be known by the same name.
        living = seen(launcher, case.kind, name) - relays
        for pid in living:
            first_seen.setdefault(pid, now)
        victims = [pid for pid in living if now - first_seen[pid] >= AFTER]
        hit = False
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue  # it ended between the look and the kill
            hit = took(pid) or hit
        if hit:
            killed.append(time.monotonic())
            return
        # Under load a run's emulator has been seen to end of itself, its
        # run over, just as it was killed: the probe rightly named nothing.
        # The next run's is watched for in its place.
        for pid in victims:
            first_seen.pop(pid, None)
        time.sleep(0.02)


def took(pid):
    """Whether SIGKILL, just sent, ended the process `pid`: not where it
    had ended already, a zombie whose status says it exited. Once reaped,
    it is taken to have died of the signal, as its reaper then says."""
    deadline = time.monotonic() + waits.EMULATOR_ENDS.seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            return True
        # The state, and (since Linux 3.5) the status waitpid would give.
        if fields[0] == "Z":
            return len(fields) < 50 or int(fields[49]) & 0x7F == signal.SIGKILL
        time.sleep(0.005)
    return True


def check_kill(context, case):
    """The probe (or a fixture, set up aside), its process of
    `case.kind` killed under it, fails at once, naming the process and the
    signal, and leaves nothing running."""
    name, _ = context.launcher.dies(case.kind)
    killed, stop = [], threading.Event()
    killer = threading.Thread(target=kill_when_seen, args=(context.launcher, case, killed, stop))
    killer.start()
    try:
        if case.kind == "fixture":
            said = set_up_aside(context)
        else:
            said = context.launcher.probe(context.program, RUNS)
    finally:
        stop.set()
        killer.join()
    ended = time.monotonic()
    if not killed:
        return [f"no {name} was seen to kill: it said {str(said)[:300]}"]
    problems = []
    said = said.get("error", "") if isinstance(said, dict) else said
    if not re.search(rf"{re.escape(name)}[\w.-]* died, killed by SIGKILL \(9\)", said):
        problems.append(f"{name}'s death was not named: {said[:300]}")
    if case.kind == "gdb" and "the program did not finish under it" not in said:
        problems.append(f"the probe did not say the program did not finish: {said}")
    if ended - killed[0] > AT_ONCE:
        problems.append(f"the probe named it {ended - killed[0]:.1f} s after the kill")
    deadline = time.monotonic() + waits.PROCESS_READY.seconds
    while theirs(context) and time.monotonic() < deadline:
        time.sleep(0.05)
    left_running = theirs(context)
    if left_running:
        commands = children(every=True)
        problems.append(
            f"left running: {sorted(' '.join(commands.get(pid, [])[:3]) for pid in left_running)}"
        )
    return problems


class Ending(NamedTuple):
    """A case: a group run by hand, told to end by `signal` once it is
    under way (its probe, or a run held up by `before`, a command in front of
    the program), or whose run leaves a process behind (`before` does)."""

    name: str
    signal: str = ""
    before: str = ""

    def cannot_apply(self, launcher):
        return launcher.cannot_wrap() if self.before else None


# One plain run of the program, by the group and case of its system.
PLAIN_RUN = (
    ("runs:complete", "--case", "no arguments"),
    ("runs:windows", "--case", "complete run"),
)


def left():
    """The length a process a run leaves behind, or is held up by, sleeps
    for: minutes, known by this number as the case's own among those of
    others run beside it, each case checked in a process of its own."""
    return f"271.{os.getpid()}"


class Forked:
    """A group run as its command runs it, in a fork of this process, not a
    Python started afresh, whose start costs seconds on an emulated
    processor: its temporary folders in `scratch`, its output read back."""

    def __init__(self, words, env, scratch):
        sys.stdout.flush()
        sys.stderr.flush()
        reader, writer = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 70
            # What this process would do as it ends is not the fork's to do;
            # what the fork's run arranges is, as if it ended on its own.
            atexit._clear()
            try:
                os.close(reader)
                os.dup2(writer, 1)
                os.dup2(writer, 2)
                tempfile.tempdir = scratch
                status = cli.main(words, env) or 0
            except Mistake as mistake:
                print(mistake, file=sys.stderr)
                status = mistake.status
            except BaseException:  # the fork ends here, whatever it raised
                traceback.print_exc()
            finally:
                atexit._run_exitfuncs()
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)
        os.close(writer)
        self.output = os.fdopen(reader, "rb")
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def send_signal(self, number):
        os.kill(self.pid, number)

    def communicate(self, seconds):
        """What it said, once it has ended: killed, if it outlasts `seconds`."""
        said, deadline = b"", time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.output], [], [], deadline - time.monotonic())
            chunk = os.read(self.output.fileno(), 65536) if ready else b""
            if not chunk:
                break
            said += chunk
        self.output.close()
        if self.poll() is None:
            if time.monotonic() >= deadline:
                os.kill(self.pid, signal.SIGKILL)
            self.returncode = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return said.decode(errors="replace")


def check_ending(context, case):
    """The group ends at once, with 128 and the signal's number, or as it
    would, and leaves no process and no temporary folder behind."""
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, TMPDIR=scratch)
        if case.before:
            wrapped = [
                "sh",
                "-c",
                case.before.format(left=left()) + '\nexec "$@"',
                "sh",
                *(context.site.emulator or ()),
            ]
            env["VORNAK_EMULATOR"] = json.dumps(wrapped)
            words = [*PLAIN_RUN[context.row.system == "Windows"], context.program]
        else:
            words = ["routine:routine", context.program]
        # The same facts of the build as this group's, wherever they were.
        if context.site.path:
            words += ["--site", context.site.path]
        group = Forked(words, env, scratch)
        problems, sent = [], None
        if case.signal:
            deadline = time.monotonic() + waits.PROCESS_READY.seconds
            while not processes.descendants(of=group.pid):
                if time.monotonic() > deadline or group.poll() is not None:
                    problems.append("the group started nothing to end")
                    break
                time.sleep(0.02)
            # Under way, but no longer than it takes to be: the case is the
            # ending, not the run.
            time.sleep(AFTER / 4)
            if group.poll() is None:
                sent = time.monotonic()
                group.send_signal(getattr(signal, case.signal))
        said = group.communicate(waits.RUN.seconds)
        if sent is not None and time.monotonic() - sent > AT_ONCE:
            problems.append(f"it ended {time.monotonic() - sent:.1f} s after {case.signal}")
        wanted = 128 + getattr(signal, case.signal) if case.signal else 0
        if group.returncode != wanted:
            problems.append(f"status {group.returncode}, not {wanted}: {said[-400:]}")
        # Orphans of the group's come to this process, the reaper of all it
        # starts, where they are seen and ended.
        left_running = sorted(
            " ".join(children(every=True).get(pid, [])[:3]) for pid in theirs(context)
        )
        left_running += [f"pid {pid}" for pid in sleeping(left())]
        if left_running:
            problems.append(f"left running: {left_running}")
        folders = os.listdir(scratch)
        if folders:
            problems.append(f"left in its temporary folder: {folders}")
    endings.end_all()
    return problems


def kept_and_theirs(launcher):
    """What the launcher keeps for the whole of this process's life, and
    what that started."""
    kept, parents = launcher.lifelong(), processes.parents()

    def kept_here(pid):
        while pid in parents:
            if pid in kept:
                return True
            pid = parents[pid]
        return False

    return {pid for pid in parents if kept_here(pid)}


def theirs(context):
    """The processes this one is the ancestor of, but those its launcher
    keeps for the whole of its life and what they started, and the place's
    own that a run started for it (Wine's services, which under load have
    outlived a killed run's program by the whole wait, as they serve the
    prefix)."""
    launcher = context.launcher
    return processes.descendants() - kept_and_theirs(launcher) - launcher.shared()


def sleeping(length):
    """The processes anywhere that sleep for `length` seconds."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                if line.read().split(b"\0")[:2] == [b"sleep", length.encode()]:
                    found.append(int(entry))
        except OSError:
            continue
    return found


def set_up_aside(context):
    """What a fixture sets up, set up aside from the groups' own (a prefix
    of its own, a copy of the board's folder): what it said as it failed."""
    # Here, not at each start of the group: a board's images, or Wine's
    # launcher, for the one case that sets either up.
    from vornak_suite.images import boot
    from vornak_suite.images.making import made_here
    from vornak_suite.launchers import wine

    with tempfile.TemporaryDirectory(dir=context.site.build_dir) as aside:
        env = dict(os.environ, WINEPREFIX=os.path.join(aside, "prefix"))
        env.update(WINEDEBUG="-all", TMPDIR=os.path.join(aside, "tmp"))
        try:
            if context.launcher.way == "board":
                folder = context.launcher.booted_here()
                for name in ("kernel", "initial", "made.json", "key", "key.pub"):
                    os.link(os.path.join(folder, name), os.path.join(aside, name))
                boot.up(made_here(folder), aside, boots=1)
                # Up, as the kill missed it: nothing of it outlives the case.
                boot.down(aside)
            else:
                wine.set_up(os.path.join(aside, "keeper"), context.launcher.command, env)
        except Mistake as mistake:
            return str(mistake)
        finally:
            if context.launcher.way != "board":
                wine.stop(env)
    return "it was set up"


def check_fault(context, case):
    if isinstance(case, Ending):
        return check_ending(context, case)
    return check_kill(context, case)


# A process a run leaves behind on purpose, holding none of its streams
# (`left` is the case's).
ORPHAN = "sleep {left} </dev/null >/dev/null 2>&1 &"
# A run held up before its program starts, long past any case's signal.
HELD = "sleep {left}"

ENDINGS = [
    Ending(
        "a group sent SIGTERM as its probe runs ends at once, its probe's folder with it", "SIGTERM"
    ),
    Ending(
        "a group sent SIGINT as a run waits ends at once, the run's folder with it", "SIGINT", HELD
    ),
    Ending("a process a run leaves behind, its parent gone, ends with the group", before=ORPHAN),
]

KILLS = [
    Kill("gdb killed under the probe is named, with its signal, at once", "gdb"),
    Kill(
        "the emulator of a run killed under the probe is named, with its signal, at once",
        "emulator",
    ),
    Kill("ssh to the board killed under the probe is named, with its signal, at once", "ssh"),
    Kill(
        "the relay that carries gdb's protocol killed under the probe is named, with its signal, "
        "at once",
        "relay",
    ),
    Kill(
        "what a fixture keeps for the groups (Wine's server, the board's relay) killed under "
        "the probe is named, with its signal, at once",
        "server",
    ),
    Kill(
        "what a fixture starts for the groups (Wine's server, the board's emulator) killed as "
        "it sets up is named, with its signal, at once",
        "fixture",
    ),
]

GROUPS = [
    Group(
        "faults",
        check_fault,
        KILLS + ENDINGS,
        systems=LOCAL + WINDOWS,
        needs=("gdb", "gdbserver"),
        alone=True,
        # Inside the aarch64 machine, yielding, a group sent SIGINT ended
        # 5.5 s after it, beside the routine's group.
        timed=True,
        # Side by side where nothing is shared: each case is mostly a wait
        # (a start of gdb, a group started to be told to end). Early, beside
        # the routine's: it takes as long, one case after another.
        apart=True,
        cost=3,
        doc="A process the suite starts to watch the program, killed under it, is named "
        "at once with its signal; a group told to end, or a run that leaves a process behind, "
        "leaves nothing running.",
    )
]

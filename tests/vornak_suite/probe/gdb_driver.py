"""The suite's side of gdb_probe.py: runs gdb with the probe for a Reach (reach.py)
whose target gdb reaches, natively or through a stub, and reads back the
probe's report (contract.py)."""

import json
import os
import re
import select
import signal
import subprocess
import tempfile
import time

from . import contract
from vornak_suite import importable
from vornak_suite.core import ending, waits
from vornak_suite.core.processes import end_tracees

HERE = os.path.dirname(os.path.abspath(__file__))


# gdb gives a stub two seconds to answer before it sends its next packet,
# and an answer that comes later is then taken for the next one's: a stub
# under an emulator on a loaded machine has been seen to take longer.
PATIENCE = "set remotetimeout %d" % waits.STUB_ANSWER.seconds

# A run of the probe stops hundreds of times, and through a stub each
# packet is a round trip to an emulator or a board: breakpoints stay in
# place between stops instead of being taken out and put back at each, and
# code is read from the file, not from the target, at every stop.
FEWER_PACKETS = ("set breakpoint always-inserted on", "set trust-readonly-sections on")

# gdb describes each stop where it is not silent, a `finish`'s among them,
# on its own output, which no one reads: it need not read the source line
# or the frame's arguments to do so, at each of hundreds of stops.
TERSE = ("set print frame-info short-location", "set print frame-arguments none")

# Through gdbserver, a few more: gdb reads none of the target's libraries,
# does not read the program back to compare it, and, no signal passing
# unseen, hands gdbserver no list of them around each breakpoint it steps
# over.
THROUGH_GDBSERVER = (
    "set auto-solib-add off",
    "set exec-file-mismatch off",
    "handle all stop print",
)


# A program whose file says where all of it lies needs nothing of the
# target's auxiliary vector: without it gdb no longer reads the program's
# headers back from the target, several times over at each run's start,
# nor looks for the vDSO there; through a stub each read is a round trip.
IN_PLACE = ("set remote read-aux-vector-packet off",)


def in_place(program):
    """Whether `program` is an ELF executable that runs where its file says
    (not position-independent) and names no interpreter to load libraries,
    as binutils' readelf reads its headers; False where it cannot."""
    try:
        headers = subprocess.run(
            ["readelf", "-hlW", program], capture_output=True, text=True, check=False
        )
    except OSError:
        return False
    return (
        headers.returncode == 0
        and re.search(r"^\s*Type:\s+EXEC\b", headers.stdout, re.M) is not None
        and re.search(r"^\s*INTERP\s", headers.stdout, re.M) is None
    )


# The probe imports the package it is part of, which gdb's Python finds on
# PYTHONPATH: the program gdb starts is run without it.
IMPORTS = ("unset environment PYTHONPATH",)


def gdb_command(gdb, program, settings=()):
    command = [gdb, "-q", "-nx", "-batch", "-iex", PATIENCE, "-iex", IMPORTS[0]]
    for setting in (*FEWER_PACKETS, *TERSE, *(IN_PLACE if in_place(program) else ()), *settings):
        command += ["-iex", setting]
    return [*command, "-x", os.path.join(HERE, "gdb_probe.py"), program]


def probe_env(inputs):
    """gdb's environment: the probe's inputs, and this package on gdb's
    Python path, which the program itself never sees (IMPORTS). Not the
    build's folder of compiled Python, where the suite keeps it: gdb's
    Python would compile its own standard library and gdb's modules into it
    at each gdb's start until one had written them, a tenth of a second
    each here, where Debian's compiled files serve it as they are."""
    env = dict(os.environ, **contract.TRACED_ENV, **contract.inputs(inputs), **importable())
    if env.pop("PYTHONPYCACHEPREFIX", None):
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def machine_code(gdb, program, functions="", also="", mode="code", pairs=()):
    """The probe's checked report of the machine code of each function whose
    name matches `functions`, or of the routine, read from the file, and of
    the routine in `also`, if any, and then, by the same gdb, the bytes mode
    report of each of `pairs`; or in bytes mode: where the functions are
    that the program's debug information gives the source of main, and
    their bytes, in the program and at the same places in `also`."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        inputs = {"PROBE_MODE": mode, "PROBE_ALSO": also, "PROBE_OUT": out}
        if mode == "code":
            inputs["PROBE_FUNCTIONS"] = functions
            inputs["PROBE_PAIRS"] = [list(pair) for pair in pairs]
        try:
            said = subprocess.run(
                gdb_command(gdb, program),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                env=probe_env(inputs),
                timeout=waits.GDB.seconds,
                check=False,
            ).stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            said = f"({gdb} timed out)"
        return contract.read_report(out, mode, f"gdb said:\n{said}")


def probe(reach, program, runs, told):
    """Runs the program under gdb with the probe, once for each of `runs`,
    in one gdb, told `told` (reach.py) of the target's ABI: for each run the
    probe asks, `reach.start_for_gdb` starts the program and says how gdb
    reaches it. Returns the report, each run with what the program printed
    as "stdout" (read from the file it was given, once `reach.bring_back`
    has put it there, or as `reach.printed` reads it)."""
    # Here, not at each start of a group: most never probe.
    import socket

    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "probe.json")
        said = os.path.join(directory, "gdb.log")
        ours, theirs = socket.socketpair()
        inputs = {
            "PROBE_MODE": "run",
            "PROBE_OUT": out,
            "PROBE_RUNS": runs,
            "PROBE_PLACES": told.places,
            "PROBE_SYMBOLS": told.symbols,
            "PROBE_STEP": told.step,
            "PROBE_CHANNEL": theirs.fileno(),
        }
        handed = reach.gdb_ends(len(runs))
        with ours, open(said, "wb") as log:
            with theirs:
                try:
                    gdb = subprocess.Popen(
                        gdb_command(reach.gdb(), program, reach.gdb_settings),
                        stdin=subprocess.DEVNULL,
                        stdout=log,
                        stderr=subprocess.STDOUT,
                        env=probe_env(inputs),
                        pass_fds=(theirs.fileno(), *(end.fileno() for end in handed)),
                        # gdb and all it starts (the program, a shell, ssh)
                        # in a group of their own, ended together: a
                        # program gdb leaves when it dies goes with it.
                        start_new_session=True,
                    )
                finally:
                    for end in handed:
                        end.close()
            try:
                printed, dead = serve(reach, program, directory, ours, len(runs), gdb, said)
            finally:
                try:
                    os.killpg(gdb.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                gdb.wait()
                end_tracees()
        with open(said, "rb") as log:
            gdb_said = log.read().decode(errors="replace")
        if dead:
            seen = {"error": dead}
        else:
            seen = contract.read_report(out, "run", f"gdb said:\n{gdb_said}")
    for index, run in enumerate(seen.get("runs", [])):
        run["stdout"] = printed.get(index, b"")
    return seen


def last_words(path, lines=5):
    """The end of what a process wrote to the file `path`, on one line."""
    try:
        with open(path, "rb") as said:
            text = said.read()[-4000:].decode(errors="replace")
    except (OSError, TypeError):
        return ""
    return " / ".join(line.strip() for line in text.splitlines()[-lines:] if line.strip())


class Died(str):
    """Why a start a run asked for failed, where that is a death: a process
    killed as it started. The probe ends with it, as with any death."""


def killed(name, status, words, during=""):
    """How the process `name` died, in words, where its `status` says a
    signal killed it, with its last `words`; else None. A program's own
    exit, under its emulator, ends that emulator with the program's status:
    only a signal is a death."""
    if status is None or status >= 0:
        return None
    try:
        signal_name = signal.Signals(-status).name
    except ValueError:
        signal_name = "an unknown signal"
    return f"{name} died, killed by {signal_name} ({-status}){during}" + (
        f"; its last words: {words}" if words else "; it said nothing"
    )


def death(process, said=None, during="", name=None):
    """How `process`, one the suite started (known as `name`, or else by
    its command), died under it, killed by a signal no one here sent, with
    its last words on its standard error where they are in the file
    `said`; or None."""
    if name is None:
        name = os.path.basename(str(process.args[0] if isinstance(process.args, list) else ""))
    return killed(name, process.poll(), last_words(said), during)


# How often the suite looks at the processes it started while gdb works: a
# death is named within this many seconds.
LOOK_AGAIN = waits.LOOK_AT_PROCESSES.seconds


def serve(reach, program, directory, channel, count, gdb, gdb_said):
    """Answers the probe until it hangs up: starts each run as it asks and
    ends it when it is done; returns each run's standard output, and how a
    process the suite started died under it, or None. The next runs'
    emulators (the reach's `starts_ahead`) start as soon as this run is
    handed over, overlapping gdb's work: each run still has a fresh one, and
    none runs before gdb is there. While gdb works, gdb, each run's process
    and what the reach keeps for all runs are looked at every LOOK_AGAIN
    seconds: one killed under it ends the probe at once."""
    printed, processes = {}, {}  # each run's process and answer, once started
    deaths = []  # of processes killed as they started
    wait = waits.GDB.seconds

    def start(index):
        if index not in processes:
            path = os.path.join(directory, f"stdout-{index}")
            with open(path, "wb") as stdout:
                process, answer = reach.start_for_gdb(program, stdout, directory)
            if process is None:
                if isinstance(answer, Died):
                    deaths.append(str(answer))
                answer = {"how": "error", "why": answer}
            elif answer["how"] == "native":
                answer = dict(answer, stdout=path)
            processes[index] = process, answer
        return processes[index][1]

    def end(process):
        if process not in (None, True):
            process.kill()
            process.wait()

    def died():
        if deaths:
            return deaths[0]
        run = f" during run {min(processes)}" if processes else ""
        unfinished = f"{run}, and the program did not finish under it"
        found = [
            death(process, getattr(process, "said", None), run)
            for process, _ in processes.values()
            if process not in (None, True)
        ]
        found += [death(process, said, run, name) for process, said, name in reach.kept()]
        found = [what for what in [*found, reach.gone(unfinished)] if what]
        if found and gdb.poll() is None:
            # What gdb held dies with gdb (qemu of SIGTRAP), and gdb with
            # what it held (unstable's of SIGABRT): which died first is not
            # known, so every death is said.
            try:
                gdb.wait(timeout=LOOK_AGAIN)
            except subprocess.TimeoutExpired:
                pass
        found.insert(0, death(gdb, gdb_said, unfinished))
        return "; and ".join(what for what in found if what) or None

    def answer_to(line):
        what, index = line.split()
        index = int(index)
        if what == "start":
            answer = start(index)
        else:
            process = processes.pop(index, (None, None))[0]
            # Killed under gdb as the run ended, it may be news yet: gdb can
            # hear its connection go before this process hears it end.
            if process not in (None, True):
                try:
                    process.wait(timeout=waits.EMULATOR_ENDS.seconds)
                except subprocess.TimeoutExpired:
                    pass
                found = death(process, getattr(process, "said", None), f" during run {index}")
                if found:
                    return found
            end(process)
            printed[index] = reach.printed()
            answer = {"how": "done"}
        channel.sendall((json.dumps(answer) + "\n").encode())
        # Answered first: gdb reaches this run while the next ones start.
        if what == "start":
            for following in range(index + 1, min(index + 1 + reach.starts_ahead, count)):
                start(following)
        return None

    dead, heard, deadline = None, b"", time.monotonic() + wait
    try:
        while not dead and time.monotonic() < deadline:
            ending.check()
            ready, _, _ = select.select([channel], [], [], LOOK_AGAIN)
            dead = died()
            if not ready:
                continue
            chunk = channel.recv(65536)
            if not chunk:
                # gdb hung up: let it end, so that how it ended is known.
                try:
                    gdb.wait(timeout=5 * LOOK_AGAIN)
                except subprocess.TimeoutExpired:
                    pass
                break
            heard += chunk
            while b"\n" in heard and not dead:
                line, heard = heard.split(b"\n", 1)
                dead = answer_to(line.decode())
            deadline = time.monotonic() + wait
        dead = dead or died()
        # Where gdb or what it reached died, what the runs printed is no news.
        if not dead:
            reach.bring_back()
    except (OSError, ValueError):
        pass  # the probe hung up: its report, or its want of one, says why
    finally:
        for process, _ in processes.values():
            end(process)
        reach.finish_gdb()
    for index, text in printed.items():
        if text is None:
            with open(os.path.join(directory, f"stdout-{index}"), "rb") as stdout:
                printed[index] = stdout.read()
    return printed, dead or died()

"""The processes of this machine, as /proc shows them: who started whom."""

import json
import os
import signal
import time


def living():
    """Each living process's number and the fields of its stat after its
    name: state, parent, process group, ..."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # gone already
            if fields[0] not in "ZX":
                yield int(entry), fields


def alive(pid):
    """Whether process `pid` lives: not gone, nor dead and waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


def end_tracees():
    """Kills this process's children that it traces. A program gdb was
    starting when gdb died asks its parent to trace it once it is this
    process's (the reaper of what gdb leaves), and then waits in its stop,
    in a session of its own, until the run ends: nothing here traces on
    purpose."""
    for pid in children():
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8") as status:
                tracer = next(line for line in status if line.startswith("TracerPid:"))
            if int(tracer.split()[1]) == os.getpid():
                os.kill(pid, signal.SIGKILL)
        except (OSError, StopIteration, ValueError):
            continue  # gone already


def parents():
    """Each living process's parent, by number."""
    return {pid: int(fields[1]) for pid, fields in living()}


def children(of=None):
    """The living processes whose parent is `of` (this process)."""
    mine = os.getpid() if of is None else of
    return {pid for pid, parent in parents().items() if parent == mine}


def descendants(of=None):
    """Every living process this one (or `of`) started, or that was started
    by one of those: their numbers."""
    parents_of = parents()
    mine, found = os.getpid() if of is None else of, set()
    for pid in parents_of:
        ancestor = parents_of.get(pid)
        while ancestor is not None and ancestor not in (mine, 0, 1):
            ancestor = parents_of.get(ancestor)
        if ancestor == mine:
            found.add(pid)
    return found


def in_group(group):
    """The living processes of the process group `group`."""
    return {pid for pid, fields in living() if int(fields[2]) == group}


def name(pid):
    """The process's command name, or "" once it has gone."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.read().strip()
    except OSError:
        return ""


# A process the suite depends on but does not wait for itself (one gdb
# starts, or one left in a session of its own) is run under a small Python
# that does: it keeps how the process ended, which only a signal makes
# negative, and its standard error, for whoever must name its death. The
# status is whole once its file is there: one read as it was written said
# nothing, which reads as an exit.
KEEPS_STATUS = (
    "import os, subprocess, sys; "
    "done = subprocess.run(sys.argv[3:], stderr=open(sys.argv[2], 'wb')); "
    "f = open(sys.argv[1] + '.new', 'w'); f.write(str(done.returncode)); f.close(); "
    "os.replace(sys.argv[1] + '.new', sys.argv[1])"
)


def keeping_status(ended, said, command, python="python3"):
    """`command` run so that how it ended is written to the file `ended`,
    and what it said on standard error to the file `said`."""
    return [python, "-c", KEEPS_STATUS, ended, said, *command]


def status_kept(ended):
    """How the process run by `keeping_status` ended, or None while it runs."""
    try:
        with open(ended, encoding="utf-8") as status:
            return int(status.read())
    except (OSError, ValueError):
        return None


# The file, in a booted board's folder, that says how it went down.
BOARD_ENDED = "ended.json"


def record_end(path, name, status):
    """Keeps in the file `path` how and when the process `name`, one of
    those a keeper watches, ended: its status, which only a signal makes
    negative."""
    with open(path + ".new", "w", encoding="utf-8") as out:
        json.dump({"name": name, "status": status, "at": time.time()}, out)
    os.replace(path + ".new", path)


def end_recorded(path, during="", since=0.0):
    """How the process `record_end` kept in `path` ended, if it did after
    `since` (`during` says when), in words; or None."""
    try:
        with open(path, encoding="utf-8") as kept:
            last = json.load(kept)
        name, status, at = last["name"], int(last["status"]), float(last["at"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return ended_in_words(name, status, during) if at >= since else None


def ended_in_words(name, status, during=""):
    """`name`'s end under the suite, by its status, in words."""
    if status >= 0:
        return f"{name} ended{during}, with status {status}"
    try:
        signal_name = signal.Signals(-status).name
    except ValueError:
        signal_name = "an unknown signal"
    return f"{name} died, killed by {signal_name} ({-status}){during}"

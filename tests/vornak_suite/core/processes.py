"""The processes of this machine, as /proc shows them: who started whom."""

import os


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

"""The processes of this machine, as /proc shows them: who started whom."""

import os


def parents():
    """Each living process's parent, by number."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # gone already
            if fields[0] not in "ZX":
                found[int(entry)] = int(fields[1])
    return found


def children(of=None):
    """The living processes whose parent is `of` (this process)."""
    mine = os.getpid() if of is None else of
    return {pid for pid, parent in parents().items() if parent == mine}

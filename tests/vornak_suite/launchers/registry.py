"""The registry of launchers, keyed by the row's `reached` column, which says
how a cross build's programs run; and what is asked of them by name. A native
build runs its programs here, whatever its row says of cross builds, and a
board named by VORNAK_BOARD takes the programs of a row it can run."""

import fnmatch
import importlib
import os
import sys

from .facts import WAYS

# Each launcher's module and class, by the row's `reached`: a run imports
# the one its row names alone. Each but the board's takes the row and the
# emulator's command line.
LAUNCHERS = {
    "native": ("native", "Native"),
    "qemu-user": ("emulated", "Emulated"),
    "wine": ("wine", "Wine"),
    "node": ("node", "Node"),
    "semihosting": ("semihosted", "Semihosted"),
    "board": ("remote", "Board"),
}


def named(reached):
    """The launcher class that `reached` names, imported now."""
    module, name = LAUNCHERS[reached]
    return getattr(importlib.import_module(f"vornak_suite.launchers.{module}"), name)


def launcher_for(row, site):
    """The launcher for a build of `row` that `site` describes: its programs
    run under its emulator (a command line, empty for a native build), or
    on its board."""
    if site.board and named("board").takes(row):
        return named("board")(row, site)
    command = list(site.emulator or ())
    return named(row.reached if command else "native")(row, site, command)


def way(reached):
    """What is true of the way of running `reached` names (facts.py)."""
    return WAYS[reached]


def of(row):
    """What is true of the way a cross build of `row` runs."""
    return WAYS[row.reached]


def row_packages(row):
    """The Debian packages one target needs: its own, and its launcher's."""
    return (*row.packages, *of(row).packages)


def package_of(tool):
    """The Debian package that brings `tool`, a program (by name or path) or
    a file, as the launcher that runs it says: the longest of their names or
    shell patterns that fits."""
    names = (tool, os.path.basename(tool))
    best, package = "", names[1]
    for facts in WAYS.values():
        for name, owner in facts.tool_packages.items():
            fits = any(fnmatch.fnmatchcase(each, name) for each in names)
            if fits and len(name) > len(best):
                best, package = name, owner
    return package


def foreign(program):
    """Whether `program` is one that only an emulator can run here: a Windows
    program, a WebAssembly module, or an ELF file for another processor than
    this Python's."""

    def header(path):
        with open(path, "rb") as file:
            return file.read(20)

    theirs, mine = header(program), header(os.path.realpath(sys.executable))
    if theirs[:2] == b"MZ" or theirs[:4] == b"\0asm":
        return True
    # Class, byte order and machine say which processor runs an ELF file.
    return theirs[:4] == mine[:4] == b"\x7fELF" and (theirs[4:6], theirs[18:20]) != (
        mine[4:6],
        mine[18:20],
    )

"""Whether gdb will find the routine in a program: by the program's own
symbols, or, where they were stripped into a package of their own (Debian's
-dbgsym), by the debug file its build ID names under gdb's debug folder."""

import os
import re
import subprocess

from .contract import ROUTINE

# Where gdb looks for a debug file by build ID, as Debian's gdb is built.
DEBUG_FOLDER = "/usr/lib/debug"


def build_id(program):
    """The program's build ID, in hex, or None."""
    notes = subprocess.run(["readelf", "-nW", program], capture_output=True, text=True, check=False)
    found = re.search(r"Build ID:\s*([0-9a-f]+)", notes.stdout)
    return found[1] if found else None


def has_routine(program):
    listed = subprocess.run(
        ["readelf", "-sW", program], capture_output=True, text=True, check=False
    )
    return re.search(rf"\b\S*{ROUTINE}\S*$", listed.stdout, re.MULTILINE) is not None


def unfound(program):
    """Why gdb will not find the routine in `program` (an ELF program), in
    one line that says what to install, or ""."""
    if has_routine(program):
        return ""
    identity = build_id(program)
    if identity:
        debug = os.path.join(DEBUG_FOLDER, ".build-id", identity[:2], identity[2:] + ".debug")
        if os.path.isfile(debug) and has_routine(debug):
            return ""
        where = f"no debug file of its build ID at {debug}"
    else:
        where = "no build ID to find a debug file by"
    name = os.path.basename(program)
    return (
        f"{program} has no symbol for {ROUTINE} and {where}: install its debug information "
        f"(apt-get install {name}-dbgsym, from Debian's debug archive), or prove a build "
        "that keeps its symbols"
    )

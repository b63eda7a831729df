"""Which launcher reaches a target's programs: the registry, keyed by the
row's `reached` column, which says how a cross build's programs run. A
native build runs its programs here, whatever its row says of cross builds,
and a board named by VORNAK_BOARD takes a Linux row's programs."""

import shlex

from emulated import Emulated
from native import Native
from node import Node
from remote import Board
from semihosted import Semihosted
from wine import Wine

# Each takes the row and the emulator's command line.
LAUNCHERS = {
    "native": Native,
    "qemu-user": Emulated,
    "wine": Wine,
    "node": Node,
    "semihosting": Semihosted,
}


def launcher_for(row, emulator, board=None):
    """The launcher for a build of `row` whose programs run under `emulator`
    (a command line, empty for a native build), or on `board`."""
    if board and row["system"] == "Linux":
        return Board(row, board)
    command = shlex.split(emulator)
    return LAUNCHERS[row["reached"] if command else "native"](row, command)

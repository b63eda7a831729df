"""A target of the table, as a typed record: what each column means is its
field's comment, and a column a target does not need has a default that
says so (no ABI facts is `abi=None`, not a missing key)."""

from types import MappingProxyType
from typing import Mapping, NamedTuple, Optional

# No column's value: a mapping no row can change.
NONE = MappingProxyType({})


class Abi(NamedTuple):
    """The ABI facts a row keeps, only where the probe's way without them is
    wrong, and `why`."""

    why: str
    # Where the routine's operands and its return address are at its first
    # instruction, as gdb expressions over registers and memory (the
    # operands are also written there).
    args: tuple
    return_address: str
    # Where the routine's result is at that return address.
    result: str
    # Regular expressions over gdb's disassembly for the instructions that
    # multiply (outright, shifted, scaled or by a library call) and those
    # that add; each must flag every control function and nothing of the
    # routine's.
    multiplies: str
    adds: str

    def places(self):
        """Where the probe reads and writes, as it is told them."""
        return {"args": self.args, "return_address": self.return_address, "result": self.result}


class Row(NamedTuple):
    """A target, named as its presets are (the table's key)."""

    # CMake's names, which configure must agree with ("Generic" is no
    # operating system at all).
    system: str
    processor: str
    # Debian's name for the cross toolchain (None for the native build).
    triple: Optional[str]
    # What runs the cross build's programs (qemu-user's for the target,
    # Wine, Node, or qemu-system on a board, ready for the program after
    # -kernel); its way of running says what the toolchain file adds.
    emulator: Optional[str]
    # The key of the registry of launchers: how a cross build's programs are
    # reached, or "native" for a row no cross build has.
    reached: str
    # The target in words, for docs/targets.md.
    what: str
    # The Debian packages that build it; its way of running adds those that
    # run it.
    packages: tuple
    # Which of gcc and clang build it, one left out having its reason in
    # `not_built`; a target one compiler builds has one preset.
    compilers: tuple
    not_built: Mapping[str, str] = NONE
    # The names `uname -m` gives a machine whose native build is this
    # target; each name belongs to one row at most.
    hosts: tuple = ()
    # For an ABI or a core that shares its triple with another, its own
    # toolchain file's name under cmake/, and the flags that choose the ABI.
    toolchain: Optional[str] = None
    flags: tuple = ()
    # The ABI facts, where the row keeps them; None for the probe's way
    # without them, from the debug information, gdb and the controls.
    abi: Optional[Abi] = None
    # A root whose release's packages build the target, where this host's
    # release has none (Debian unstable's cross compilers): `root.py
    # RELEASE --compilers` runs its presets there, and nothing here does.
    root: Optional[str] = None
    # Whether the stub, not gdb, steps over the entry breakpoint (MIPS R6's
    # compact branches send gdb's own step astray).
    stub_steps: bool = False
    # What cannot be made or checked there, and why: a group's name, or a
    # feature of a case's start ("standard output: closed", "signal
    # dispositions", "file-size limit", "system-call trace", "locale"); such
    # a case is "n/a", never a pass or a skip.
    not_applicable: Mapping[str, str] = NONE
    # The target C library's words for an error, by its errno name, where
    # they are not this machine's.
    strerror: Mapping[str, str] = NONE
    # Without an operating system (system Generic), one core on a board that
    # qemu-system models: the core (-mcpu and qemu's -cpu), the board
    # (qemu's machine, and cmake/baremetal/BOARD.ld), the program's words
    # for every failed write, where the platform hands it no error number,
    # and the lines the emulator writes to its standard error before the
    # program starts, which are not the program's.
    cpu: Optional[str] = None
    board: Optional[str] = None
    write_failure: Optional[str] = None
    emulator_says: tuple = ()

    def words(self):
        """The row's columns by name, for a format over the row."""
        return self._asdict()

    def withheld(self):
        """The row as a target without ABI facts would have it."""
        return self._replace(abi=None)

"""What a group is to the runner and to the groups that define one: a
table of named cases and one check (`Group`), and what every case of a run
may need, worked out once (`Context`)."""

from typing import Callable, NamedTuple, Optional, Sequence

from vornak_suite.core.site import Site

# CMake's names for the systems: "Generic" is no operating system at all.
LINUX, WINDOWS, WASI, BARE_METAL = ("Linux",), ("Windows",), ("WASI",), ("Generic",)
# The Linux groups lean on strace, ptrace, ELF and /dev/full semantics that a
# Windows program under Wine does not have, so a Windows build gets its own
# group for its bytes and failures. A WASI program under Node, and a program
# without an operating system under qemu-system with semihosting, make their
# writes through the emulator's, on this machine's descriptors, so the Linux
# groups hold for them too.
LOCAL = LINUX + WASI + BARE_METAL


class Group(NamedTuple):
    """`check(context, case)` returns the case's problems, or for a group
    whose cases are checked `together`, `check(context, cases)` returns each
    case's, in one go: cases that share what is costly to start. The cases
    of a group that runs them `apart` run side by side, each in a process
    of its own: cases that share nothing, each a start that is mostly a
    wait or a configure of its own, which the cores can overlap. `scope`
    is "build" for a group that tests the program it is handed and "once" for one that
    tests only the sources; `systems` are those whose programs it can test;
    `needs` the tools it cannot run without, where "gdb" is the gdb that
    reads the target's machine code and "gdbserver" whatever the launcher
    needs besides to reach a running program."""

    name: str
    check: Callable
    cases: Sequence
    scope: str = "build"
    systems: tuple = LINUX + BARE_METAL
    needs: tuple = ()
    together: bool = False
    apart: bool = False
    cost: int = 1
    # The group the test waits for last, whose processes spend their time
    # handing the processor to each other (gdb and the program it stops
    # hundreds of times): the others yield the processor to it.
    critical: bool = False
    # Its cases kill what every group's runs pass through (a board's relay):
    # no group runs beside it where that is shared.
    alone: bool = False
    # Its cases time how soon something ends: it never yields the processor
    # to the critical group, or its clocks would count what it yielded.
    timed: bool = False
    doc: str = ""
    # It checks what this build made beside the program, or how it made it:
    # an installed program's build is not here.
    this_build: bool = False

    def about(self):
        return " ".join((self.doc or self.check.__doc__).split())


class Context(NamedTuple):
    """What every case of a run may need: worked out once."""

    group: str
    program: Optional[str]
    row: object
    launcher: object
    site: Site
    # What configure makes of the build a Site describes, asked without
    # starting the suite again: runner.configuration() for these groups.
    configure: Optional[Callable] = None

    def need(self, name):
        """Fact `name` of the build (core/site.py), which the group cannot
        do without."""
        return self.site.need(name, self.group)

"""What gdb's probe needs of the place where a program runs, and all it
calls there: a launcher hands itself to the probe as a Reach, and the probe
calls nothing else of it. `Told` is what the probe is told of the target's
ABI, which the launcher works out from the target's row."""

import abc
from typing import NamedTuple, Optional


class Told(NamedTuple):
    """Where the row says the routine's operands, return address and result
    are (None where it leaves them to the debug information), the file of
    the debug information that says it instead, and who steps over a
    breakpoint: gdb, or the stub ("stub")."""

    places: Optional[dict]
    symbols: str
    step: str = "gdb"


class Reach(abc.ABC):
    """How gdb reaches a program for each of a probe's runs."""

    # gdb commands run before the probe's, for a run the probe watches.
    gdb_settings = ()
    # Where each probed run's program waits for gdb in a process of its own
    # that start_for_gdb starts afresh: how many of the next runs' are
    # started while gdb works on this one.
    starts_ahead = 0

    @abc.abstractmethod
    def gdb(self):
        """The gdb that reads the target's machine code."""

    def gdb_ends(self, count):
        """What gdb is handed as it starts, for `count` runs: the sockets
        whose other ends the runs' stubs will have. gdb_driver closes its
        own copies once gdb has them."""
        del count
        return []

    def start_for_gdb(self, program, printed, directory):
        """Makes the program ready for gdb, for one run, with its standard
        output to `printed`; returns the process to end after the run (True
        for none) and how gdb reaches it (the probe's answer:
        probe/contract.py), or None and why it cannot."""
        del program, printed, directory
        return True, {"how": "native"}

    def printed(self):
        """What the program printed in the run just over, where it is read
        back run by run; None where it is in the file `start_for_gdb` was
        given once gdb is done (see bring_back)."""
        return None

    def bring_back(self):
        """Once gdb is done with every run, puts what the program printed in
        each into the file `start_for_gdb` was given for it, where it waits
        elsewhere until then (on a board, a file of the run's own there)."""

    def kept(self):
        """What `start_for_gdb` keeps running for all of a probe's runs, each
        a process, the file that holds its standard error (or None) and the
        name a person knows it by, for the probe to name the one that dies
        under it."""
        return []

    def gone(self, during=""):
        """How what gdb itself starts here (ssh to a board) died under the
        probe, in words (`during` says when), or None."""
        del during
        return None

    def finish_gdb(self):
        """Ends what `start_for_gdb` keeps for all of a probe's runs."""

"""Every wait of the suite's, and waiting for a process to get ready.

Each wait is shorter than the one it is part of, so that what a porter reads
names the innermost thing that did not happen, never only CTest's timeout.
"""

import time
from typing import NamedTuple, Optional


class Wait(NamedTuple):
    """`seconds` for `what` to happen, within the wait it is part of (None
    for CTest's own, outermost)."""

    seconds: float
    what: str
    within: Optional["Wait"] = None


GROUP = Wait(600, "a group")
GROUP_ON_A_BOARD = Wait(1800, "a group on a board")
NODE_PROBE = Wait(540, "a Node probe", GROUP)
GDB = Wait(300, "gdb over one run, or over the code", GROUP)
STUB_ANSWER = Wait(60, "a stub's answer to gdb", GDB)
# While gdb works, the suite looks at what it started this often, and gives
# a run's emulator this long to end after gdb is done with it.
LOOK_AT_PROCESSES = Wait(0.2, "a look at the probe's processes", GDB)
EMULATOR_ENDS = Wait(2, "a run's emulator to end after its run", GDB)
STATUS_KEPT = Wait(2, "how a process ended, written by what waits on it", GDB)
RUN = Wait(60, "a run", GROUP)
LOCALE_MADE = Wait(120, "a locale made", GROUP)
WINE_SERVER = Wait(60, "Wine's server", GROUP)
WINE_GDBSERVER_PORT = Wait(60, "gdbserver's port under Wine", GROUP)
BOARD_COMMAND = Wait(120, "a command on a board", GROUP_ON_A_BOARD)
BOARD_COPY = Wait(300, "a program copied to a board", GROUP_ON_A_BOARD)
PROCESS_READY = Wait(30, "a process ready", RUN)
# A block of the docs, as a reader types it: a build and its test, a board.
DOCS_BLOCK = Wait(300, "a block of commands from the docs", GROUP)
# CTest's fixtures around the groups, and what they wait for.
BOARD_UP = Wait(900, "a board made and booted")
BOOT = Wait(300, "a boot of an image", BOARD_UP)
SSH_LOGIN = Wait(60, "an ssh login tried", BOOT)
# The first login tried as an image boots, each one after this much longer,
# up to SSH_LOGIN: one tried before the image's network is up waits for the
# emulator's network to try its connection again, seconds apart, and took
# 18.6 s of an armhf board's boot to a login, against 7 s for aarch64.
SSH_LOGIN_FIRST = Wait(2, "the first ssh login tried as an image boots", SSH_LOGIN)
BOARD_DOWN = Wait(180, "a board powered off")
# Twice: told through ssh, then for its emulator to end.
POWER_OFF = Wait(60, "an image told to power off", BOARD_DOWN)
WINE_PREFIX = Wait(300, "Wine's prefix set up")

# The one table: every wait above.
WAITS = tuple(wait for wait in globals().values() if isinstance(wait, Wait))
# The fixtures CTest runs around the groups, and each one's wait.
FIXTURES = {"board-up": BOARD_UP, "board-down": BOARD_DOWN, "wine-prefix": WINE_PREFIX}


def nesting_problems(waits=WAITS):
    """The waits that are not shorter than the one they are part of."""
    return [
        f"{wait.what} ({wait.seconds} s) is not shorter than {wait.within.what} "
        f"({wait.within.seconds} s)"
        for wait in waits
        if wait.within is not None and wait.seconds >= wait.within.seconds
    ]


def wait_for(ready, process, seconds=PROCESS_READY.seconds):
    """Waits until `ready()` gives something or `process` (if any) has ended; returns
    what `ready()` last gave. It looks again after 1 ms, then after twice as
    long each time up to 10 ms: most of what is waited for is ready within a
    few tens of milliseconds, and a start made hundreds of times a group
    should not wait out a whole interval each time."""
    deadline = time.monotonic() + seconds
    pause = 0.001
    while time.monotonic() < deadline:
        found = ready()
        if found or (process is not None and process.poll() is not None):
            return found
        time.sleep(pause)
        pause = min(2 * pause, 0.01)
    return ready()

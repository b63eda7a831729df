"""Every wait of the suite's, and waiting for a process to get ready.

Each wait is shorter than the one it is part of, so that what a porter reads
names the innermost thing that did not happen, never only CTest's timeout.
"""

import time

# name: (seconds, the wait it is part of; None for CTest's own, outermost).
WAITS = {
    "group": (600, None),
    "group on a board": (1800, None),
    "a Node probe": (540, "group"),
    "gdb over one run, or over the code": (300, "group"),
    "a stub's answer to gdb": (60, "gdb over one run, or over the code"),
    # While gdb works, the suite looks at what it started this often, and
    # gives a run's emulator this long to end after gdb is done with it.
    "a look at the probe's processes": (0.2, "gdb over one run, or over the code"),
    "a run's emulator to end after its run": (2, "gdb over one run, or over the code"),
    "a run": (60, "group"),
    "a locale made": (120, "group"),
    "Wine's server": (60, "group"),
    "gdbserver's port under Wine": (60, "group"),
    "a command on a board": (120, "group on a board"),
    "a program copied to a board": (300, "group on a board"),
    "a process ready": (30, "a run"),
    # CTest's fixtures around the groups, and what they wait for.
    "a board made and booted": (900, None),
    "a boot of an image": (300, "a board made and booted"),
    "an ssh login tried": (60, "a boot of an image"),
    "a board powered off": (180, None),
    # Twice: told through ssh, then for its emulator to end.
    "an image told to power off": (60, "a board powered off"),
    "Wine's prefix set up": (300, None),
}
# The fixtures CTest runs around the groups, and each one's wait.
FIXTURES = {
    "board-up": "a board made and booted",
    "board-down": "a board powered off",
    "wine-prefix": "Wine's prefix set up",
}


def seconds(name):
    return WAITS[name][0]


def nesting_problems():
    """The waits that are not shorter than the one they are part of."""
    return [
        f"{name} ({own} s) is not shorter than {outer} ({WAITS[outer][0]} s)"
        for name, (own, outer) in WAITS.items()
        if outer is not None and own >= WAITS[outer][0]
    ]


def wait_for(ready, process, seconds=WAITS["a process ready"][0]):
    """Waits until `ready()` gives something or `process` has ended; returns
    what `ready()` last gave. It looks again after 1 ms, then after twice as
    long each time up to 10 ms: most of what is waited for is ready within a
    few tens of milliseconds, and a start made hundreds of times a group
    should not wait out a whole interval each time."""
    deadline = time.monotonic() + seconds
    pause = 0.001
    while time.monotonic() < deadline:
        found = ready()
        if found or process.poll() is not None:
            return found
        time.sleep(pause)
        pause = min(2 * pause, 0.01)
    return ready()

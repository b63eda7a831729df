"""Waiting for a process to get ready."""

import time


def wait_for(ready, process, seconds=30):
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

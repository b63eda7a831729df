"""Waiting for a process to get ready."""

import time


def wait_for(ready, process, seconds=30):
    """Waits until `ready()` gives something or `process` has ended; returns
    what `ready()` last gave."""
    for _ in range(seconds * 100):
        found = ready()
        if found or process.poll() is not None:
            return found
        time.sleep(0.01)
    return ready()

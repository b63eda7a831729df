"""However a group's run ends (a pass, a failure, a timeout of its own, or
SIGTERM, SIGINT or SIGHUP from a person or from CTest), it ends everything
it started, and what that started in turn: this process is the reaper of
every orphan among them (a subreaper), so none escapes to the machine's
init, and each is ended when the run is. A signal becomes `Ended`, raised
in the main thread after every descendant is killed, so that every
`finally` runs and every temporary folder goes with the run."""

import ctypes
import os
import signal
import time

from vornak_suite.core import processes, waits
from vornak_suite.core.ending import told

# prctl's option that makes a process the reaper of its orphaned descendants.
PR_SET_CHILD_SUBREAPER = 36
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def take_over():
    """Makes this process the reaper of all it starts, and a signal that
    ends the run an Ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    for number in SIGNALS:
        signal.signal(number, told_to_end)


def in_a_worker():
    """A worker forked to check cases side by side ends as a signal says:
    the run it works for ends all it started."""
    for number in SIGNALS:
        signal.signal(number, signal.SIG_DFL)


def told_to_end(number, frame):
    del frame
    # Ignored from here on: one ending is enough, and a second signal must
    # not cut the cleaning short.
    for each in SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    ending = told(number)
    end_all()
    raise ending


def end_all():
    """Kills every descendant, again and again, since one may start another
    as it is being killed (an ssh going to the background), and reaps those
    that are now this process's own children; returns how many were
    killed."""
    killed = set()
    deadline = time.monotonic() + waits.PROCESS_READY.seconds
    while time.monotonic() < deadline:
        living = processes.descendants()
        for pid in living - killed:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        killed |= living
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        if not living:
            break
        time.sleep(0.005)
    return len(killed)

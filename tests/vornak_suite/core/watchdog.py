"""What a fixture starts for the run of a test command (a board, Wine's
server) ends with that run, however it ends: CTest stopped by SIGINT or
killed runs no cleanup of its fixtures, so a watchdog waits for the run's
process to end and then runs the cleanup itself.

usage: python3 -m vornak_suite.core.watchdog PID COMMAND...
       waits for process PID to end, then runs COMMAND in its place
"""

import os
import select
import signal
import subprocess
import sys
import time

from vornak_suite import module_command
from . import commands

# The watchdog's number, in the folder of what it guards.
PID_FILE = "watchdog.pid"


def guard(folder, pid, command, environ):
    """Starts a watchdog that runs `command` (in `environ`) once process
    `pid` has ended; it is the only one for `folder`, where its number is
    kept. It is on no stream of the run's, which would wait for it, and in
    a session of its own, which a terminal's signals to the run miss."""
    unguard(folder)
    watching, env = module_command("vornak_suite.core.watchdog", str(pid), *command)
    with open(os.devnull, "r+b") as nothing:
        watchdog = subprocess.Popen(
            watching,
            env=dict(environ, **env),
            stdin=nothing,
            stdout=nothing,
            stderr=nothing,
            start_new_session=True,
        )
    with open(os.path.join(folder, PID_FILE), "w", encoding="utf-8") as out:
        out.write(f"{watchdog.pid}\n")


def unguard(folder):
    """Ends the watchdog kept for `folder`, if one is still up and is not
    this process: its cleanup is being run by hand or by the fixture."""
    path = os.path.join(folder, PID_FILE)
    try:
        with open(path, encoding="utf-8") as kept:
            pid = int(kept.read())
        with open(f"/proc/{pid}/cmdline", "rb") as line:
            ours = b"vornak_suite.core.watchdog" in line.read().split(b"\0")
    except (OSError, ValueError):
        ours, pid = False, None
    if ours and pid != os.getpid():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if os.path.exists(path) and pid != os.getpid():
        os.unlink(path)


def wait_for_end(pid):
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    except OSError:
        # A kernel without pidfd_open (before Linux 5.3): a look each second.
        while os.path.exists(f"/proc/{pid}"):
            time.sleep(1)
        return
    select.select([handle], [], [])
    os.close(handle)


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if len(arguments) < 2 or not arguments[0].isdigit():
        commands.refuse(__doc__, f"watchdog.py cannot take {' '.join(arguments) or 'no words'}")
    wait_for_end(int(arguments[0]))
    os.execvp(arguments[1], arguments[1:])
    return 0


if __name__ == "__main__":
    commands.run(main, sys.argv[1:])

"""What each of the suite's commands does with a call it cannot take, as
command-line tools do: --help (or -h) prints the usage and succeeds; a
wrong call gets one line saying what is wrong, then the usage, on standard
error, and status 2. The usage is the paragraph of the command's docstring
that begins "usage:". A user's mistake found anywhere below a command is
raised as a Mistake, and the command's `main`, run by `run`, turns it into
one line and status 1: only a fault of the suite's own is a traceback."""

import os
import signal
import sys


class Mistake(Exception):
    """What the user asked for cannot be done as asked: the words say what
    is wrong and what to do. `status` is the command's exit status."""

    status = 1


class NotRun(Mistake):
    """What could not be had here today through no fault of vornak's (an
    archive that cannot serve a root or a machine), already said: CI's
    steps take status 3 for "not run"."""

    status = 3


class Refused(Mistake):
    """A call the command cannot take: its usage follows the words."""

    status = 2


def usage_of(doc):
    return next(part for part in doc.split("\n\n") if part.startswith("usage:")).rstrip()


def helped(doc, arguments):
    """Whether `arguments` asked for the usage, which is then printed."""
    if arguments in (["--help"], ["-h"]):
        print(usage_of(doc))
        return True
    return False


def refuse(doc, why=""):
    """Refuses a call the command cannot take."""
    raise Refused(f"{why}\n{usage_of(doc)}" if why else usage_of(doc))


def run(main, *arguments):
    """Runs a command's `main(*arguments)` and ends the process with its
    status: a Mistake's words go to standard error as they are."""
    try:
        status = main(*arguments)
        # What is still buffered meets a reader that has gone here, not in
        # Python's own flush at exit.
        sys.stdout.flush()
    except Mistake as mistake:
        if str(mistake):
            print(mistake, file=sys.stderr)
        status = mistake.status
    except BrokenPipeError:
        # Its reader has gone (`--list | head`): it ends quietly, as a
        # program that SIGPIPE ends does, and Python's own flush at exit
        # must not try the pipe again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 128 + signal.SIGPIPE
    sys.exit(status)

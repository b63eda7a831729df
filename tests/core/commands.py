"""What each of the suite's commands does with a call it cannot take, as
command-line tools do: --help (or -h) prints the usage and succeeds; a
wrong call gets one line saying what is wrong, then the usage, on standard
error, and status 2. The usage is the paragraph of the command's docstring
that begins "usage:"."""

import sys


def usage_of(doc):
    return next(part for part in doc.split("\n\n") if part.startswith("usage:")).rstrip()


def helped(doc, arguments):
    """Whether `arguments` asked for the usage, which is then printed."""
    if arguments in (["--help"], ["-h"]):
        print(usage_of(doc))
        return True
    return False


def refuse(doc, why=""):
    """Ends a call the command cannot take."""
    print(f"{why}\n{usage_of(doc)}" if why else usage_of(doc), file=sys.stderr)
    sys.exit(2)

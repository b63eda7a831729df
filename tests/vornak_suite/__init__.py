"""The suite that proves a built vornak: a subpackage per layer, each
importing only those below it (tests/README.md is the map). The places
every layer finds the project's files by are said here once."""

import os

# This package's folder, the suite's (tests/) and the repository's root.
PACKAGE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(PACKAGE)
ROOT = os.path.dirname(TESTS)


def importable():
    """What another process's environment needs to import this package: a
    gdb's Python, or a Python run by `module_command`."""
    return {"PYTHONPATH": os.pathsep.join(filter(None, (TESTS, os.environ.get("PYTHONPATH"))))}


def module_command(module, *arguments):
    """How a process of its own runs `module` of this package as a program:
    its command line, and the variables its environment needs for it."""
    import sys

    return [sys.executable, "-m", module, *arguments], importable()

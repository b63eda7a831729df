"""The README as the images take it: the packages it asks for, its two
commands word for word, and what of this environment a command inside a
root or a machine is handed, as a user's shell would have it."""

import os
import re
import shlex


from vornak_suite import ROOT
from vornak_suite.core.commands import Mistake


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as text:
        return text.read()


def readme_packages():
    """The compiler and build tools the README asks for, and the packages its
    apt-get line names."""
    line = re.search(r"^apt-get install (.+)$", readme(), re.MULTILINE)[1]
    return ["g++", "cmake", "make", *line.split()]


def readme_steps():
    """The README's two commands, word for word, as (step, command), in the
    order they are run inside: build and test from a fresh clone, then
    build and run in the same tree, as a user who had tested would. Both
    begin with the same configure and build, which the first proves from
    nothing; the second then configures again over that build and finds
    nothing to build (a second build from nothing took half a minute and
    more inside an emulated machine)."""
    commands = re.findall(r"^(cmake -S \. -B build && .+)$", readme(), re.MULTILINE)
    if len(commands) != 2:
        raise Mistake(f"the README's two commands not found: {commands}")
    run, test = commands
    return [("test", test), ("run", run)]


# What a command in a root or a machine is given of this one's environment:
# CMake's and CTest's parallel levels, where they were set, as a user's
# shell would have them.
HANDED = ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")


def handed():
    """What HANDED names and this environment sets, as shell words that
    export it, each followed by a newline."""
    return "".join(
        f"export {name}={shlex.quote(os.environ[name])}\n" for name in HANDED if name in os.environ
    )

"""The command that runs the groups (tests/vornak_test.py): reads its
arguments and the facts of the build beside the program, and hands them to
the runner. The one place where a user's mistake becomes one line and a
status: 2 for a call it cannot take, 1 for anything else asked that cannot
be done."""

import os
import shlex
import signal
import sys

from vornak_suite import ROOT
from vornak_suite.core.commands import Mistake, Refused
from vornak_suite.core.ending import Ended, check
from vornak_suite.core.site import SITE, Site
from vornak_suite.launchers.registry import foreign
from vornak_suite.probe import controls
from . import collect, endings
from .runner import configuration, configure, listing, run_group


def usage():
    return (
        f"usage: {sys.argv[0]} GROUP [PROGRAM] [--case TEXT] [--junit FILE] [--site FILE] "
        "| --list [GROUP] | --configure | --help\nPROGRAM is needed by every group but those "
        "that test only the sources; --case picks the cases whose name holds TEXT, or else "
        "matches it as a regular expression; --junit writes each case's result to FILE, a "
        "JUnit report; --site reads the build's facts from FILE, not from beside PROGRAM."
        f"\ngroups: {', '.join(collect.every())}"
    )


def refused(why=""):
    return Refused(f"{why}\n{usage()}" if why else usage())


def as_a_shell_leaves_us():
    """Makes this process's signals those a shell starts a command with, every
    one at its default and none blocked, so that no child inherits a kinder
    world than users' (subprocess itself restores SIGPIPE and SIGXFSZ, which
    Python ignores). Done once here, not in each child: a child with nothing
    to do between fork and exec is started by vfork, not by a whole fork of
    this interpreter, about 10 ms a start on a small virtual machine."""
    for number in range(1, signal.NSIG):
        if number in (signal.SIGPIPE, signal.SIGXFSZ):
            continue
        try:
            if signal.getsignal(number) == signal.SIG_IGN:
                signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL, SIGSTOP and the C library's own
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def main(arguments=None, environ=None):
    """Runs what the arguments ask; returns the exit status, or raises a
    Mistake. A group's run loads its own module alone."""
    arguments = list(sys.argv[1:] if arguments is None else arguments)
    environ = os.environ if environ is None else environ
    as_a_shell_leaves_us()
    if arguments in (["--help"], ["-h"]):
        print(usage())
        return 0
    if arguments == ["--configure"]:
        configure(Site.given(environ), collect.located(), sources())
        return 0
    if arguments[:1] == ["--list"]:
        listing(collect.every(), arguments[1:], refused)
        return 0
    site, group, program, pattern, report = parsed(arguments, environ)
    endings.take_over()
    try:
        status = run_group(
            site,
            group,
            program,
            pattern,
            report,
            lambda described: configuration(described, collect.located(), sources()),
        )
        # Told to end after its last case, with the ending lost: not a pass.
        check()
        return status
    except Ended as ended:
        print(f"{group.name}: {ended}: every process it started was ended", file=sys.stderr)
        return 128 + ended.number
    finally:
        left = endings.end_all()
        if left:
            print(f"{group.name}: ended {left} processes its runs left behind")


def sources():
    """What the build needs of the suite's sources: the control functions'
    names, which a WebAssembly link exports."""
    return {"controls": sorted(controls.names())}


def unwritable(report):
    """Refuses, before the group runs, a JUnit report whose folder cannot be
    made or written: the first of its folders that is there must be a folder
    this user may write."""
    folder = os.path.dirname(os.path.abspath(report))
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise Mistake(
            f"--junit {report}: {folder} is not a folder, so no report can be written under it: "
            "name a file in a folder"
        )
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Mistake(
            f"--junit {report}: {folder} cannot be written by this user: name a file in a folder "
            "you may write"
        )


def parsed(arguments, environ):
    """The build's facts, the group, the program and the case filter the
    arguments name; raises, saying why, where they name none."""
    given = {}
    for option in ("--case", "--junit", "--site"):
        if option in arguments:
            at = arguments.index(option)
            if at + 1 >= len(arguments):
                raise refused(f"{option} takes a value")
            given[option] = arguments[at + 1]
            del arguments[at : at + 2]
    pattern, report = given.get("--case"), given.get("--junit")
    options = [word for word in arguments if word.startswith("-")]
    if options:
        raise refused(f"no option {options[0]!r}")
    group = collect.find(arguments[0]) if arguments else None
    if group is None or len(arguments) > 2:
        unknown = f"no group {arguments[0]!r}" if arguments and group is None else ""
        raise refused(unknown)
    if report is not None:
        unwritable(report)
    if len(arguments) == 1 and group.scope != "once":
        raise refused(f"{group.name} tests a program: name it")
    program = os.path.abspath(arguments[1]) if len(arguments) == 2 else None
    # Whatever the group, the build it is given is described beside it, or
    # where --site says: an installed program's, in the folder that proves it.
    site = Site.read(program, environ, given.get("--site")) if program else Site.given(environ)
    if pattern is None:
        pattern = site.case
    if group.scope == "once":
        # It tests only the sources: the program need not be built.
        return site, group, None, pattern, report
    if os.path.isdir(program):
        named = [os.path.join(program, name) for name in ("vornak", "vornak.exe")]
        raise Mistake(
            f"{program} is a folder: name the program in it, "
            f"{next((path for path in named if os.path.isfile(path)), named[0])}"
        )
    if not os.path.isfile(program):
        build = site.build_dir or os.path.dirname(program)
        if os.path.isfile(os.path.join(build, "CMakeCache.txt")):
            raise Mistake(f"no program at {program}: build it first (cmake --build {build})")
        raise Mistake(
            f"no program at {program}, and no build folder there: name the program a build "
            "made (build/vornak, after cmake -S . -B build && cmake --build build)"
        )
    if site.build_dir and not os.path.isdir(site.build_dir):
        raise Mistake(
            f"VORNAK_BUILD_DIR={site.build_dir!r} is no folder: name the build folder, or "
            "leave it to the build's own site file"
        )
    if not os.access(program, os.R_OK):
        raise Mistake(f"{program} cannot be read: give yourself read permission, or build it again")
    if site.path is None and not os.path.isfile(
        os.path.join(os.path.dirname(program), "CMakeCache.txt")
    ):
        raise Mistake(
            f"no {SITE} beside {program}, as an installed program has none: prove it from "
            "a build folder of its own, which configure writes it into (cmake -S "
            f"{shlex.quote(ROOT)} -B build-installed -DVORNAK_PROGRAM={shlex.quote(program)} "
            "&& cmake --build build-installed && ctest --test-dir build-installed "
            "--output-on-failure --no-tests=error -j 4)"
        )
    if site.path is None:
        folder = os.path.dirname(program)
        raise Mistake(
            f"no {SITE} beside {program}: configure writes it into the build folder, "
            "with what the groups must know of the build; configure and build that folder "
            f"first (cmake -S {ROOT} -B {folder} && cmake --build {folder})"
        )
    if not site.emulator and not os.access(program, os.X_OK):
        raise Mistake(
            f"{program} cannot run: it is not executable (chmod +x it, or build it again)"
        )
    if not site.emulator and not site.board and foreign(program):
        triple = site.triple
        example = f"qemu-{triple.split('-')[0]} -L /usr/{triple}" if triple else "qemu-ARCH"
        raise Mistake(
            f"{program} is built for another processor{f' ({triple})' if triple else ''}, "
            "and its build names no emulator to run it here: name one in its toolchain file, "
            f"as set(CMAKE_CROSSCOMPILING_EMULATOR {example}) say, and configure a new build "
            "folder with it (VORNAK_EMULATOR names one for a single run)"
        )
    return site, group, program, pattern, report

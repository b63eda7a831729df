"""The one runner of the suite's groups.

A group is a table of cases and one check for one case (or, for a group whose
cases share a run of the program, one check for a batch of them). The runner
works out once what every case needs (the program, the target's row, the
launcher that starts programs for it), picks the cases a filter names, runs
them and reports each on a line of its own, then the count:

  ok   NAME                 the case passed
  FAIL NAME                 the case failed; its problems follow, indented
  N passed, N failed

A filter, from --case or from VORNAK_CASE (so that CTest can hand it over),
selects the cases whose name it equals or, as a regular expression, matches
anywhere. A filter that selects no case of the group fails the run: a run
that tested nothing must never look green.
"""

import errno
import functools
import json
import os
import platform
import re
import shutil
import sys
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import locales
import settings
from launchers import LAUNCHERS, launcher_for
from native import Native, as_a_shell_leaves_us
from target_table import TARGETS, check_rows, find_row, host_row
from wine import WINDOWS_GDBSERVER

# The Debian package of each tool a group may need, for the one line that
# says what to install.
PACKAGES = {
    "gdb": "gdb",
    "gdb-multiarch": "gdb-multiarch",
    "strace": "strace",
    "readelf": "binutils",
    "groff": "groff-base",
    "wine": "wine",
    "x86_64-w64-mingw32-gdb": "gdb-mingw-w64",
    WINDOWS_GDBSERVER: "gdb-mingw-w64-target",
    "node": "nodejs",
    "wasm-objdump": "wabt",
    "ssh": "openssh-client",
}
# CMake's names for the systems: "Generic" is no operating system at all.
LINUX, WINDOWS, WASI, BARE_METAL = ("Linux",), ("Windows",), ("WASI",), ("Generic",)
# The Linux groups lean on strace, ptrace, ELF and /dev/full semantics that a
# Windows program under Wine does not have, so a Windows build gets its own
# group for its bytes and failures. A WASI program under Node, and a program
# without an operating system under qemu-system with semihosting, make their
# writes through the emulator's, on this machine's descriptors, so the Linux
# groups hold for them too.
LOCAL = LINUX + WASI + BARE_METAL


@dataclass(frozen=True)
class Group:
    """`check(context, case)` returns the case's problems, or for a group
    whose cases are checked `together`, `check(context, cases)` returns each
    case's, in one go: cases that share what is costly to start. The cases
    of a group that runs them `apart` run side by side, each in a process
    of its own: cases that share nothing, each a start that is mostly a
    wait or a configure of its own, which the cores can overlap. `scope`
    is "build" for a group that tests the program it is handed and "once" for one that
    tests only the sources; `systems` are those whose programs it can test;
    `needs` the tools it cannot run without, where "gdb" is the gdb that
    reads the target's machine code and "gdbserver" whatever the launcher
    needs besides to reach a running program."""

    name: str
    check: Callable
    cases: Sequence
    scope: str = "build"
    systems: tuple = LINUX + BARE_METAL
    needs: tuple = ()
    together: bool = False
    apart: bool = False
    cost: int = 1
    doc: str = ""

    def about(self):
        return " ".join((self.doc or self.check.__doc__).split())


@dataclass
class Context:
    """What every case of a run may need: worked out once."""

    group: str
    program: Optional[str]
    row: dict
    launcher: object
    # What configure makes of the build the environment describes, asked
    # without starting the suite again: configuration() for these groups.
    configure: Optional[Callable] = None

    def setting(self, name):
        """A value configure hands the group (settings.py)."""
        return settings.setting(self.group, name)

    def words(self, error):
        """The target's C library's words for `error` where they are not
        this machine's, or None."""
        return self.row.get("strerror", {}).get(errno.errorcode.get(error)) if error else None

    def text(self, data):
        """`data` with line ends as the target's C runtime writes them to a
        file or a pipe: Windows' text mode makes every line feed CR LF."""
        return data.replace(b"\n", b"\r\n") if self.row["system"] == "Windows" else data


def this_target():
    """This build's row of the target table, by name, as configure described
    the build (a cross build's toolchain file names its row); by hand, a
    cross program's triple alone finds its row, and natively this machine is
    the target."""
    named, triple = settings.get("VORNAK_TARGET"), settings.get("VORNAK_TRIPLE")
    system, processor = settings.get("VORNAK_SYSTEM"), settings.get("VORNAK_PROCESSOR")
    native = (system or platform.system(), processor or platform.machine())
    if named or triple:
        name, complaint = find_row(named, triple, system, processor)
    else:
        name, complaint = find_row(None, None, *native)
    if complaint and (named or triple):
        sys.exit(complaint)
    if complaint:
        return native[1], host_row(*native)
    return name, TARGETS[name]


def make_launcher(row):
    return launcher_for(row, settings.get("VORNAK_EMULATOR"), settings.get("VORNAK_BOARD"))


def package_of(tool):
    """The Debian package that brings `tool`, a program or a file."""
    if tool.startswith("qemu-"):
        return "qemu-user"
    if tool.startswith(locales.SOURCES):
        return locales.PACKAGE
    return PACKAGES.get(tool, tool)


def missing_tools(launcher, group, row):
    """What the group needs and this machine lacks, in one line that says
    what to install, or "". A case that runs in a locale needs the sources
    it is made from, where the case applies."""
    wanted = launcher.tools(group.needs)
    for case in group.cases:
        locale = getattr(getattr(case, "start", None), "locale", None)
        if locale and not not_applicable(row, group, case, launcher):
            wanted += [path for path in locales.sources(locale) if path not in wanted]
    missing = [
        tool
        for tool in wanted
        if not (os.path.exists(tool) if os.path.isabs(tool) else shutil.which(tool))
    ]
    # Where programs run matters only to a group that runs one.
    said = launcher.lacks(group.needs) if group.scope != "once" else []
    if missing:
        packages = sorted({package_of(tool) for tool in missing})
        said.insert(0, f"not found: {', '.join(missing)} (apt-get install {' '.join(packages)})")
    return "; ".join(said)


def features(case):
    start = getattr(case, "start", None)
    return start.features() if start else []


def check_groups(groups):
    """Every case has a name of its own within its group, and what a target
    says cannot apply to it is a group or something a case asks for."""
    problems = []
    known = set(groups)
    for group in groups.values():
        names = [case.name for case in group.cases]
        twice = sorted({name for name in names if names.count(name) > 1})
        if twice:
            problems.append(f"group {group.name}: cases named twice: {twice}")
        known.update(feature for case in group.cases for feature in features(case))
    for target, row in TARGETS.items():
        if row["reached"] not in LAUNCHERS:
            problems.append(f"target {target}: no launcher reaches {row['reached']!r}")
        for what in row.get("not_applicable", {}):
            if what not in known:
                problems.append(
                    f"target {target}: not_applicable names {what!r}, which is "
                    "neither a group nor anything a case asks for"
                )
    return problems


def not_applicable(row, group, case=None, launcher=None):
    """Why the group, or this case of it, cannot apply to the target, or
    where it runs, or None."""
    cannot = row.get("not_applicable", {})
    for what in [group.name, *(features(case) if case else [])]:
        if what in cannot:
            return f"{what}: {cannot[what]}"
    start = getattr(case, "start", None)
    return launcher.cannot_start(start) if launcher and start else None


def selected(cases, pattern):
    if not pattern:
        return list(cases)
    try:
        matcher = re.compile(pattern)
    except re.error:
        matcher = None
    return [
        case
        for case in cases
        if case.name == pattern or (matcher is not None and matcher.search(case.name))
    ]


# What configure says of the suite, each a line of its own.
SAYS_TARGET = "vornak: the suite tests target {target} with {count} groups"
SAYS_CANNOT = "vornak: not applicable to {target}: {why}"
SAYS_MISSING = "vornak: group {group} will fail: {missing}"


def configure(groups, sources):
    """Tells configure, as JSON, what `configuration` makes of this build."""
    print(json.dumps(configuration(groups, sources)))


def configuration(groups, sources):
    """Checks the tables, finds this build's row, and says what configure
    is to know: its groups, each with its cost (which start first) and what
    it lacks on this machine, and which cannot apply to the target, and why,
    in the lines it prints; the settings it is to hand the suite; and
    `sources`, what the suite reads of the sources that the build needs too.
    All of it is read from the environment, as configure hands it over."""
    problems = check_rows() + check_groups(groups)
    if problems:
        sys.exit("\n".join(problems))
    name, row = this_target()
    launcher = make_launcher(row)
    listing, cannot = [], {}
    for group in groups.values():
        if row["system"] not in group.systems:
            continue
        why = not_applicable(row, group)
        if why:
            # One reason may stand for several groups: said once, after them.
            cannot.setdefault(why.split(": ", 1)[1], []).append(group.name)
            continue
        missing = missing_tools(launcher, group, row)
        listing.append(
            {"name": group.name, "scope": group.scope, "cost": group.cost, "missing": missing}
        )
    messages = [SAYS_TARGET.format(target=name, count=len(listing))]
    if cannot:
        why = "; ".join(f"{', '.join(names)}: {why}" for why, names in cannot.items())
        messages.append(SAYS_CANNOT.format(target=name, why=why))
    messages += [
        SAYS_MISSING.format(group=group["name"], missing=group["missing"])
        for group in listing
        if group["missing"]
    ]
    return {
        "target": name,
        "groups": listing,
        "messages": messages,
        "settings": list(settings.SETTINGS),
        "after_build": list(settings.AFTER_BUILD),
        **sources,
    }


def foreign(program):
    """Whether `program` is one that only an emulator can run here: a Windows
    program, a WebAssembly module, or an ELF file for another processor than
    this Python's."""

    def header(path):
        with open(path, "rb") as file:
            return file.read(20)

    theirs, mine = header(program), header(os.path.realpath(sys.executable))
    if theirs[:2] == b"MZ" or theirs[:4] == b"\0asm":
        return True
    # Class, byte order and machine say which processor runs an ELF file.
    return theirs[:4] == mine[:4] == b"\x7fELF" and (theirs[4:6], theirs[18:20]) != (
        mine[4:6],
        mine[18:20],
    )


# The group, context and cases of the run that the workers forked from it
# check side by side.
APART = []


def check_apart(index):
    group, context, cases = APART[0]
    return group.check(context, cases[index])


def run_cases(group, context, cases):
    """Runs the cases, one at a time, together or apart; yields (case,
    problems) in the cases' order."""
    if group.together:
        yield from zip(cases, group.check(context, cases))
    elif group.apart and context.launcher.side_by_side and len(cases) > 1:
        # Processes, not threads: a case starts its program from a child
        # that runs Python code between fork and exec, which threads make
        # unsafe. Each worker inherits the context as it is, by the fork,
        # and is handed only the number of its case.
        # Imported here, not at each start of the suite, which every group pays.
        import multiprocessing

        workers = min(len(cases), 2 * (os.cpu_count() or 1))
        APART[:] = [(group, context, cases)]
        try:
            with multiprocessing.get_context("fork").Pool(workers) as pool:
                yield from zip(cases, pool.imap(check_apart, range(len(cases))))
        finally:
            APART.clear()
    else:
        for case in cases:
            yield case, group.check(context, case)


def usage(groups):
    return (
        f"usage: {sys.argv[0]} GROUP [PROGRAM] [--case NAME_OR_PATTERN] | --list [GROUP] | "
        f"--configure\nPROGRAM is needed by every group but those that test only the "
        f"sources.\ngroups: {', '.join(groups)}"
    )


def listing(groups, arguments):
    if not arguments:
        for group in groups.values():
            systems = "/".join(group.systems)
            print(f"{group.name:13} {group.scope:6} {systems:14} {group.about()}")
        return
    if len(arguments) != 1 or arguments[0] not in groups:
        sys.exit(usage(groups))
    for case in groups[arguments[0]].cases:
        print(case.name)


def main(groups, sources):
    as_a_shell_leaves_us()
    groups = {group.name: group for group in groups}
    arguments = sys.argv[1:]
    if arguments == ["--configure"]:
        configure(groups, sources)
        return
    if arguments[:1] == ["--list"]:
        listing(groups, arguments[1:])
        return
    pattern = settings.get("VORNAK_CASE")
    if "--case" in arguments:
        at = arguments.index("--case")
        if at + 1 >= len(arguments):
            sys.exit(usage(groups))
        pattern = arguments[at + 1]
        del arguments[at : at + 2]
    if not arguments or arguments[0] not in groups or len(arguments) > 2:
        unknown = f"no group {arguments[0]!r}\n" if arguments and arguments[0] not in groups else ""
        sys.exit(unknown + usage(groups))
    group = groups[arguments[0]]
    settings.check_handed(group.name)
    problems = check_groups(groups)
    if problems:
        sys.exit("\n".join(problems))
    if len(arguments) == 1 and group.scope != "once":
        sys.exit(f"{group.name} tests a program: name it\n{usage(groups)}")
    program = os.path.abspath(arguments[1]) if len(arguments) == 2 else None
    if program and not os.path.isfile(program):
        sys.exit(f"no program at {program}")
    board = settings.get("VORNAK_BOARD")
    if program and not settings.get("VORNAK_EMULATOR") and not board and foreign(program):
        sys.exit(
            f"{program} is built for another processor: set VORNAK_EMULATOR to the "
            "command that runs it (qemu-aarch64 -L /usr/aarch64-linux-gnu, say, or node for "
            "WebAssembly) and VORNAK_TRIPLE to its triple (aarch64-linux-gnu, wasm32-wasi; for "
            "a program without an operating system, VORNAK_TARGET to its row, cortex-m3 say), "
            "or run the group through ctest in its build folder"
        )
    if group.scope == "once":
        # A group of the sources alone runs what it builds here, never on a board.
        os.environ.pop("VORNAK_BOARD", None)
    target, row = this_target()
    # What a group of the sources alone builds is for this machine, whatever
    # the build it is run from is for, so it runs here, as a shell would.
    launcher = Native(row) if group.scope == "once" else make_launcher(row)
    # A group never passes for want of a tool: it fails and says what to
    # install, so that no run looks green without having tested.
    missing = missing_tools(launcher, group, row)
    if missing:
        sys.exit(f"{group.name} cannot run: {missing}")
    cases = selected(group.cases, pattern)
    if not cases:
        sys.exit(
            f"no case of {group.name} is named or matches {pattern!r}; "
            f"{sys.argv[0]} --list {group.name} lists them"
        )
    context = Context(
        group.name, program, row, launcher, functools.partial(configuration, groups, sources)
    )
    passed = failed = 0
    apply = []
    for case in cases:
        why = not_applicable(row, group, case, launcher)
        if why:
            print(f"n/a  {case.name}: {why}")
        else:
            apply.append(case)
    if not apply:
        sys.exit(f"no case of {group.name} selected applies to {target}")
    for case, problems in run_cases(group, context, apply):
        if problems:
            failed += 1
            print(f"FAIL {case.name}")
            for problem in problems:
                print(f"     {problem}")
        else:
            passed += 1
            print(f"ok   {case.name}")
        sys.stdout.flush()
    if len(apply) < len(cases):
        print(f"{len(cases) - len(apply)} not applicable to {target}, each said why above")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)

"""The one runner of the suite's groups: works out once what every case
needs (the program, the target's row, the launcher that starts programs for
it), picks the cases the filter names, runs them and reports each ("ok",
"FAIL" with its problems, "n/a" with the reason), then the count, and under
CTest writes each case's result to BUILD/cases/GROUP.xml. A filter that
selects no case fails the run: a run that tested nothing never looks green.
"""

import json
import os
import re
import shutil
import sys
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import settings
import waiting
from registry import LAUNCHERS, foreign, launcher_for, package_of
from launcher import Fault
from native import as_a_shell_leaves_us
from target_table import TARGETS, check_rows, find_row, rowless, withheld

# The project this harness is part of.
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


def this_target():
    """This build's row of the target table, by name, as configure described
    the build (a cross build's toolchain file names its row), else by its
    compiler's triple, and natively this machine is the target. A build the
    table has no row for has one without ABI facts, and so has every build
    where VORNAK_GENERIC withholds them. Returns the row's name, the row and
    what configure is to say of how it was found."""
    named, triple = settings.get("VORNAK_TARGET"), settings.get("VORNAK_TRIPLE")
    system, processor = settings.get("VORNAK_SYSTEM"), settings.get("VORNAK_PROCESSOR")
    if not (named or triple):
        # As platform.system() and platform.machine() say, without loading it.
        here = os.uname()
        system, processor = system or here.sysname, processor or here.machine
    name, complaint, said = find_row(named, triple, system, processor)
    if complaint:
        sys.exit(complaint)
    if name is None:
        return named or triple or processor, rowless(system, processor, triple), said
    generic = settings.get("VORNAK_GENERIC") == "ON"
    return name, withheld(TARGETS[name]) if generic else TARGETS[name], said


def make_launcher(row):
    return launcher_for(row, settings.get("VORNAK_EMULATOR"), settings.get("VORNAK_BOARD"))


def missing_tools(launcher, group, row):
    """What the group needs and this machine lacks, in one line that says
    what to install, or "". A case that runs in a locale needs localedef,
    where the case applies."""
    wanted = launcher.tools(group.needs)
    for case in group.cases:
        locale = getattr(getattr(case, "start", None), "locale", None)
        if locale and not not_applicable(row, group, case, launcher) and "localedef" not in wanted:
            wanted.append("localedef")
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
    if start:
        return start.features()
    return [case.feature] if getattr(case, "feature", "") else []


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
    if launcher and hasattr(case, "cannot_apply"):
        # A case that asks for something of where the program runs says
        # itself why that cannot be had there.
        return case.cannot_apply(launcher)
    start = getattr(case, "start", None)
    return launcher.cannot_start(start) if launcher and start else None


def selected(cases, pattern):
    """The cases whose name holds `pattern` as it is written; where none
    does, those it matches as a regular expression."""
    if not pattern:
        return list(cases)
    plain = [case for case in cases if pattern in case.name]
    if plain:
        return plain
    try:
        matcher = re.compile(pattern)
    except re.error:
        return []
    return [case for case in cases if matcher.search(case.name)]


def write_junit(path, group, results):
    """Each case's result, (name, problems or None, why it cannot apply,
    seconds), as a JUnit report in `path`, as pytest's --junitxml writes
    one: CTest asks for BUILD/cases/GROUP.xml, beside its own report, which
    sees the group alone."""
    suite = ElementTree.Element("testsuite", name=f"vornak.{group}", tests=str(len(results)))
    for name, problems, why, seconds in results:
        case = ElementTree.SubElement(
            suite, "testcase", classname=f"vornak.{group}", name=name, time=f"{seconds:.3f}"
        )
        if why:
            ElementTree.SubElement(case, "skipped", message=f"not applicable: {why}")
        elif problems:
            ElementTree.SubElement(case, "failure", message=problems[0]).text = "\n".join(problems)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ElementTree.ElementTree(suite).write(path, encoding="utf-8")


# What configure says of the suite, each a line of its own.
SAYS_TARGET = (
    "vornak: the suite tests target {target} with {count} groups, {once} of them checking only "
    "the sources ({names}), the same for every build: a plain build leaves those out, and "
    "cmake --workflow --preset sources runs them"
)
SAYS_CANNOT = "vornak: not applicable to {target}: {why}"
SAYS_MISSING = "vornak: group {group} will fail: {missing}"
SAYS_GENERIC = (
    "vornak: the target table gives {target} no ABI facts: the probe reads the routine's "
    "operands by name from the debug information and its returns through gdb, and learns "
    "which instructions multiply from the control functions, as wherever gdb knows the "
    "processor"
)


def configure(groups, sources):
    """Tells configure, as JSON, what `configuration` makes of this build;
    `groups` by name."""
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
    name, row, said = this_target()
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
            {
                "name": group.name,
                "scope": group.scope,
                "cost": group.cost,
                "timeout": waiting.seconds(launcher.group_wait),
                "missing": missing,
            }
        )
    once = [group["name"] for group in listing if group["scope"] == "once"]
    messages = [
        SAYS_TARGET.format(target=name, count=len(listing), once=len(once), names=", ".join(once))
    ]
    if said:
        messages.append(said)
    if "args" not in row:
        messages.append(SAYS_GENERIC.format(target=name))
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
        "fixtures": {name: waiting.seconds(wait) for name, wait in waiting.FIXTURES.items()},
        "settings": list(settings.SETTINGS),
        "after_build": list(settings.AFTER_BUILD),
        "site": settings.SITE,
        **sources,
    }


# The group, context and cases of the run that the workers forked from it
# check side by side.
APART = []


def check_apart(index):
    group, context, cases = APART[0]
    return check(group, context, cases[index])


def check(group, context, case):
    """The problems of `case`; a fault of what the suite drives is one."""
    try:
        return group.check(context, case)
    except Fault as fault:
        return [f"the suite could not run the case: {fault}"]


def run_cases(group, context, cases):
    """Runs the cases, one at a time, together or apart; yields (case,
    problems) in the cases' order."""
    if group.together:
        yield from zip(cases, group.check(context, cases))
    elif group.apart and context.launcher.side_by_side and len(cases) > 1:
        yield from run_apart(group, context, cases)
    else:
        for case in cases:
            yield case, check(group, context, case)


def run_apart(group, context, cases):
    """Runs the cases side by side, in processes, not threads: a case starts
    its program from a child that runs Python code between fork and exec,
    which threads make unsafe. Each worker inherits the context as it is, by
    the fork, and is handed only the number of its case."""
    # Imported here, not at each start of the suite, which every group pays.
    import multiprocessing

    workers = min(len(cases), 2 * (os.cpu_count() or 1))
    APART[:] = [(group, context, cases)]
    try:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            yield from zip(cases, pool.imap(check_apart, range(len(cases))))
    finally:
        APART.clear()


def refuse(said):
    """Ends a call the command cannot take, as command-line tools do: what
    is wrong and the usage on standard error, and status 2."""
    print(said, file=sys.stderr)
    sys.exit(2)


def usage(groups):
    return (
        f"usage: {sys.argv[0]} GROUP [PROGRAM] [--case TEXT] [--junit FILE] | --list [GROUP] "
        "| --configure | --help\nPROGRAM is needed by every group but those that test only the "
        "sources; --case picks the cases whose name holds TEXT, or else matches it as a "
        "regular expression; --junit writes each case's result to FILE, a JUnit report."
        f"\ngroups: {', '.join(groups)}"
    )


def listing(groups, arguments):
    if not arguments:
        rows = [(g.name, g.scope, "/".join(g.systems), g.about()) for g in groups.values()]
        widths = [max(len(row[column]) for row in rows) for column in range(3)]
        for row in rows:
            print("  ".join(f"{cell:{width}}" for cell, width in zip(row, widths)), row[3])
        return
    if len(arguments) != 1 or arguments[0] not in groups:
        refuse(usage(groups))
    for case in groups[arguments[0]].cases:
        print(case.name)


def main(suite):
    """Runs what the arguments ask of `suite` (vornak_test.SUITE): its
    `names`, each group's module by the group's name; `load(name)`, that
    group's module's groups; `every()`, all of them; `sources()`, what the
    build needs of the suite's sources. A group's run loads its own module
    alone."""
    as_a_shell_leaves_us()
    arguments = sys.argv[1:]
    if arguments in (["--help"], ["-h"]):
        print(usage(suite.names))
    elif arguments == ["--configure"]:
        configure(suite.every(), suite.sources())
    elif arguments[:1] == ["--list"]:
        listing(suite.every(), arguments[1:])
    else:
        sys.exit(run_group(suite, *parsed(suite, arguments)))


def parsed(suite, arguments):
    """The group, the program and the case filter the arguments name; ends
    the run, saying why, where they name none."""
    groups = suite.names
    pattern = settings.get("VORNAK_CASE")
    report = None
    for option in ("--case", "--junit"):
        if option in arguments:
            at = arguments.index(option)
            if at + 1 >= len(arguments):
                refuse(f"{option} takes a value\n{usage(groups)}")
            if option == "--case":
                pattern = arguments[at + 1]
            else:
                report = arguments[at + 1]
            del arguments[at : at + 2]
    if not arguments or arguments[0] not in groups or len(arguments) > 2:
        unknown = f"no group {arguments[0]!r}\n" if arguments and arguments[0] not in groups else ""
        refuse(unknown + usage(groups))
    group = suite.load(arguments[0])[arguments[0]]
    if len(arguments) == 1 and group.scope != "once":
        refuse(f"{group.name} tests a program: name it\n{usage(groups)}")
    program = os.path.abspath(arguments[1]) if len(arguments) == 2 else None
    # Whatever the group, the build it is given is described beside it.
    described = bool(program) and settings.read_site(program)
    if group.scope == "once":
        # It tests only the sources: the program need not be built.
        program = None
    elif program and os.path.isdir(program):
        named = [os.path.join(program, name) for name in ("vornak", "vornak.exe")]
        sys.exit(
            f"{program} is a folder: name the program in it, "
            f"{next((path for path in named if os.path.isfile(path)), named[0])}"
        )
    elif program and not os.path.isfile(program):
        build = settings.get("VORNAK_BUILD_DIR") or os.path.dirname(program)
        sys.exit(f"no program at {program}: build it first (cmake --build {build})")
    elif program and not os.access(program, os.R_OK):
        sys.exit(f"{program} cannot be read: give yourself read permission, or build it again")
    elif program and not described:
        folder = os.path.dirname(program)
        sys.exit(
            f"no {settings.SITE} beside {program}: configure writes it into the build folder, "
            "with what the groups must know of the build; configure and build that folder "
            f"first (cmake -S {SOURCE_TREE} -B {folder} && cmake --build {folder})"
        )
    board = settings.get("VORNAK_BOARD")
    if program and not settings.get("VORNAK_EMULATOR") and not os.access(program, os.X_OK):
        sys.exit(f"{program} cannot run: it is not executable (chmod +x it, or build it again)")
    if program and not settings.get("VORNAK_EMULATOR") and not board and foreign(program):
        triple = settings.get("VORNAK_TRIPLE")
        example = f"qemu-{triple.split('-')[0]} -L /usr/{triple}" if triple else "qemu-ARCH"
        sys.exit(
            f"{program} is built for another processor{f' ({triple})' if triple else ''}, "
            "and its build names no emulator to run it here: name one in its toolchain file, "
            f"as set(CMAKE_CROSSCOMPILING_EMULATOR {example}) say, and configure a new build "
            "folder with it (VORNAK_EMULATOR names one for a single run)"
        )
    return group, program, pattern, report


def run_group(suite, group, program, pattern, report):
    """Runs the cases of `group` that `pattern` selects, each reported as it
    is done; returns the exit status."""
    settings.check_handed(group.name)
    if group.scope == "once":
        # A group of the sources alone runs what it builds here, as a shell
        # would, whatever the build it is run from is for: never on a board.
        os.environ.update(VORNAK_BOARD="")
    target, row, _ = this_target()
    if row["system"] not in group.systems:
        sys.exit(
            f"{group.name} tests programs for {', '.join(group.systems)}, and {target}'s are "
            f"for {row['system']}: vornak_test.py --list shows which systems each group tests"
        )
    launcher = launcher_for(row, "") if group.scope == "once" else make_launcher(row)
    # A group never passes for want of a tool: it fails and says what to
    # install, so that no run looks green without having tested.
    missing = missing_tools(launcher, group, row)
    if missing:
        sys.exit(f"{group.name} cannot run: {missing}")
    cases = selected(group.cases, pattern)
    if not cases:
        sys.exit(f"no case of {group.name} holds or matches {pattern!r}; --list {group.name}")
    whys = [not_applicable(row, group, case, launcher) for case in cases]
    results = [(case.name, None, why, 0.0) for case, why in zip(cases, whys) if why]
    for name, _, why, _ in results:
        print(f"n/a  {name}: {why}")
    apply = [case for case, why in zip(cases, whys) if not why]
    if not apply:
        sys.exit(f"no case of {group.name} selected applies to {target}")
    context = Context(
        group.name, program, row, launcher, lambda: configuration(suite.every(), suite.sources())
    )
    # Cases checked together share their time evenly; any other case is
    # given the time since the one before it was done.
    clock = started = time.monotonic()
    ran = []
    for case, problems in run_cases(group, context, apply):
        print(f"FAIL {case.name}" if problems else f"ok   {case.name}", *problems, sep="\n     ")
        sys.stdout.flush()
        ran.append((case.name, problems, None, time.monotonic() - clock))
        clock = time.monotonic()
    if group.together:
        ran = [(*result[:3], (clock - started) / len(ran)) for result in ran]
    if report:
        write_junit(report, group.name, results + ran)
    if len(apply) < len(cases):
        print(f"{len(cases) - len(apply)} not applicable to {target}, each said why above")
    failed = sum(1 for _, problems, _, _ in ran if problems)
    print(f"{len(ran) - failed} passed, {failed} failed")
    return 1 if failed else 0

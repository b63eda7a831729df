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

from vornak_suite.core import site as facts
from vornak_suite.core import ending, waits
from vornak_suite.core.commands import Mistake
from vornak_suite.launchers.base import Fault
from vornak_suite.probe import symbols
from vornak_suite.launchers.registry import LAUNCHERS, launcher_for, package_of
from vornak_suite.table.rows import TARGETS, check_rows, find_row, rowless
from .group import Context
from . import endings
from .junit import Result, write_junit


def this_target(site):
    """This build's row of the target table, by name, as configure described
    the build (a cross build's toolchain file names its row), else by its
    compiler's triple, and natively this machine is the target. A build the
    table has no row for has one without ABI facts, and so has every build
    where VORNAK_GENERIC withholds them. Returns the row's name, the row and
    what configure is to say of how it was found."""
    named, triple, system, processor = site.target, site.triple, site.system, site.processor
    if not (named or triple):
        # As platform.system() and platform.machine() say, without loading it.
        here = os.uname()
        system, processor = system or here.sysname, processor or here.machine
    name, complaint, said = find_row(named, triple, system, processor)
    if complaint:
        raise Mistake(complaint)
    if name is None:
        return named or triple or processor, rowless(system, processor, triple), said
    return name, TARGETS[name].withheld() if site.generic else TARGETS[name], said


def missing_tools(launcher, group, row, program=None):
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
    # gdb finds the routine by its symbols, which an installed program may
    # have left in a package of their own.
    if "gdb" in group.needs and launcher.site.installed and program:
        unfound = symbols.unfound(program)
        if unfound:
            said.append(unfound)
    emulator = launcher.site.emulator[0] if launcher.site.emulator else None
    if emulator in missing and package_of(emulator) == os.path.basename(emulator):
        # No package is known to bring it: a name the build or this run gave.
        missing.remove(emulator)
        said.insert(
            0,
            f"{emulator}, the emulator this build's programs run under (VORNAK_EMULATOR, or "
            "the toolchain file's CMAKE_CROSSCOMPILING_EMULATOR), is not a program here: "
            "install it, or name one that is",
        )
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
        if row.reached not in LAUNCHERS:
            problems.append(f"target {target}: no launcher reaches {row.reached!r}")
        for what in row.not_applicable:
            if what not in known:
                problems.append(
                    f"target {target}: not_applicable names {what!r}, which is "
                    "neither a group nor anything a case asks for"
                )
    return problems


# Why a check of how a program was built cannot apply to an installed one.
INSTALLED = "an installed program, whose build, and what it made beside it, is not this folder"


def not_applicable(row, group, case=None, launcher=None):
    """Why the group, or this case of it, cannot apply to the target, or
    where it runs, or None."""
    cannot = row.not_applicable
    for what in [group.name, *(features(case) if case else [])]:
        if what in cannot:
            return f"{what}: {cannot[what]}"
    if launcher and launcher.site.installed:
        if group.this_build:
            return f"{group.name}: {INSTALLED}"
        if getattr(case, "this_build", False):
            return f"this build's own: {INSTALLED}"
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


# What configure says of the suite, each a line of its own.
SAYS_TARGET = (
    "vornak: the suite tests target {target} with {count} groups, {once} of them checking only "
    "the sources ({names}), the same for every build: a plain build leaves those out, and "
    "cmake --workflow --preset sources runs them"
)
SAYS_CANNOT = "vornak: not applicable to {target}: {why}"
SAYS_MISSING = "vornak: group {group} will fail: {missing}"
SAYS_ALL_MISSING = "vornak: groups {groups} will fail: {missing}"
SAYS_GENERIC = (
    "vornak: the target table gives {target} no ABI facts: the probe reads the routine's "
    "operands by name from the debug information and its returns through gdb, and learns "
    "which instructions multiply from the control functions, as wherever gdb knows the "
    "processor"
)


def configure(site, located, sources):
    """Tells configure, as JSON, what `configuration` makes of this build;
    `located`, each group with its module, by the group's name."""
    print(json.dumps(configuration(site, located, sources)))


def configuration(site, located, sources):
    """Checks the tables, finds this build's row, and says what configure
    is to know: its groups, each with its cost (which start first) and what
    it lacks on this machine, and which cannot apply to the target, and why,
    in the lines it prints; the settings it is to hand the suite; and
    `sources`, what the suite reads of the sources that the build needs too.
    All of it is read from `site`, as configure hands it over."""
    groups = {name: group for name, (_, group) in located.items()}
    problems = check_rows() + check_groups(groups)
    if problems:
        raise Mistake("\n".join(problems))
    name, row, said = this_target(site)
    launcher = launcher_for(row, site)
    listing, cannot = [], {}
    for module, group in located.values():
        if row.system not in group.systems:
            continue
        why = not_applicable(row, group, launcher=launcher)
        if why:
            # One reason may stand for several groups: said once, after them.
            cannot.setdefault(why.split(": ", 1)[1], []).append(group.name)
            continue
        missing = missing_tools(launcher, group, row)
        listing.append(
            {
                "name": group.name,
                "module": module,
                "scope": group.scope,
                "cost": cost_of(group, launcher),
                "critical": group.critical,
                "alone": group.alone,
                "timeout": launcher.facts.group_wait.seconds,
                "missing": missing,
            }
        )
    once = [group["name"] for group in listing if group["scope"] == "once"]
    messages = [
        SAYS_TARGET.format(target=name, count=len(listing), once=len(once), names=", ".join(once))
    ]
    if said:
        messages.append(said)
    if row.abi is None:
        messages.append(SAYS_GENERIC.format(target=name))
    if cannot:
        why = "; ".join(f"{', '.join(names)}: {why}" for why, names in cannot.items())
        messages.append(SAYS_CANNOT.format(target=name, why=why))
    # One line for each thing lacking, however many groups it fails (a
    # board that cannot be reached fails them all).
    failing = {}
    for group in listing:
        if group["missing"]:
            failing.setdefault(group["missing"], []).append(group["name"])
    messages += [
        SAYS_MISSING.format(group=names[0], missing=missing)
        if len(names) == 1
        else SAYS_ALL_MISSING.format(groups=", ".join(names), missing=missing)
        for missing, names in failing.items()
    ]
    return {
        "target": name,
        "groups": listing,
        "messages": messages,
        "fixtures": {name: wait.seconds for name, wait in waits.FIXTURES.items()},
        "settings": facts.names("configure"),
        "after_build": facts.names("built"),
        "site": facts.SITE,
        **sources,
    }


def shares_a_server(group, launcher):
    """Whether the group's cases kill what a fixture keeps here for every
    group and case (Wine's server, a board's relay)."""
    return group.alone and launcher.dies("server")[1] is None


def cost_of(group, launcher):
    """CTest's COST: the groups start in its order, the costliest first. One
    that kills what a fixture keeps for every group starts last: CI saw it
    upset the routine's group run right after it, under Wine."""
    return 0 if shares_a_server(group, launcher) else group.cost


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
    elif group.apart and spare(group, context.launcher) and len(cases) > 1:
        yield from run_apart(group, context, cases)
    else:
        for case in cases:
            yield case, check(group, context, case)


def spare(group, launcher):
    """Whether the group's cases may run side by side here: where the
    launcher lets them, with processors to spare (on FEW, the workers' start
    and their forks cost what they save), and none of them kills what the
    others use."""
    return (
        launcher.side_by_side
        and len(os.sched_getaffinity(0)) > FEW
        and not shares_a_server(group, launcher)
    )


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
        with multiprocessing.get_context("fork").Pool(workers, endings.in_a_worker) as pool:
            yield from zip(cases, pool.imap(check_apart, range(len(cases))))
    finally:
        APART.clear()


# How much less than its share of the processor a group that is not the
# critical one takes, in nice's steps, on a machine of FEW processors or
# fewer. Inside the aarch64 machine (two) the README's test took 20.6 s
# with it and 26.9 s without.
YIELDING = 10
FEW = 2


def run_group(site, group, program, pattern, report, configure):
    """Runs the cases of `group` that `pattern` selects, each reported as it
    is done; returns the exit status. `configure(site)` is what configure
    makes of the build `site` describes, for the groups that check it."""
    problems = site.problems(group.name)
    if problems:
        raise Mistake(problems)
    if group.scope == "once":
        # A group of the sources alone runs what it builds here, as a shell
        # would, whatever the build it is run from is for: never on a board.
        site = site._replace(board="", emulator="")
    target, row, _ = this_target(site)
    if row.system not in group.systems:
        raise Mistake(
            f"{group.name} tests programs for {', '.join(group.systems)}, and {target}'s are "
            f"for {row.system}: vornak_test.py --list shows which systems each group tests"
        )
    if not (group.critical or group.timed) and len(os.sched_getaffinity(0)) <= FEW:
        # Beside the critical group, on as few processors as a slow machine
        # has, a group that takes its full share would have the critical
        # group wait at each of its hundreds of stops: it yields instead,
        # and takes what the critical group leaves. On more, it would only
        # yield to whatever else runs beside the test (CI's other presets).
        os.nice(YIELDING)
    launcher = launcher_for(row, site)
    # A group never passes for want of a tool: it fails and says what to
    # install, so that no run looks green without having tested.
    missing = missing_tools(launcher, group, row, program)
    if missing:
        raise Mistake(f"{group.name} cannot run: {missing}")
    cases = selected(group.cases, pattern)
    if not cases:
        raise Mistake(f"no case of {group.name} holds or matches {pattern!r}; --list {group.name}")
    whys = [not_applicable(row, group, case, launcher) for case in cases]
    results = [Result(case.name, why=why) for case, why in zip(cases, whys) if why]
    for result in results:
        print(f"n/a  {result.name}: {result.why}")
    apply = [case for case, why in zip(cases, whys) if not why]
    if not apply:
        raise Mistake(f"no case of {group.name} selected applies to {target}")
    context = Context(group.name, program, row, launcher, site, configure)
    # Cases checked together share their time evenly; any other case is
    # given the time since the one before it was done.
    clock = started = time.monotonic()
    ran = []
    for case, problems in run_cases(group, context, apply):
        ending.check()
        print(f"FAIL {case.name}" if problems else f"ok   {case.name}", *problems, sep="\n     ")
        sys.stdout.flush()
        ran.append(Result(case.name, problems, seconds=time.monotonic() - clock))
        clock = time.monotonic()
    if group.together:
        ran = [result._replace(seconds=(clock - started) / len(ran)) for result in ran]
    if report:
        write_junit(report, group.name, results + ran)
    if len(apply) < len(cases):
        print(f"{len(cases) - len(apply)} not applicable to {target}, each said why above")
    failed = sum(1 for result in ran if result.problems)
    print(f"{len(ran) - failed} passed, {failed} failed")
    return 1 if failed else 0


def listing(groups, arguments, refused):
    """The groups, a line each, or the cases of the one named."""
    if not arguments:
        rows = [(g.name, g.scope, "/".join(g.systems), g.about()) for g in groups.values()]
        widths = [max(len(row[column]) for row in rows) for column in range(3)]
        for row in rows:
            print("  ".join(f"{cell:{width}}" for cell, width in zip(row, widths)), row[3])
        return
    if len(arguments) != 1 or arguments[0] not in groups:
        raise refused()
    for case in groups[arguments[0]].cases:
        print(case.name)

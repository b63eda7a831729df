"""What is checked of the routine: that the program's own calls enter it as
its rules say, for the table's operands and any others, watched by the
probe; and that its machine code adds and never multiplies."""

import os
import re
import socket
from typing import NamedTuple

from .expected import CALLS, Call, field, levels
from vornak_suite.probe.contract import ROUTINE as ROUTINE_NAME
from vornak_suite.run.group import LOCAL, WINDOWS, Group
from .verdicts import Case, own_check
from vornak_suite.probe import controls
from vornak_suite.core import listeners, processes
from vornak_suite.probe.controls import CONTROLS, KINDS


# --- the routine really runs -------------------------------------------------


def probe_problems(seen):
    if "error" in seen:
        return [f"probe failed: {seen['error']}"]
    one = len(seen["symbols"]) == 1
    return [] if one else [f"the routine is not one function: {seen['symbols']}"]


def call_problems(call, row):
    """What is wrong with one call of the driver's, as the probe saw it: each
    level is entered with m held and n one less than the level above, and
    hands back m more than the level below it."""
    m, n, product, depth = row
    entries = [{"m": m, "n": n - level, "depth": level + 1} for level in range(depth)]
    returns = [product - m * (depth - 1 - level) for level in range(depth)]
    problems = []
    if call["entries"] != entries:
        problems.append(f"entries {call['entries']}, expected {entries}")
    if call["returns"] != returns:
        problems.append(f"results handed back {call['returns']}, expected {returns}")
    if call["result"] != product:
        problems.append(f"result {call['result']}, expected {product}")
    return [f"{ROUTINE_NAME}({m}, {n}): {problem}" for problem in problems]


def run_problems(context, run, rows):
    """What is wrong with one probed run as a whole, whatever its calls: how
    it ended, how many calls the driver made, and what it printed."""
    if "error" in run:
        return [f"probe failed: {run['error']}"]
    problems = []
    if "cut_short" in run:
        problems.append(f"cut short after {run['cut_short']} entries into the routine")
    elif "exit_signal" in run:
        problems.append(f"killed by signal {run['exit_signal']}")
    elif run.get("exit_code") != 0:
        problems.append(f"exit status {run.get('exit_code')}")
    calls = run.get("calls", [])
    if len(calls) != len(rows):
        problems.append(f"{len(calls)} calls from the driver, expected {len(rows)}")
    printed = context.launcher.text(b"".join(field(row.product) for row in rows))
    if run.get("stdout") != printed:
        problems.append(f"standard output {run.get('stdout')!r}, expected {printed!r}")
    return problems


def entry_limit(rows):
    """Enough entries to show a wrong program going deeper than it should."""
    return 2 * sum(row.depth for row in rows) + 10


def probed(context, batches):
    """Runs the program under the probe once for each batch of (the
    operands that replace the driver's first ones, every row the run is to
    make), all under one start of the probe; returns, for each run, the
    problems of the run as a whole and those of each row."""
    runs = [{"calls": replaced, "limit": entry_limit(rows)} for replaced, rows in batches]
    seen = context.launcher.probe(context.program, runs)
    whole = probe_problems(seen)
    if not whole and len(seen["runs"]) != len(runs):
        whole = [f"{len(seen['runs'])} runs reported, expected {len(runs)}"]
    if whole:
        return [(whole, [[] for _ in rows]) for _, rows in batches]
    results = []
    for run, (_, rows) in zip(seen["runs"], batches):
        calls = run.get("calls", [])
        each = [
            call_problems(calls[index], row) if index < len(calls) else []
            for index, row in enumerate(rows)
        ]
        results.append((run_problems(context, run, rows), each))
    return results


class Exercise(NamedTuple):
    """A case: the program's own calls, none replaced."""

    name: str


class Routine(NamedTuple):
    name: str
    call: Call


def routine_case(kind, m, n):
    return Routine(f"{kind} {ROUTINE_NAME}({m}, {n})", Call(m, n, m * n, levels(m, n)))


class Unheard(NamedTuple):
    name: str


# Whatever reaches the program while the probe runs, no other user may.
UNHEARD = Unheard("no TCP port of the suite's listens while the routine is probed")


# The routine's rules at their edges and beyond the table; the largest
# products also show the field holding ten digits.
EDGES = [
    (5, 0),
    (0, 23),
    (0, 0),
    (5, 1),
    (1, 17),
    (1, 1),
    (5, 4),
    (4, 5),
    (2, 17),
    (17, 2),
    (2147483647, 1),
    (1, 2147483647),
    (1073741823, 2),
]
ROUTINE = (
    [UNHEARD, Exercise("the case table's calls enter the routine as its rules say")]
    + [routine_case("edge", m, n) for m, n in EDGES]
    + [
        # Every product up to 12 by 12: only both operands at least 2 recurse.
        routine_case("sweep", m, n)
        for m in range(13)
        for n in range(13)
    ]
)


def the_suites(context):
    """The processes that are the suite's: this one, what it started, and
    what its launcher's programs run beside."""
    return {os.getpid()} | processes.descendants() | context.launcher.kin()


def unseen_listener(context):
    """Why the watch would miss a port: it is shown one of this process's
    own, opened and closed while it looks."""
    watch = listeners.Watch(lambda: the_suites(context))
    with socket.socket() as control:
        control.bind(("127.0.0.1", 0))
        control.listen()
        watch.look()
    if not watch.found:
        return [f"the watch missed a port opened on purpose ({control.getsockname()})"]
    return []


def check_routine(context, cases):
    """The table's own calls, and any operands handed to the routine in place
    of the table's, enter it by its rules; one run of the program takes as
    many cases as the table has rows, each printed in its field, and one
    start of the probe takes every run. And while every run is probed, no
    TCP port of the suite's listens: a stub, a gdbserver or an inspector
    another user could reach."""
    heard = [case for case in cases if isinstance(case, Unheard)]
    cases = [case for case in cases if not isinstance(case, Unheard)]
    missed = unseen_listener(context) if heard else []
    with listeners.Watch(lambda: the_suites(context)) as watch:
        verdicts = check_calls(context, cases)
    quiet = missed + [f"a TCP port: {port}" for port in watch.found]
    return [quiet for _ in heard] + verdicts


def check_calls(context, cases):
    """Each case's problems, in the order of `cases`: a run of the table's
    own calls for each Exercise, whose every row is its own, and the
    replaced operands of the others, as many to a run as the table has
    rows."""
    batches, owners = [], []  # each run's batch, and the cases that own it
    for index, case in enumerate(cases):
        if isinstance(case, Exercise):
            batches.append(([], CALLS))
            owners.append([index])
    replacing = [index for index, case in enumerate(cases) if not isinstance(case, Exercise)]
    for first in range(0, len(replacing), len(CALLS)):
        batch = replacing[first : first + len(CALLS)]
        calls = [cases[index].call for index in batch]
        batches.append(([[call.m, call.n] for call in calls], calls + CALLS[len(batch) :]))
        owners.append(batch)
    verdicts = [None] * len(cases)
    for (replaced, _), batch, (shared, each) in zip(batches, owners, probed(context, batches)):
        if not replaced:
            verdicts[batch[0]] = shared + [problem for problems in each for problem in problems]
            continue
        # The table's own rows after the replaced ones belong to every case.
        rest = [problem for problems in each[len(replaced) :] for problem in problems]
        for place, index in enumerate(batch):
            verdicts[index] = shared + each[place] + rest
    return verdicts


def flagged(pattern, code):
    return [line.strip() for line in code.splitlines() if re.search(pattern, line)]


def shapes(code):
    """Each instruction of a disassembly (gdb's or wasm-objdump's) as its
    shape, a pair of its mnemonic and its operands, with every register
    written R and a branch's target as the function it goes to, so that an
    instruction has one shape in whatever function and with whatever
    registers it is."""
    found = []
    for line in code.splitlines():
        text = re.match(r"\s*(?:=>\s*)?0x[0-9a-fA-F]+(?: <[^>]*>)?:\s+(.*)", line) or re.match(
            r"\s*[0-9a-f]+:[0-9a-f ]*\|\s*(.*)", line
        )
        if not text or text[1].startswith("(data"):
            continue
        # A comment: gdb's, for x86, AArch64 or Arm.
        text = re.sub(r"\s+(#|//|;|@)\s.*$", "", text[1])
        # Padding between functions, which a disassembly without symbol
        # sizes (Windows') reads as the end of the function before it, does
        # nothing: neither multiplying nor adding.
        if re.search(r"(^|\s)nop", text):
            continue
        mnemonic, _, operands = text.strip().partition(" ")
        mnemonic, _, more = mnemonic.partition("\t")
        operands = re.sub(r"(0x)?[0-9a-fA-F]+\s*<([^>+]+)(\+[^>]*)?>", r"<\2>", more + operands)
        operands = re.sub(r"(?<![\w#$.<])%?[A-Za-z_][\w.]*(?![\w>])", "R", operands)
        found.append((mnemonic, re.sub(r"\s+", "", operands)))
    return found


class Learned(NamedTuple):
    """What the control functions teach of this build's instructions."""

    multiplies: set  # shapes that multiply
    foreign: set  # mnemonics that multiply in any shape
    adds: set  # mnemonics that add

    def multiplying(self, code):
        return [
            f"{mnemonic} {operands}".strip()
            for mnemonic, operands in shapes(code)
            if (mnemonic, operands) in self.multiplies or mnemonic in self.foreign
        ]

    def adding(self, code):
        return [mnemonic for mnemonic, _ in shapes(code) if mnemonic in self.adds]


class Given(NamedTuple):
    """The row's own patterns, where it keeps its ABI facts."""

    row: dict

    def multiplying(self, code):
        return flagged(self.row.abi.multiplies, code)

    def adding(self, code):
        return flagged(self.row.abi.adds, code)


def learned(code):
    """The pattern the controls' code teaches. Each multiplying control has
    instructions no other kind has: a mnemonic none of them uses (which then
    multiplies in any shape), or else a shape none of them has. Of these,
    the fewest that cover every multiplying control are what multiplies, so
    that a constant loaded for a multiply is not taken for one. What adds is
    every mnemonic of the adding controls that the moving ones never use."""
    by_kind = {kind: {} for kind in KINDS}
    for name, text in code.items():
        by_kind[name.split("_", 1)[0]][name] = set(shapes(text))
    others = set().union(*(found for kind in KINDS[1:] for found in by_kind[kind].values()))
    other_mnemonics = {mnemonic for mnemonic, _ in others}
    covers = {}
    for name, found in by_kind["control"].items():
        for mnemonic, operands in found - others:
            feature = (mnemonic, None if mnemonic not in other_mnemonics else operands)
            covers.setdefault(feature, set()).add(name)
    chosen, uncovered = [], set().union(set(), *covers.values())
    # Mnemonics first: a shape of a shared mnemonic is chosen only for a
    # control that no mnemonic of its own tells from the others.
    for whole in (True, False):
        kind = sorted((f for f in covers if (f[1] is None) == whole), key=repr)
        while kind and uncovered & set().union(*(covers[f] for f in kind)):
            best = max(kind, key=lambda feature: len(covers[feature] & uncovered))
            chosen.append(best)
            uncovered -= covers[best]
    adding = {mnemonic for found in by_kind["adding"].values() for mnemonic, _ in found}
    moving = {mnemonic for found in by_kind["moving"].values() for mnemonic, _ in found}
    return Learned(
        {feature for feature in chosen if feature[1] is not None},
        {mnemonic for mnemonic, operands in chosen if operands is None},
        adding - moving,
    )


def arithmetic_problems(pattern, code):
    """What is wrong with the routine's instructions: no add, or a multiply."""
    problems = []
    multiplies = pattern.multiplying(code)
    if multiplies:
        problems.append(f"multiplying instructions: {multiplies}")
    if not pattern.adding(code):
        problems.append("no addition in the routine")
    return problems


# The controls' code and the routine's, by the controls program and the
# program: read once for the cases that judge by them, by one start of gdb.
CONTROLS_SEEN = {}


def controls_and_routine(context):
    """The report of the controls' code, with the program's routine as
    "also", and the bytes the twin's case compares as "pairs", where the
    same gdb reads them."""
    key = context.need("controls"), context.program
    if key not in CONTROLS_SEEN:
        CONTROLS_SEEN[key] = context.launcher.machine_code(
            key[0], CONTROLS, also=key[1], pairs=twin_pairs(context)
        )
    return CONTROLS_SEEN[key]


def twin_pairs(context):
    """What the twin's case compares, each a file with debug information and
    the file it must match: the objects, then the programs; none where this
    build made no twin, or the program is an installed one."""
    site = context.site
    if site.installed or not (site.debug_twin and site.object and site.debug_object):
        return []
    return [(site.debug_object, site.object), (site.debug_twin, context.program)]


def controls_pattern(context):
    """The controls' code, checked, and the pattern to judge the routine by:
    the row's, or the one the controls teach; or the problems."""
    seen = controls_and_routine(context)
    if "error" in seen:
        return None, [f"probe failed: {seen['error']}"]
    problems = [
        f"{name} of controls.cpp is not in its program"
        for name in sorted(controls.names() - set(seen["code"]))
    ]
    multiplying = {name: code for name, code in seen["code"].items() if name.startswith("control_")}
    if not multiplying:
        problems.append("the controls program has no control_ function")
    pattern = Given(context.row) if context.row.abi is not None else learned(seen["code"])
    if isinstance(pattern, Learned) and not pattern.adds:
        problems.append("the adding controls teach no instruction that adds")
    for name, code in sorted(multiplying.items()):
        if not pattern.multiplying(code):
            told = "" if isinstance(pattern, Given) else " (it cannot be told from adding)"
            problems.append(f"nothing flagged in {name}{told}:\n{code}")
    return pattern, problems


def check_controls(context):
    return controls_pattern(context)[1]


def check_routine_code(context):
    pattern, problems = controls_pattern(context)
    if problems:
        return ["the controls teach no pattern: see the case of the controls"]
    seen = controls_and_routine(context)["also"]
    problems = probe_problems(seen)
    if not problems:
        code = next(iter(seen["code"].values()))
        problems += arithmetic_problems(pattern, code)
    return problems


def same_functions(context, program, twin, compare, seen=None):
    """What differs between the functions the twin's debug information gives
    the program's source and the same places in `program`, as `compare`
    (a report's line of a function to what must be equal) sees them: as
    `seen` reports them, where they were read with the controls."""
    if seen is None:
        seen = context.launcher.code_bytes(twin, program)
    if "error" in seen:
        return [f"probe failed on {twin} and {program}: {seen['error']}"]
    if ROUTINE_NAME not in " ".join(seen["bytes"].values()):
        return [f"{twin}: its debug information has no {ROUTINE_NAME}: {seen['bytes']}"]
    return [
        f"at {where} of {os.path.basename(program)}: {seen['also'].get(where)}; "
        f"{os.path.basename(twin)}: {theirs}"
        for where, theirs in sorted(seen["bytes"].items())
        if compare(seen["also"].get(where, "")) != compare(theirs)
    ]


def check_twin(context):
    """The debug information the probe reads comes from a twin of the
    program. The compiler's code for the source must be the same with debug
    information as without, byte for byte; and linked, each function must
    be where and as long as it is in the program. (A linker may move data
    when debug information makes an unwinding table longer, as Clang's does
    for MIPS, and so change an address within an instruction.)"""
    twin = context.need("debug_twin")
    if not twin:
        return ["configure built no twin of the program with debug information"]
    objects = context.need("object"), context.need("debug_object")
    read = controls_and_routine(context).get("pairs") or [None, None]
    problems = same_functions(context, *objects, lambda line: line.rsplit(": ", 1)[1], read[0])
    return problems + same_functions(
        context, context.program, twin, lambda line: line.rsplit(", ", 1)[0], read[1]
    )


MACHINE_CODE = [
    Case("the pattern flags every control function", check_controls),
    Case("the routine adds and never multiplies", check_routine_code),
    Case(
        "the twin with debug information has the program's code, function for function",
        check_twin,
        feature="debug information",
        this_build=True,
    ),
]


GROUPS = [
    Group(
        "routine",
        check_routine,
        ROUTINE,
        systems=LOCAL + WINDOWS,
        needs=("gdb", "gdbserver"),
        together=True,
        cost=3,
        critical=True,
    ),
    Group(
        "machine-code",
        own_check,
        MACHINE_CODE,
        systems=LOCAL + WINDOWS,
        needs=("gdb", "readelf"),
        # Second only to the routine's, inside an emulated machine.
        cost=2,
        doc="The routine's machine code adds and never multiplies, by a pattern that flags "
        "each control function built by the same compiler with the same flags.",
    ),
]

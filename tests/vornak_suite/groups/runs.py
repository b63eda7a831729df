"""What is checked of the program's runs: complete runs whatever they are
handed, the writes themselves, and every way its output can fail, under
Linux, WASI and without an operating system, and under Wine."""

import errno
from typing import NamedTuple

from vornak_suite.launchers import locales
from .expected import EXPECTED, WRITES, write_index
from vornak_suite.launchers.base import Start, Trace
from vornak_suite.run.group import LOCAL, WINDOWS, Group
from .verdicts import diagnostic_problems, outcome_problems


# --- complete runs -----------------------------------------------------------


class Complete(NamedTuple):
    name: str
    start: Start
    runs: int = 1


# Its digits are not ASCII, so a program that wrote its numerals through
# the user's locale (printf's I flag) would show it.
OWN_DIGITS = "persian-digits"

COMPLETE = [
    Complete("no arguments", Start()),
    Complete("help option", Start(args=("--help",))),
    Complete("options of every shape", Start(args=("-h", "--version", "-", "--", "-x=1"))),
    Complete("empty arguments", Start(args=("", ""))),
    Complete("very long argument", Start(args=("9" * 100_000,))),
    Complete("non-UTF-8 argument", Start(args=(b"\xff\xfe\x80",))),
    Complete("standard input closed", Start(stdin="closed")),
    Complete("standard input a full pipe", Start(stdin="full pipe")),
    Complete("empty environment", Start(env={})),
    Complete("locale with digits of its own", Start(locale=OWN_DIGITS)),
    Complete("two runs byte-identical", Start(), runs=2),
]


def check_complete(context, case):
    """Whatever it is handed, a complete run writes the 60 bytes and exits 0,
    the same every time."""
    try:
        outcomes = [context.launcher.run(context.program, case.start) for _ in range(case.runs)]
    except locales.Unmade as why:
        return [str(why)]
    problems = []
    for outcome in outcomes:
        problems += outcome_problems(outcome, EXPECTED)
        if outcome.stderr:
            problems.append(f"standard error not empty: {outcome.stderr!r}")
    if len({outcome.stdout for outcome in outcomes}) != 1:
        problems.append(f"runs differ: {[outcome.stdout for outcome in outcomes]}")
    return problems


# --- the writes themselves ---------------------------------------------------


class Run(NamedTuple):
    """A run, as it is started: what is expected of it follows from the
    start (the kinds of standard output and error say the error a failure
    meets, and whether its diagnostic can be read)."""

    name: str
    start: Start


WRITES_CASES = [
    Run(f"standard output a {kind}", Start(stdin="pipe", stdout=kind, trace=Trace()))
    for kind in ("pipe", "file", "terminal")
]


def check_writes(context, case):
    """Each numeral is one write of 11, each line end one write of 1, at once,
    and standard input is never read."""
    outcome = context.launcher.run(context.program, case.start)
    problems = outcome_problems(outcome, None)
    expected = [(1, len(chunk)) for chunk in WRITES]
    made = [(descriptor, size) for descriptor, size, _ in outcome.writes]
    if made != expected:
        problems.append(f"writes (descriptor, size) {made}, expected {expected}")
    if outcome.reads:
        problems.append(f"standard input read {outcome.reads} times")
    return problems


# --- failures ----------------------------------------------------------------


FAILURES = [
    Run("standard output closed", Start(stdout="closed")),
    Run("standard output on a full device", Start(stdout="/dev/full")),
    Run("standard output a pipe with no reader", Start(stdout="broken pipe")),
    Run("standard output a socket whose peer has gone", Start(stdout="socket with no peer")),
    Run("standard output open for reading only", Start(stdout="read-only")),
    Run("standard output a full non-blocking pipe", Start(stdout="full non-blocking pipe")),
    Run("standard output a terminal that hung up", Start(stdout="hung-up terminal")),
    Run("standard output and error closed", Start(stdout="closed", stderr="closed")),
    Run(
        "standard output and error on a full device", Start(stdout="/dev/full", stderr="/dev/full")
    ),
    Run(
        "no reader, SIGPIPE ignored by the parent",
        Start(stdout="broken pipe", parent=(("SIGPIPE", "ignored"),)),
    ),
    Run(
        "no reader, SIGPIPE blocked by the parent",
        Start(stdout="broken pipe", parent=(("SIGPIPE", "blocked"),)),
    ),
    Run(
        "no room, SIGXFSZ ignored by the parent",
        Start(stdout="no room", parent=(("SIGXFSZ", "ignored"),)),
    ),
    Run(
        "no room, SIGXFSZ blocked by the parent",
        Start(stdout="no room", parent=(("SIGXFSZ", "blocked"),)),
    ),
]


def check_failure(context, case):
    """A failed first write: nothing out, one diagnostic, status 1, no signal."""
    outcome = context.launcher.run(context.program, case.start)
    problems = outcome_problems(outcome, None, status=1)
    if outcome.stdout:
        problems.append(f"standard output {outcome.stdout!r}, expected nothing")
    if case.start.reported():
        problems += diagnostic_problems(context, outcome.stderr, case.start.error(), 1)
    return problems


class FileSize(NamedTuple):
    name: str
    size: int
    shared: bool


FILE_SIZES = [
    FileSize(
        f"room for {size} bytes, "
        + ("with standard error in the same file" if shared else "alone"),
        size,
        shared,
    )
    for size in range(len(EXPECTED) + 1)
    for shared in (False, True)
]


def check_file_size(context, case):
    """A file that runs out of room at any byte keeps what fit, and the run
    stops with its diagnostic: the size limit's signal kills nothing."""
    start = Start(
        stdout="file", stderr="standard output" if case.shared else "pipe", limit=case.size
    )
    outcome = context.launcher.run(context.program, start)
    complete = case.size == len(EXPECTED)
    problems = outcome_problems(outcome, None, status=0 if complete else 1)
    if outcome.stdout != EXPECTED[: case.size]:
        problems.append(f"file holds {outcome.stdout!r}, expected {EXPECTED[:case.size]!r}")
    if not case.shared and complete and outcome.stderr:
        problems.append(f"standard error not empty: {outcome.stderr!r}")
    if not case.shared and not complete:
        problems += diagnostic_problems(
            context, outcome.stderr, errno.EFBIG, write_index(case.size)
        )
    return problems


class Injected(NamedTuple):
    name: str
    number: int
    start: Start


INJECTED = [
    Injected(
        f"write {number} of {len(WRITES)} fails",
        number,
        Start(stdout="file", stderr="standard output", trace=Trace(fail_write=number)),
    )
    for number in range(1, len(WRITES) + 1)
]


def check_injected(context, case):
    """Fail exactly the N-th write while standard error shares the destination:
    what came before stays, the diagnostic follows it, and nothing after."""
    outcome = context.launcher.run(context.program, case.start)
    content, number = outcome.stdout, case.number
    before = b"".join(WRITES[: number - 1])
    problems = outcome_problems(outcome, None, status=1)
    if not content.startswith(before):
        problems.append(f"file holds {content!r}, expected it to begin {before!r}")
    else:
        problems += diagnostic_problems(context, content[len(before) :], errno.ENOSPC, number)
    after = [line for descriptor, _, line in outcome.writes[number:] if descriptor != 2]
    if after:
        problems.append(f"writes to standard output after the failure: {after}")
    if len(outcome.writes) != number + 1:
        problems.append(
            f"{len(outcome.writes)} writes in all, expected {number} and the diagnostic"
        )
    return problems


# --- Windows -----------------------------------------------------------------


class WindowsRun(NamedTuple):
    """`reason` is the C runtime's words for the failing write's error, or
    None for a run that must complete."""

    name: str
    start: Start
    reason: object = None


WINDOWS_RUNS = [
    WindowsRun("complete run", Start()),
    WindowsRun("arguments ignored", Start(args=("--help", ""))),
    WindowsRun(
        "standard output on a full device", Start(stdout="/dev/full"), "No space left on device"
    ),
    WindowsRun("standard output closed", Start(stdout="closed"), "Bad file descriptor"),
    WindowsRun(
        "standard output open for reading only", Start(stdout="read-only"), "Bad file descriptor"
    ),
    WindowsRun(
        "standard output a pipe with no reader", Start(stdout="broken pipe"), "Invalid argument"
    ),
]


def check_windows(context, case):
    """vornak.exe under Wine: CR LF line ends, and each failure reported."""
    outcome = context.launcher.run(context.program, case.start)
    if case.reason is None:
        problems = outcome_problems(outcome, context.launcher.text(EXPECTED))
        if outcome.stderr:
            problems.append(f"standard error not empty: {outcome.stderr!r}")
        return problems
    # Every line end, the diagnostic's too, is the C runtime's CR LF.
    stderr = (outcome.stderr or b"").replace(b"\r\n", b"\n")
    return outcome_problems(outcome, None, 1) + diagnostic_problems(
        context, stderr, None, 1, case.reason
    )


GROUPS = [
    Group("complete", check_complete, COMPLETE, systems=LOCAL, cost=2),
    Group("writes", check_writes, WRITES_CASES, systems=LOCAL, needs=("strace",)),
    Group("failures", check_failure, FAILURES, systems=LOCAL),
    Group("file-size", check_file_size, FILE_SIZES, systems=LOCAL, apart=True, cost=2),
    Group("injected", check_injected, INJECTED, systems=LOCAL, needs=("strace",), cost=2),
    Group("windows", check_windows, WINDOWS_RUNS, systems=WINDOWS),
]

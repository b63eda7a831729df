#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP [PROGRAM] [--case NAME_OR_PATTERN]
       vornak_test.py --list [GROUP]
       vornak_test.py --configure

Each group is a table of cases, every row named and carrying its expectation,
and one check for one case; GROUPS at the end lists them. The runner that
runs them is runner.py; the target table, and the places the probe reads on
each processor, are in targets.py; the expected output in expected.py; the
kinds of standard stream a case can name in streams.py; how a program is
started and watched, natively, under an emulator or under Wine, in
launch.py; the probe itself, which runs inside gdb, in gdb_probe.py.

CTest hands each group what it needs to know of the build in VORNAK_*
variables, and a case filter in VORNAK_CASE; a group run by hand that needs
one says which. A program built for another processor runs under the
emulator named by VORNAK_EMULATOR, and VORNAK_TRIPLE (or, natively,
VORNAK_PROCESSOR) finds its row of the target table. A group whose tools are
missing fails and says what to install; configure says the same in advance.
"""

import errno
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from typing import Callable, NamedTuple

from expected import CALLS, EXPECTED, WRITES, diagnostic, field, levels, write_index
from launch import Start, Trace
from runner import BARE_METAL, LINUX, WASI, WINDOWS, Group, main
from targets import TARGETS, check_rows, generated, toolchain_name

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Case(NamedTuple):
    """A case that is a check of its own."""

    name: str
    check: Callable


def own_check(context, case):
    return case.check(context)


def cmake_true(value):
    """Whether CMake would take `value` as true."""
    return value.upper() in ("1", "ON", "YES", "TRUE", "Y")


def diagnostic_problems(context, stderr, error, failed_write, reason=None):
    """What is wrong with `stderr` as the report of write `failed_write`, in
    the words of the target's C library, or the row's where the platform
    hands the program no error number."""
    expected = diagnostic(
        error, failed_write, reason or context.row.get("write_failure") or context.words(error)
    )
    return [] if stderr == expected else [f"standard error {stderr!r}, expected {expected!r}"]


def outcome_problems(outcome, stdout, status=0):
    problems = []
    if outcome.status != status:
        problems.append(f"exit status {outcome.status}, expected {status}")
    if stdout is not None and outcome.stdout != stdout:
        problems.append(f"standard output {outcome.stdout!r}, expected {stdout!r}")
    return problems


# --- complete runs -----------------------------------------------------------


class Complete(NamedTuple):
    name: str
    start: Start
    runs: int = 1


LOCALE_ENV = dict(os.environ, LANG="de_DE.UTF-8", LC_ALL="C.UTF-8", LC_NUMERIC="de_DE.UTF-8")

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
    Complete("locale with digit grouping", Start(env=LOCALE_ENV)),
    Complete("two runs byte-identical", Start(), runs=2),
]


def check_complete(context, case):
    """Whatever it is handed, a complete run writes the 60 bytes and exits 0,
    the same every time."""
    outcomes = [context.launcher.run(context.program, case.start) for _ in range(case.runs)]
    problems = []
    for outcome in outcomes:
        problems += outcome_problems(outcome, EXPECTED)
        if outcome.stderr:
            problems.append(f"standard error not empty: {outcome.stderr!r}")
    if len({outcome.stdout for outcome in outcomes}) != 1:
        problems.append(f"runs differ: {[outcome.stdout for outcome in outcomes]}")
    return problems


# --- the writes themselves ---------------------------------------------------


class Writes(NamedTuple):
    name: str
    start: Start


WRITES_CASES = [
    Writes(f"standard output a {kind}", Start(stdin="pipe", stdout=kind, trace=Trace()))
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


class Failure(NamedTuple):
    """The error expected, and whether the diagnostic can be read, follow from
    the kinds of standard output and error."""

    name: str
    start: Start


FAILURES = [
    Failure("standard output closed", Start(stdout="closed")),
    Failure("standard output on a full device", Start(stdout="/dev/full")),
    Failure("standard output a pipe with no reader", Start(stdout="broken pipe")),
    Failure("standard output open for reading only", Start(stdout="read-only")),
    Failure("standard output a full non-blocking pipe", Start(stdout="full non-blocking pipe")),
    Failure("standard output a terminal that hung up", Start(stdout="hung-up terminal")),
    Failure("standard output and error closed", Start(stdout="closed", stderr="closed")),
    Failure(
        "standard output and error on a full device", Start(stdout="/dev/full", stderr="/dev/full")
    ),
    Failure(
        "no reader, SIGPIPE ignored by the parent",
        Start(stdout="broken pipe", parent=(("SIGPIPE", "ignored"),)),
    ),
    Failure(
        "no reader, SIGPIPE blocked by the parent",
        Start(stdout="broken pipe", parent=(("SIGPIPE", "blocked"),)),
    ),
    Failure(
        "no room, SIGXFSZ ignored by the parent",
        Start(stdout="no room", parent=(("SIGXFSZ", "ignored"),)),
    ),
    Failure(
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


# --- the routine really runs -------------------------------------------------


def probe_problems(seen):
    if "error" in seen:
        return [f"probe failed: {seen['error']}"]
    problems = []
    if len(seen["symbols"]) != 1:
        problems.append(f"the routine is not one function: {seen['symbols']}")
    return problems


def call_problems(call, m, n, product, depth):
    """What is wrong with one call of the driver's, as the probe saw it: each
    level is entered with m held and n one less than the level above, and
    hands back m more than the level below it."""
    entries = [{"m": m, "n": n - level, "depth": level + 1} for level in range(depth)]
    returns = [product - m * (depth - 1 - level) for level in range(depth)]
    problems = []
    if call["entries"] != entries:
        problems.append(f"entries {call['entries']}, expected {entries}")
    if call["returns"] != returns:
        problems.append(f"results handed back {call['returns']}, expected {returns}")
    if call["result"] != product:
        problems.append(f"result {call['result']}, expected {product}")
    return [f"mtimesn({m}, {n}): {problem}" for problem in problems]


def run_problems(context, seen, rows):
    """What is wrong with a probed run as a whole, whatever its calls: how
    it ended, how many calls the driver made, and what it printed."""
    problems = probe_problems(seen)
    if problems:
        return problems
    if "cut_short" in seen:
        problems.append(f"cut short after {seen['cut_short']} entries into the routine")
    elif "exit_signal" in seen:
        problems.append(f"killed by signal {seen['exit_signal']}")
    elif seen["exit_code"] != 0:
        problems.append(f"exit status {seen['exit_code']}")
    if len(seen["calls"]) != len(rows):
        problems.append(f"{len(seen['calls'])} calls from the driver, expected {len(rows)}")
    printed = context.text(b"".join(field(product) for _, _, product, _ in rows))
    if seen.get("stdout") != printed:
        problems.append(f"standard output {seen.get('stdout')!r}, expected {printed!r}")
    return problems


def entry_limit(rows):
    """Enough entries to show a wrong program going deeper than it should."""
    return 2 * sum(depth for _, _, _, depth in rows) + 10


def probed(context, replaced, rows):
    """Runs the program under the probe with the driver's first operands
    replaced; returns each row's problems, those of the run as a whole
    included, and the calls seen."""
    seen = context.launcher.probe(context.program, replaced, entry_limit(rows))
    shared = run_problems(context, seen, rows)
    calls = seen.get("calls", [])
    each = [
        call_problems(calls[index], *row) if index < len(calls) else []
        for index, row in enumerate(rows)
    ]
    return shared, each


class Exercise(NamedTuple):
    name: str


def check_exercise(context, case):
    """The table enters the routine eight times, row 3 four deep, and it adds."""
    del case
    shared, each = probed(context, (), CALLS)
    return shared + [problem for problems in each for problem in problems]


class Routine(NamedTuple):
    name: str
    m: int
    n: int
    product: int
    depth: int


def routine_case(kind, m, n):
    return Routine(f"{kind} mtimesn({m}, {n})", m, n, m * n, levels(m, n))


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
ROUTINE = [routine_case("edge", m, n) for m, n in EDGES] + [
    # Every product up to 12 by 12: only both operands at least 2 recurse.
    routine_case("sweep", m, n)
    for m in range(13)
    for n in range(13)
]


def check_routine(context, cases):
    """Any operands, handed to the routine in place of the table's, by its
    rules; one run of the program takes as many cases as the table has rows,
    each printed in its field."""
    rows = [case[1:] for case in cases]
    rows += CALLS[len(rows) :]
    shared, each = probed(context, [(case.m, case.n) for case in cases], rows)
    # The table's own rows after the replaced ones belong to every case.
    rest = [problem for problems in each[len(cases) :] for problem in problems]
    return [shared + each[index] + rest for index in range(len(cases))]


def flagged(pattern, code):
    return [line.strip() for line in code.splitlines() if re.search(pattern, line)]


def arithmetic_problems(row, code):
    """What is wrong with the routine's instructions: no add, or a multiply."""
    problems = []
    multiplies = flagged(row["multiplies"], code)
    if multiplies:
        problems.append(f"multiplying instructions: {multiplies}")
    if not flagged(row["adds"], code):
        problems.append("no addition in the routine")
    return problems


def source_controls():
    with open(os.path.join(HERE, "controls.cpp"), encoding="utf-8") as source:
        return set(re.findall(r"\b(control_\w+)\(", source.read()))


def check_controls(context):
    controls = context.setting("VORNAK_CONTROLS", "the control functions' program")
    seen = context.launcher.machine_code(controls, "^control_")
    if "error" in seen:
        return [f"probe failed: {seen['error']}"]
    problems = [
        f"{name} of controls.cpp is not in its program"
        for name in sorted(source_controls() - set(seen["code"]))
    ]
    if not seen["code"]:
        problems.append("the controls program has no control_ function")
    problems += [
        f"nothing flagged in {name}:\n{code}"
        for name, code in sorted(seen["code"].items())
        if not flagged(context.row["multiplies"], code)
    ]
    return problems


def check_routine_code(context):
    seen = context.launcher.machine_code(context.program)
    problems = probe_problems(seen)
    if not problems:
        code = next(iter(seen["code"].values()))
        problems += arithmetic_problems(context.row, code)
    return problems


MACHINE_CODE = [
    Case("the pattern flags every control function", check_controls),
    Case("the routine adds and never multiplies", check_routine_code),
]


# --- the build, the install and the manual ------------------------------------


def check_linkage(context):
    expect_static = cmake_true(
        context.setting("VORNAK_EXPECT_STATIC", "ON if configure linked the program statically")
    )
    headers = subprocess.run(
        ["readelf", "-lW", context.program], capture_output=True, text=True, check=False
    )
    problems = [] if headers.returncode == 0 else [headers.stderr]
    interpreted = re.search(r"^\s*INTERP\s", headers.stdout, re.MULTILINE) is not None
    if interpreted == expect_static:
        problems.append(
            "dynamically linked, expected static"
            if expect_static
            else "statically linked, expected dynamic"
        )
    return problems


LINKAGE = [Case("linked as configure decided", check_linkage)]


WARNINGS = [
    "-Wall",
    "-Wextra",
    "-Wpedantic",
    "-Wconversion",
    "-Wsign-conversion",
    "-Wshadow",
    "-Wold-style-cast",
]


def compile_flags(context):
    """The flags the build compiles vornak.cpp with, or why there are none."""
    build = context.setting("VORNAK_BUILD_DIR", "the build folder")
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as commands:
            entries = [
                entry for entry in json.load(commands) if entry["file"].endswith("vornak.cpp")
            ]
    except (OSError, ValueError) as error:
        return None, [f"no compile commands: {error}"]
    if len(entries) != 1:
        return None, [f"{len(entries)} compile commands for vornak.cpp"]
    return entries[0].get("arguments") or entries[0]["command"].split(), []


def check_warnings(context):
    flags, problems = compile_flags(context)
    missing = [flag for flag in WARNINGS if flag not in (flags or [])]
    return problems or ([f"missing {missing}"] if missing else [])


def check_warnings_as_errors(context):
    asked = context.setting(
        "VORNAK_WARNINGS_AS_ERRORS",
        "ON if configure was asked to treat warnings as errors, else OFF",
    )
    flags, problems = compile_flags(context)
    if problems:
        return problems
    errors = any(flag.startswith("-Werror") for flag in flags)
    if errors == cmake_true(asked):
        return []
    present = "present" if errors else "absent"
    return [f"-Werror {present} with CMAKE_COMPILE_WARNING_AS_ERROR={asked}"]


# The names a compiler may give each level before it has its final one
# (Clang 14 knows C++23 only as c++2b).
STANDARD_NAMES = {"17": ("c++17", "c++1z"), "20": ("c++20", "c++2a"), "23": ("c++23", "c++2b")}


def check_standard(context):
    """The program is compiled as exactly the standard configure settled
    on: C++17 unless another was asked for, never the compiler's own."""
    level = context.setting(
        "VORNAK_CXX_STANDARD", "the standard the build compiles as: the one asked for, or 17"
    )
    flags, problems = compile_flags(context)
    if problems:
        return problems
    standards = [flag for flag in flags if flag.startswith("-std=")]
    names = STANDARD_NAMES.get(level, (f"c++{level}",))
    if len(standards) != 1 or standards[0][len("-std=") :] not in names:
        return [f"standard flags {standards} for C++{level}"]
    return []


def compiled_object(context):
    """The bytes of the object the build compiled vornak.cpp into."""
    build = context.setting("VORNAK_BUILD_DIR", "the build folder")
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as commands:
        entry = next(e for e in json.load(commands) if e["file"].endswith("vornak.cpp"))
    words = entry.get("arguments") or shlex.split(entry["command"])
    output = words[words.index("-o") + 1]
    with open(os.path.join(entry["directory"], output), "rb") as compiled:
        return compiled.read()


GCC_MARK = rb"GCC: \([^)]*\) "


def check_compiler(context):
    """Clang leaves its name and version in every ELF object it compiles, and
    GCC its version in every object; GCC never writes Clang's name, but a
    program Clang builds also holds the GCC versions of the libraries it
    links. Clang writes nothing of itself into a Windows object, so there
    the object vornak.cpp became must carry no GCC's mark."""
    compiler = context.setting("VORNAK_COMPILER_ID", "CMake's name for the compiler")
    version = context.setting("VORNAK_COMPILER_VERSION", "CMake's version of the compiler")
    with open(context.program, "rb") as built:
        content = built.read()
    if compiler == "Clang" and context.row["system"] == "Windows":
        if re.search(GCC_MARK, compiled_object(context)):
            return ["compiled by Clang, but vornak.cpp's object carries GCC's mark"]
        return []
    by_clang = b"clang version" in content
    if by_clang != (compiler == "Clang"):
        carries = "carries" if by_clang else "lacks"
        return [f"compiled by {compiler}, but the program {carries} Clang's name"]
    if compiler == "Clang":
        mark = re.escape(f"clang version {version}".encode())
    else:
        # MinGW's GCC calls itself 12-win32, which CMake reads as 12.0.0.
        mark = GCC_MARK + version.split(".")[0].encode() + rb"[.-]"
    if not re.search(mark, content):
        return [f"the program carries no mark of {compiler} {version}"]
    return []


BUILD_FLAGS = [
    Case("warnings on", check_warnings),
    Case("warnings as errors only when asked", check_warnings_as_errors),
    Case("C++17 unless another standard is asked for", check_standard),
    Case("compiled by the compiler configure names", check_compiler),
]


def check_install(context):
    with tempfile.TemporaryDirectory() as prefix:
        command = [
            context.setting("VORNAK_CMAKE", "the cmake program"),
            "--install",
            context.setting("VORNAK_BUILD_DIR", "the build folder"),
            "--prefix",
            prefix,
        ]
        result = subprocess.run(command, capture_output=True, check=False)
        problems = [] if result.returncode == 0 else [result.stdout + result.stderr]
        installed = os.path.join(prefix, "bin", os.path.basename(context.program))
        manual = os.path.join(prefix, "share", "man", "man1", "vornak.1")
        if os.access(installed, os.X_OK):
            problems += outcome_problems(context.launcher.run(installed, Start()), EXPECTED)
        else:
            problems.append(f"no program at {installed}")
        with open(os.path.join(ROOT, "man", "vornak.1"), "rb") as source:
            if not os.path.exists(manual):
                problems.append(f"no manual at {manual}")
            else:
                with open(manual, "rb") as copy:
                    if copy.read() != source.read():
                        problems.append("installed manual differs from the source")
    return problems


INSTALL = [Case("program and manual installed", check_install)]

MANUAL_PAGE = os.path.join(ROOT, "man", "vornak.1")
MANUAL_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES"]


def check_rendering(context):
    del context
    result = subprocess.run(
        ["groff", "-man", "-ww", "-z", MANUAL_PAGE], capture_output=True, text=True, check=False
    )
    if result.returncode == 0 and not result.stderr:
        return []
    return [f"groff exited {result.returncode}: {result.stderr}"]


def check_sections(context):
    del context
    with open(MANUAL_PAGE, encoding="utf-8") as source:
        headings = re.findall(r'^\.SH "?([^"\n]+)"?$', source.read(), re.MULTILINE)
    return [] if headings == MANUAL_SECTIONS else [f"sections {headings}"]


MANUAL = [
    Case("renders without warnings", check_rendering),
    Case("sections in order", check_sections),
]


def check_toolchain_rows(context):
    """Each toolchain file is a row's: one per triple in cmake/, and one per
    target without an operating system, by its name, in cmake/baremetal/."""
    del context
    problems = []
    for folder, names in (
        ("cmake", {toolchain_name(row) for row in TARGETS.values() if row["triple"]}),
        (os.path.join("cmake", "baremetal"), set(TARGETS)),
    ):
        toolchains = {
            name[: -len(".cmake")]
            for name in os.listdir(os.path.join(ROOT, folder))
            if name.endswith(".cmake") and name not in ("cross.cmake", "common.cmake")
        }
        problems += [f"no row for {folder}/{name}.cmake" for name in sorted(toolchains - names)]
    return problems


def check_generated(context):
    del context
    stale = []
    for path, text in generated().items():
        try:
            with open(path, encoding="utf-8") as current:
                same = current.read() == text
        except FileNotFoundError:
            same = False
        if not same:
            stale.append(f"{os.path.relpath(path, ROOT)} is not as tests/targets.py makes it")
    return stale


TARGET_TABLE = [
    Case("every row has every column", lambda context: check_rows()),
    Case("a row for every toolchain file", check_toolchain_rows),
    Case("presets, toolchain files and README tables made from the table", check_generated),
]


class Host(NamedTuple):
    """A host whose `uname -m` says `machine`, and the row its native build
    takes (None: a host the table has no row for). A whole case configures
    and builds the project as that host's user would, with a stand-in uname;
    the others ask the suite's configure step alone, as CMake does, what it
    makes of the name, which is all that differs from one name to another."""

    name: str
    machine: str
    row: object
    whole: bool = False


HOST_ROWS = [
    ("aarch64", "aarch64"),
    ("arm64", "aarch64"),
    ("armv6l", "armhf"),
    ("armv7l", "armhf"),
    ("armv8l", "armhf"),
    ("riscv64", "riscv64"),
    ("ppc64le", "ppc64le"),
    ("ppc64", "ppc64"),
    ("s390x", "s390x"),
    ("mips64", "mips64"),
    ("i686", "i686"),
    ("sparc64", "sparc64"),
    ("m68k", "m68k"),
    ("parisc", "hppa"),
    ("loongarch64", None),
]
HOSTS = [Host(f"uname -m says {machine}", machine, row) for machine, row in HOST_ROWS] + [
    Host(f"uname -m says {machine}, configured and built", machine, row, True)
    for machine, row in (("armv7l", "armhf"), ("loongarch64", None))
]


def configured(case, env, command):
    """What configure says of the host, or why it failed: the whole
    configure (`command`) of a stand-in host, or the suite's own step of it."""
    if not case.whole:
        host = dict(env, VORNAK_SYSTEM="Linux", VORNAK_PROCESSOR=case.machine)
        for name in ("VORNAK_TARGET", "VORNAK_TRIPLE", "VORNAK_EMULATOR"):
            host.pop(name, None)
        step = [sys.executable, os.path.join(HERE, "vornak_test.py"), "--configure"]
        result = subprocess.run(step, capture_output=True, text=True, env=host, check=False)
        if result.returncode != 0:
            return None, [f"configure failed: {result.stderr}"]
        listing = json.loads(result.stdout)
        said = f"the suite tests target {listing['target']} with\n"
        if listing["cannot_apply"]:
            said += f"not applicable to {listing['target']}: {listing['cannot_apply']}\n"
        return said, []
    result = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    return result.stdout, [] if result.returncode == 0 else [result.stdout + result.stderr]


def check_host(context, case):
    """The README's first command configures and builds on any host, found
    by the name its processor gives, and the program's bytes are exact; a
    host without a row configures too, and says which groups cannot apply."""
    cmake = context.setting("VORNAK_CMAKE", "the cmake program")
    with tempfile.TemporaryDirectory() as scratch:
        # CMake asks uname for the host's processor; this one answers for
        # another, as that host would.
        stand_in = os.path.join(scratch, "bin")
        os.mkdir(stand_in)
        with open(os.path.join(stand_in, "uname"), "w", encoding="utf-8") as uname:
            uname.write(
                f'#!/bin/sh\ncase "$1" in -m|-p) echo {case.machine} ;;\n'
                '*) exec /bin/uname "$@" ;;\nesac\n'
            )
        os.chmod(os.path.join(stand_in, "uname"), 0o755)
        env = dict(os.environ, PATH=f"{stand_in}:{os.environ['PATH']}")
        build = os.path.join(scratch, "build")
        said, problems = configured(case, env, [cmake, "-S", ROOT, "-B", build])
        if problems:
            return problems
        target = case.row or case.machine
        if f"the suite tests target {target} with" not in said:
            problems.append(f"configure did not take row {target}:\n{said}")
        if case.row is None and f"not applicable to {target}:" not in said:
            problems.append(f"configure did not say what cannot apply:\n{said}")
        if case.whole:
            built = subprocess.run(
                [cmake, "--build", build], capture_output=True, text=True, env=env, check=False
            )
            if built.returncode != 0:
                return problems + [f"the build failed:\n{built.stdout}{built.stderr}"]
            outcome = context.launcher.run(os.path.join(build, "vornak"), Start())
            problems += outcome_problems(outcome, EXPECTED)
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
        problems = outcome_problems(outcome, context.text(EXPECTED))
        if outcome.stderr:
            problems.append(f"standard error not empty: {outcome.stderr!r}")
        return problems
    # Every line end, the diagnostic's too, is the C runtime's CR LF.
    stderr = (outcome.stderr or b"").replace(b"\r\n", b"\n")
    return outcome_problems(outcome, None, 1) + diagnostic_problems(
        context, stderr, None, 1, case.reason
    )


# The Linux groups lean on strace, ptrace, ELF and /dev/full semantics that a
# Windows program under Wine does not have, so a Windows build gets its own
# group for its bytes and failures. A WASI program under Node, and a program
# without an operating system under qemu-system with semihosting, make their
# writes through the emulator's, on this machine's descriptors, so the Linux
# groups hold for them too.
LOCAL = LINUX + WASI + BARE_METAL
GROUPS = [
    Group("complete", check_complete, COMPLETE, systems=LOCAL),
    Group("writes", check_writes, WRITES_CASES, systems=LOCAL, needs=("strace",)),
    Group("failures", check_failure, FAILURES, systems=LOCAL),
    Group("file-size", check_file_size, FILE_SIZES, systems=LOCAL),
    Group("injected", check_injected, INJECTED, systems=LOCAL, needs=("strace",)),
    Group(
        "exercise",
        check_exercise,
        [Exercise("the case table's calls")],
        systems=LOCAL + WINDOWS,
        needs=("gdb", "gdbserver"),
    ),
    Group(
        "routine",
        check_routine,
        ROUTINE,
        systems=LOCAL + WINDOWS,
        needs=("gdb", "gdbserver"),
        batch=len(CALLS),
    ),
    Group(
        "machine-code",
        own_check,
        MACHINE_CODE,
        systems=LOCAL + WINDOWS,
        needs=("gdb",),
        doc="The routine's machine code adds and never multiplies, by a pattern that flags "
        "each control function built by the same compiler with the same flags.",
    ),
    Group(
        "linkage",
        own_check,
        LINKAGE,
        systems=LOCAL,
        needs=("readelf",),
        doc="The default build needs no shared library, not even the loader.",
    ),
    Group(
        "build-flags",
        own_check,
        BUILD_FLAGS,
        systems=LOCAL + WINDOWS,
        doc="Warnings in every build, errors only when asked, C++17 unless asked, and the "
        "compiler configure was given.",
    ),
    Group(
        "install",
        own_check,
        INSTALL,
        systems=LOCAL,
        doc="`cmake --install` puts the program and its manual under the prefix.",
    ),
    Group(
        "manual",
        own_check,
        MANUAL,
        scope="once",
        needs=("groff",),
        doc="The manual renders without a single warning and has its sections.",
    ),
    Group(
        "targets",
        own_check,
        TARGET_TABLE,
        scope="once",
        doc="The target table is whole, each cross toolchain file has its row, and the "
        "presets, toolchain files and README tables are as the table makes them.",
    ),
    Group("windows", check_windows, WINDOWS_RUNS, systems=WINDOWS),
    Group("hosts", check_host, HOSTS, scope="once", needs=("cmake",)),
]


if __name__ == "__main__":
    main(GROUPS)

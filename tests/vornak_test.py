#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP PROGRAM
       vornak_test.py --list
       vornak_test.py --configure

Each group is a table of cases; every row carries its expectation beside it.
The groups are listed in GROUPS at the end. The target table, and the places
the probe reads on each processor, are in targets.py; the expected output in
expected.py; how a program is started, natively, under an emulator or under
gdb, in launch.py; the probe itself, which runs inside gdb, in gdb_probe.py.

CTest hands each group what it needs to know of the build in VORNAK_*
variables; a group run by hand that needs one says which. A program built
for another processor runs under the emulator named by VORNAK_EMULATOR, and
VORNAK_TRIPLE (or, natively, VORNAK_PROCESSOR) finds its row of the target
table. A group whose tools are missing exits 77, which CTest reports as
skipped, after saying what is missing; configure reports the same in advance.
"""

import contextlib
import errno
import json
import os
import platform
import pty
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

from expected import CALLS, EXPECTED, WRITES, diagnostic, field, levels, write_index
from launch import EMULATOR, TRACED_ENV, WINDOWS_GDBSERVER, gdb_for, machine_code, probe, run
from targets import TARGETS, check_rows, find_row, generated

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


class Failures:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for problem in problems:
                print(f"     {problem}")
        else:
            self.passed += 1
            print(f"ok   {name}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def setting(name, meaning):
    """A value CTest hands the group; run by hand, the group says it needs it
    and how to have CTest run it."""
    value = os.environ.get(name)
    if value is None:
        sys.exit(f"{sys.argv[1]} needs {name}: {meaning}. CTest sets it; run the group "
                 f"with: ctest --test-dir BUILD_FOLDER -R 'vornak.{sys.argv[1]}$' "
                 "--output-on-failure")
    return value


def cmake_true(value):
    """Whether CMake would take `value` as true."""
    return value.upper() in ("1", "ON", "YES", "TRUE", "Y")


def diagnostic_problems(stderr, error, failed_write, reason=None):
    """What is wrong with `stderr` as the report of write `failed_write`."""
    expected = diagnostic(error, failed_write, reason)
    return [] if stderr == expected else [f"standard error {stderr!r}, expected {expected!r}"]


def outcome_problems(result, stdout, exit_code=0):
    problems = []
    if result.returncode != exit_code:
        problems.append(f"exit status {result.returncode}, expected {exit_code}")
    if stdout is not None and result.stdout != stdout:
        problems.append(f"standard output {result.stdout!r}, expected {stdout!r}")
    return problems


# --- complete runs -----------------------------------------------------------

def full_pipe():
    """A pipe filled to capacity with data nobody will read, writer closed."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"7 6\n" * 1024)
    except BlockingIOError:
        pass
    os.close(write_end)
    return read_end


def close_stdin():
    os.close(0)


LOCALE_ENV = dict(os.environ, LANG="de_DE.UTF-8", LC_ALL="C.UTF-8",
                  LC_NUMERIC="de_DE.UTF-8")

# name, arguments, standard input, environment, set-up in the child
COMPLETE_RUNS = [
    ("no arguments", [], "null", None, None),
    ("help option", ["--help"], "null", None, None),
    ("options of every shape", ["-h", "--version", "-", "--", "-x=1"], "null", None, None),
    ("empty arguments", ["", ""], "null", None, None),
    ("very long argument", ["9" * 100_000], "null", None, None),
    ("non-UTF-8 argument", [b"\xff\xfe\x80"], "null", None, None),
    ("standard input closed", [], "null", None, close_stdin),
    ("standard input a full pipe", [], "full pipe", None, None),
    ("empty environment", [], "null", {}, None),
    ("locale with digit grouping", [], "null", LOCALE_ENV, None),
]


def test_complete(program, report):
    """Whatever it is handed, a complete run writes the 60 bytes and exits 0."""
    for name, args, stdin_kind, env, before in COMPLETE_RUNS:
        stdin = full_pipe() if stdin_kind == "full pipe" else subprocess.DEVNULL
        result = run(program, args, stdin=stdin, env=env, before=before)
        if stdin_kind == "full pipe":
            os.close(stdin)
        problems = outcome_problems(result, EXPECTED)
        if result.stderr:
            problems.append(f"standard error not empty: {result.stderr!r}")
        report.check(name, problems)
    first, second = run(program), run(program)
    report.check("two runs byte-identical",
                 [] if first.stdout == second.stdout == EXPECTED else
                 [f"{first.stdout!r} then {second.stdout!r}"])


# --- the writes themselves ---------------------------------------------------

# A C library may hand a numeral to the kernel with write or with writev;
# either way it must leave in one call, so each call is counted by the bytes
# it hands over.
WRITE_CALL = re.compile(r"^(?:\d+ +)?(write|writev)\((\d+), (.*)\) += (-?\d+|\?)")
WRITE_SIZE = re.compile(r", (\d+)$")
WRITEV_SIZE = re.compile(r"iov_len=(\d+)")
READ_CALL = re.compile(r"^(?:\d+ +)?read\(0,")
TRACE_WRITES = "write,writev"
# Every thread is traced: an emulator may run some of its own. It makes
# writes of none, and reads only from descriptors of its own.
STRACE = ("strace", "-f", "-qq")


def strace_calls(log_path):
    """The writes in an strace log, as (descriptor, bytes handed over, line)."""
    writes, reads = [], 0
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            call = WRITE_CALL.match(line)
            if call:
                if call[1] == "write":
                    size = int(WRITE_SIZE.search(call[3])[1])
                else:
                    size = sum(int(length) for length in WRITEV_SIZE.findall(call[3]))
                writes.append((int(call[2]), size, line.strip()))
            elif READ_CALL.match(line):
                reads += 1
    return writes, reads


def stdout_destination(kind, directory):
    if kind == "pipe":
        return subprocess.PIPE, None
    if kind == "file":
        return open(os.path.join(directory, "out"), "wb"), None
    leader, follower = pty.openpty()
    return follower, leader


def drain(descriptor):
    chunks = []
    while True:
        try:
            chunk = os.read(descriptor, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def test_writes(program, report):
    """Each numeral is one write of 11, each line end one write of 1, at once."""
    expected = [(1, len(chunk)) for chunk in WRITES]
    for kind in ("pipe", "file", "terminal"):
        with tempfile.TemporaryDirectory() as directory:
            log = os.path.join(directory, "log")
            destination, leader = stdout_destination(kind, directory)
            result = run(program, stdin=subprocess.PIPE, stdout=destination,
                         env=TRACED_ENV,
                         prefix=(*STRACE, "-e", f"trace=read,{TRACE_WRITES}", "-o", log))
            if leader is not None:
                os.close(destination)
                drain(leader)
                os.close(leader)
            elif kind == "file":
                destination.close()
            writes, reads = strace_calls(log)
            problems = outcome_problems(result, None)
            made = [(fd, size) for fd, size, _ in writes]
            if made != expected:
                problems.append(f"writes (descriptor, size) {made}, expected {expected}")
            if reads:
                problems.append(f"standard input read {reads} times")
            report.check(f"standard output a {kind}", problems)


# --- failures ----------------------------------------------------------------

def closed(descriptor):
    return lambda: os.close(descriptor)


def read_only():
    """Standard output open for reading only."""
    descriptor = os.open(os.devnull, os.O_RDONLY)
    os.dup2(descriptor, 1)
    os.close(descriptor)


def no_room():
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def failing_stdout(kind, files, directory):
    """Standard output of the given kind, whose first write fails, and what
    the child must do at its start to make it so; `files` closes what the
    parent opened."""
    if kind == "/dev/full":
        return files.enter_context(open("/dev/full", "wb")), None
    if kind == "no room":
        return files.enter_context(open(os.path.join(directory, "out"), "wb")), no_room
    if kind == "broken pipe":
        read_end, write_end = os.pipe()
        os.close(read_end)
        files.callback(os.close, write_end)
        return write_end, None
    if kind == "closed":
        return subprocess.DEVNULL, closed(1)
    if kind == "read-only":
        return subprocess.DEVNULL, read_only
    return subprocess.PIPE, None


def parent_sets(signal_number, how):
    """The child starts with `signal_number` ignored or blocked, as a parent
    may have left it."""
    def before():
        if how == "ignored":
            signal.signal(signal_number, signal.SIG_IGN)
        else:
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal_number])
    return before


# name, standard output, standard error, what the failing write meets,
# whether the diagnostic can reach standard error, and how the parent left
# the start (None: as a shell does)
FAILURES = [
    ("standard output closed", "closed", "pipe", errno.EBADF, True, None),
    ("standard output on a full device", "/dev/full", "pipe", errno.ENOSPC, True, None),
    ("standard output a pipe with no reader", "broken pipe", "pipe", errno.EPIPE, True,
     None),
    ("standard output and error closed", "closed", "closed", errno.EBADF, False, None),
    ("standard output and error on a full device", "/dev/full", "/dev/full",
     errno.ENOSPC, False, None),
    ("no reader, SIGPIPE ignored by the parent", "broken pipe", "pipe", errno.EPIPE, True,
     parent_sets(signal.SIGPIPE, "ignored")),
    ("no reader, SIGPIPE blocked by the parent", "broken pipe", "pipe", errno.EPIPE, True,
     parent_sets(signal.SIGPIPE, "blocked")),
    ("no room, SIGXFSZ ignored by the parent", "no room", "pipe", errno.EFBIG, True,
     parent_sets(signal.SIGXFSZ, "ignored")),
    ("no room, SIGXFSZ blocked by the parent", "no room", "pipe", errno.EFBIG, True,
     parent_sets(signal.SIGXFSZ, "blocked")),
]


def test_failures(program, report):
    """A failed first write: nothing out, one diagnostic, status 1, no signal."""
    for name, out_kind, err_kind, error, reported, parent in FAILURES:
        stderr = subprocess.PIPE
        with tempfile.TemporaryDirectory() as directory, contextlib.ExitStack() as files:
            stdout, start = failing_stdout(out_kind, files, directory)
            starts = [parent, start]
            if err_kind == "/dev/full":
                stderr = files.enter_context(open("/dev/full", "wb"))
            elif err_kind == "closed":
                starts.append(closed(2))
            result = run(program, stdout=stdout, stderr=stderr,
                         before=lambda: [start() for start in starts if start])
        problems = outcome_problems(result, None, exit_code=1)
        if reported:
            problems += diagnostic_problems(result.stderr, error, 1)
        report.check(name, problems)


def test_file_size(program, report):
    """A file that runs out of room at any byte keeps what fit, and the run
    stops with its diagnostic: the size limit's signal kills nothing."""
    def limit_to(size):
        def before():
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        return before

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "out")
        for size in range(len(EXPECTED) + 1):
            for shared in (False, True):
                with open(path, "wb") as out:
                    result = run(program, stdout=out,
                                 stderr=out if shared else subprocess.PIPE,
                                 before=limit_to(size))
                with open(path, "rb") as written:
                    content = written.read()
                complete = size == len(EXPECTED)
                problems = outcome_problems(result, None, exit_code=0 if complete else 1)
                if content != EXPECTED[:size]:
                    problems.append(f"file holds {content!r}, expected {EXPECTED[:size]!r}")
                if not shared and complete and result.stderr:
                    problems.append(f"standard error not empty: {result.stderr!r}")
                if not shared and not complete:
                    problems += diagnostic_problems(result.stderr, errno.EFBIG,
                                                    write_index(size))
                where = "with standard error in the same file" if shared else "alone"
                report.check(f"room for {size} bytes, {where}", problems)


def test_injected(program, report):
    """Fail exactly the N-th write while standard error shares the destination."""
    for number in range(1, len(WRITES) + 1):
        with tempfile.TemporaryDirectory() as directory:
            path, log = os.path.join(directory, "out"), os.path.join(directory, "log")
            with open(path, "wb") as out:
                result = run(program, stdout=out, stderr=out, env=TRACED_ENV,
                             prefix=(*STRACE, "-e", f"trace={TRACE_WRITES}",
                                     "-e", f"inject={TRACE_WRITES}:error=ENOSPC:when={number}",
                                     "-o", log))
            with open(path, "rb") as written:
                content = written.read()
            writes, _ = strace_calls(log)
        before = b"".join(WRITES[:number - 1])
        problems = outcome_problems(result, None, exit_code=1)
        if not content.startswith(before):
            problems.append(f"file holds {content!r}, expected it to begin {before!r}")
        else:
            problems += diagnostic_problems(content[len(before):], errno.ENOSPC, number)
        after = [line for fd, _, line in writes[number:] if fd != 2]
        if after:
            problems.append(f"writes to standard output after the failure: {after}")
        if len(writes) != number + 1:
            problems.append(f"{len(writes)} writes in all, expected {number} and the diagnostic")
        report.check(f"write {number} of {len(WRITES)} fails", problems)


# --- the routine really runs -------------------------------------------------

def this_target():
    """This build's row of the target table, as configure described the build."""
    # By hand, a cross program's triple alone finds its row; natively, this
    # machine is the target.
    triple = os.environ.get("VORNAK_TRIPLE", "")
    native = (None, None) if triple else (platform.system(), platform.machine())
    name, complaint = find_row(triple, os.environ.get("VORNAK_SYSTEM", native[0]),
                               os.environ.get("VORNAK_PROCESSOR", native[1]))
    if complaint:
        sys.exit(complaint)
    return TARGETS[name]


def probe_problems(seen):
    if "error" in seen:
        return [f"probe failed: {seen['error']}"]
    problems = []
    if len(seen["symbols"]) != 1:
        problems.append(f"the routine is not one function: {seen['symbols']}")
    return problems


def call_problems(call, m, n, product, levels):
    """What is wrong with one call of the driver's, as the probe saw it: each
    level is entered with m held and n one less than the level above, and
    hands back m more than the level below it."""
    entries = [{"m": m, "n": n - level, "depth": level + 1} for level in range(levels)]
    returns = [product - m * (levels - 1 - level) for level in range(levels)]
    problems = []
    if call["entries"] != entries:
        problems.append(f"entries {call['entries']}, expected {entries}")
    if call["returns"] != returns:
        problems.append(f"results handed back {call['returns']}, expected {returns}")
    if call["result"] != product:
        problems.append(f"result {call['result']}, expected {product}")
    return [f"mtimesn({m}, {n}): {problem}" for problem in problems]


def probed_run_problems(seen, rows):
    """Checks a probed run against the driver's calls it should have made."""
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
    for call, row in zip(seen["calls"], rows):
        problems += call_problems(call, *row)
    printed = b"".join(field(product) for _, _, product, _ in rows)
    if this_target()["system"] == "Windows":
        printed = printed.replace(b"\n", b"\r\n")  # the C runtime's text mode
    if seen.get("stdout") != printed:
        problems.append(f"standard output {seen.get('stdout')!r}, expected {printed!r}")
    return problems


def entry_limit(rows):
    """Enough entries to show a wrong program going deeper than it should."""
    return 2 * sum(levels for _, _, _, levels in rows) + 10


def test_exercise(program, report):
    """The table enters the routine eight times, row 3 four deep, and it adds."""
    seen = probe(program, this_target(), limit=entry_limit(CALLS))
    report.check("the case table's calls", probed_run_problems(seen, CALLS))
    return None


# m, n, product, levels: the routine's rules at their edges and beyond the
# table; the largest products also show the field holding ten digits.
ROUTINE_CASES = [
    (5, 0, 0, 1),
    (0, 23, 0, 1),
    (0, 0, 0, 1),
    (5, 1, 5, 1),
    (1, 17, 17, 1),
    (1, 1, 1, 1),
    (5, 4, 20, 4),
    (4, 5, 20, 5),
    (2, 17, 34, 17),
    (17, 2, 34, 2),
    (2147483647, 1, 2147483647, 1),
    (1, 2147483647, 2147483647, 1),
    (1073741823, 2, 2147483646, 2),
]
# Every product up to 12 by 12: only both operands at least 2 recurse.
SWEEP = [(m, n, m * n, levels(m, n)) for m in range(13) for n in range(13)]


def routine_batches(cases):
    """Splits cases into runs of the program, one case per row of the table."""
    for start in range(0, len(cases), len(CALLS)):
        batch = cases[start:start + len(CALLS)]
        yield batch, batch + CALLS[len(batch):]


def test_routine(program, report):
    """Any operands, handed to the routine in place of the table's, by its rules."""
    for batch, rows in routine_batches(ROUTINE_CASES + SWEEP):
        seen = probe(program, this_target(), [(m, n) for m, n, _, _ in batch],
                     entry_limit(rows))
        report.check(", ".join(f"({m}, {n})" for m, n, _, _ in batch),
                     probed_run_problems(seen, rows))
    return None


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


CONTROLS = ["control_product", "control_times4", "control_times5", "control_times10",
            "control_times100", "control_times1000003", "control_multiply_add"]


def test_machine_code(program, report):
    """The routine's machine code adds and never multiplies, by a pattern that
    flags each control function built by the same compiler with the same flags."""
    row = this_target()
    controls = setting("VORNAK_CONTROLS", "the control functions' program")
    seen = machine_code(controls, row, CONTROLS)
    if "error" in seen:
        report.check("the controls' machine code", [f"probe failed: {seen['error']}"])
    else:
        for name in CONTROLS:
            report.check(f"the pattern flags {name}",
                         [] if flagged(row["multiplies"], seen["code"][name]) else
                         [f"nothing flagged in:\n{seen['code'][name]}"])
    seen = machine_code(program, row)
    problems = probe_problems(seen)
    if not problems:
        code = next(iter(seen["code"].values()))
        problems += arithmetic_problems(row, code)
    report.check("the routine adds and never multiplies", problems)


# --- the build, the install and the manual ------------------------------------

def test_linkage(program, report):
    """The default build needs no shared library, not even the loader."""
    expect_static = cmake_true(setting("VORNAK_EXPECT_STATIC",
                                       "ON if configure linked the program statically"))
    headers = subprocess.run(["readelf", "-lW", program], capture_output=True,
                             text=True, check=False)
    problems = [] if headers.returncode == 0 else [headers.stderr]
    interpreted = re.search(r"^\s*INTERP\s", headers.stdout, re.MULTILINE) is not None
    if interpreted == expect_static:
        problems.append("dynamically linked, expected static" if expect_static
                        else "statically linked, expected dynamic")
    report.check("statically linked" if expect_static else "dynamically linked", problems)


WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wsign-conversion",
            "-Wshadow", "-Wold-style-cast"]


def test_build_flags(program, report):
    """Warnings in every build, errors only when asked, C++17 unless asked,
    and the compiler configure was given."""
    build = setting("VORNAK_BUILD_DIR", "the build folder")
    asked_standard = setting("VORNAK_CXX_STANDARD", "the standard configure was asked for, "
                             "or nothing")
    asked_errors = setting("VORNAK_WARNINGS_AS_ERRORS", "ON if configure was asked to "
                           "treat warnings as errors, else OFF")
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as commands:
            entries = [entry for entry in json.load(commands)
                       if entry["file"].endswith("vornak.cpp")]
    except (OSError, ValueError) as error:
        report.check("compile command", [f"no compile commands: {error}"])
        return None
    if len(entries) != 1:
        report.check("compile command", [f"{len(entries)} compile commands for vornak.cpp"])
        return None
    flags = entries[0].get("arguments") or entries[0]["command"].split()
    missing = [flag for flag in WARNINGS if flag not in flags]
    report.check("warnings on", [f"missing {missing}"] if missing else [])
    errors = any(flag.startswith("-Werror") for flag in flags)
    report.check("warnings as errors only when asked",
                 [] if errors == cmake_true(asked_errors) else
                 [f"-Werror {'present' if errors else 'absent'} with "
                  f"CMAKE_COMPILE_WARNING_AS_ERROR={asked_errors}"])
    if not asked_standard:
        standards = [flag for flag in flags if flag.startswith(("-std=", "/std:"))]
        report.check("C++17 unless asked for another",
                     [] if standards == ["-std=c++17"] else [f"standard flags {standards}"])
    # Clang leaves its name in every object it compiles; GCC never writes it.
    compiler = setting("VORNAK_COMPILER_ID", "CMake's name for the compiler")
    with open(program, "rb") as built:
        by_clang = b"clang version" in built.read()
    report.check(f"compiled by {compiler}",
                 [] if by_clang == (compiler == "Clang") else
                 [f"the program {'carries' if by_clang else 'lacks'} Clang's name"])
    return None


def test_install(program, report):
    """`cmake --install` puts the program and its manual under the prefix."""
    del program
    with tempfile.TemporaryDirectory() as prefix:
        result = subprocess.run([setting("VORNAK_CMAKE", "the cmake program"), "--install",
                                 setting("VORNAK_BUILD_DIR", "the build folder"),
                                 "--prefix", prefix],
                                capture_output=True, check=False)
        problems = [] if result.returncode == 0 else [result.stdout + result.stderr]
        installed = os.path.join(prefix, "bin", "vornak")
        manual = os.path.join(prefix, "share", "man", "man1", "vornak.1")
        if os.access(installed, os.X_OK):
            problems += outcome_problems(run(installed), EXPECTED)
        else:
            problems.append(f"no program at {installed}")
        with open(os.path.join(HERE, "..", "man", "vornak.1"), "rb") as source:
            if not os.path.exists(manual):
                problems.append(f"no manual at {manual}")
            else:
                with open(manual, "rb") as copy:
                    if copy.read() != source.read():
                        problems.append("installed manual differs from the source")
        report.check("program and manual installed", problems)


MANUAL_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
                   "EXAMPLES"]


def test_manual(program, report):
    """The manual renders without a single warning and has its sections."""
    del program
    page = os.path.join(HERE, "..", "man", "vornak.1")
    result = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True,
                            text=True, check=False)
    report.check("renders without warnings",
                 [] if result.returncode == 0 and not result.stderr else
                 [f"groff exited {result.returncode}: {result.stderr}"])
    with open(page, encoding="utf-8") as source:
        headings = re.findall(r'^\.SH "?([^"\n]+)"?$', source.read(), re.MULTILINE)
    report.check("sections in order",
                 [] if headings == MANUAL_SECTIONS else [f"sections {headings}"])
    return None


# --- Windows -----------------------------------------------------------------

WINDOWS_EXPECTED = EXPECTED.replace(b"\n", b"\r\n")


# name, arguments, standard output, exit status, the C runtime's words for
# the failing write's error
WINDOWS_RUNS = [
    ("complete run", [], "pipe", 0, None),
    ("arguments ignored", ["--help", ""], "pipe", 0, None),
    ("standard output on a full device", [], "/dev/full", 1, "No space left on device"),
    ("standard output closed", [], "closed", 1, "Bad file descriptor"),
    ("standard output open for reading only", [], "read-only", 1, "Bad file descriptor"),
    ("standard output a pipe with no reader", [], "broken pipe", 1, "Invalid argument"),
]


def test_windows(program, report):
    """vornak.exe under Wine: CR LF line ends, and each failure reported."""
    if not EMULATOR:
        sys.exit("windows needs VORNAK_EMULATOR: the program that runs Windows programs "
                 "(CTest sets it)")
    for name, args, out_kind, exit_code, reason in WINDOWS_RUNS:
        with tempfile.TemporaryDirectory() as directory, contextlib.ExitStack() as files:
            stdout, start = failing_stdout(out_kind, files, directory)
            result = run(program, args, stdout=stdout, before=start)
        problems = outcome_problems(result, WINDOWS_EXPECTED if exit_code == 0 else None,
                                    exit_code)
        if reason is None and result.stderr:
            problems.append(f"standard error not empty: {result.stderr!r}")
        if reason is not None:
            # Every line end, the diagnostic's too, is the C runtime's CR LF.
            problems += diagnostic_problems(result.stderr.replace(b"\r\n", b"\n"), None, 1,
                                            reason)
        report.check(name, problems)


def test_targets(program, report):
    """The target table is whole, each cross toolchain file has its row, and
    the presets and the README's tables are as the table makes them."""
    del program
    report.check("every row has every column", check_rows())
    triples = {row["triple"] for row in TARGETS.values()}
    toolchains = {name[:-len(".cmake")] for name in os.listdir(os.path.join(HERE, "..", "cmake"))
                  if name.endswith(".cmake") and name != "cross.cmake"}
    report.check("a row for every toolchain file",
                 [f"no row for cmake/{triple}.cmake" for triple in sorted(toolchains - triples)])
    stale = []
    for path, text in generated().items():
        with open(path, encoding="utf-8") as current:
            if current.read() != text:
                stale.append(f"{path} is not as tests/targets.py --write makes it")
    report.check("presets and README tables made from the table", stale)


# Every group: whether it tests the build it is handed ("build") or only the
# sources, so that it need run once whatever was built ("once"); the systems
# whose programs it can test; and the tools it cannot run without, where
# "gdb" is the gdb that reads the target's machine code and "gdbserver" the
# one the probe needs under Wine. The other Linux groups lean on strace,
# ptrace, ELF and /dev/full semantics that a Windows program under Wine does
# not have, so a Windows build gets its own group for its bytes and failures. Configure takes this list from --configure.
LINUX, WINDOWS = ("Linux",), ("Windows",)
GROUPS = {
    "complete": (test_complete, "build", LINUX, ()),
    "writes": (test_writes, "build", LINUX, ("strace",)),
    "failures": (test_failures, "build", LINUX, ()),
    "file-size": (test_file_size, "build", LINUX, ()),
    "injected": (test_injected, "build", LINUX, ("strace",)),
    "exercise": (test_exercise, "build", LINUX + WINDOWS, ("gdb", "gdbserver")),
    "routine": (test_routine, "build", LINUX + WINDOWS, ("gdb", "gdbserver")),
    "machine-code": (test_machine_code, "build", LINUX + WINDOWS, ("gdb",)),
    "linkage": (test_linkage, "build", LINUX, ("readelf",)),
    "build-flags": (test_build_flags, "build", LINUX + WINDOWS, ()),
    "install": (test_install, "build", LINUX, ()),
    "manual": (test_manual, "once", LINUX, ("groff",)),
    "targets": (test_targets, "once", LINUX, ()),
    "windows": (test_windows, "build", WINDOWS, ()),
}


def missing_tools(row, group):
    _, _, _, tools = GROUPS[group]
    wanted = [*EMULATOR[:1]]
    for tool in tools:
        if tool == "gdb":
            wanted.append(gdb_for(row))
        elif tool == "gdbserver":
            # Only under Wine does the probe need a gdbserver of its own.
            wanted += [WINDOWS_GDBSERVER] if row["system"] == "Windows" else []
        else:
            wanted.append(tool)
    return [tool for tool in wanted
            if not (os.path.exists(tool) if os.path.isabs(tool) else shutil.which(tool))]


def configure():
    """Checks the target table, finds this build's row, and tells configure
    (as JSON) its groups and what each will skip on this machine."""
    problems = check_rows()
    if problems:
        sys.exit("\n".join(problems))
    row = this_target()
    name = next(name for name, candidate in TARGETS.items() if candidate is row)
    groups = []
    for group, (_, scope, systems, _) in GROUPS.items():
        if row["system"] in systems:
            missing = missing_tools(row, group)
            groups.append({"name": group, "scope": scope,
                           "skip": f"not found: {', '.join(missing)}" if missing else ""})
    print(json.dumps({"target": name, "groups": groups}))


def foreign(program):
    """Whether `program` is one that only an emulator can run here: a Windows
    program, or an ELF file for another processor than this Python's."""
    def header(path):
        with open(path, "rb") as file:
            return file.read(20)
    theirs, mine = header(program), header(os.path.realpath(sys.executable))
    if theirs[:2] == b"MZ":
        return True
    # Class, byte order and machine say which processor runs an ELF file.
    return (theirs[:4] == mine[:4] == b"\x7fELF"
            and (theirs[4:6], theirs[18:20]) != (mine[4:6], mine[18:20]))


def main():
    if sys.argv[1:] == ["--configure"]:
        configure()
        return
    if sys.argv[1:] == ["--list"]:
        for group, (test, scope, systems, _) in GROUPS.items():
            print(f"{group:13} {scope:6} {'/'.join(systems):14} {' '.join(test.__doc__.split())}")
        return
    usage = (f"usage: {sys.argv[0]} GROUP PROGRAM | GROUP (for a group that tests only "
             f"the sources) | --list | --configure\ngroups: {', '.join(GROUPS)}")
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in GROUPS:
        sys.exit(usage if len(sys.argv) < 2 or sys.argv[1] in GROUPS else
                 f"no group {sys.argv[1]!r}\n{usage}")
    test, scope, _, _ = GROUPS[sys.argv[1]]
    if len(sys.argv) == 2 and scope != "once":
        sys.exit(f"{sys.argv[1]} tests a program: name it\n{usage}")
    program = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if program and not os.path.isfile(program):
        sys.exit(f"no program at {program}")
    if program and not EMULATOR and foreign(program):
        sys.exit(f"{program} is built for another processor: set VORNAK_EMULATOR to the "
                 "command that runs it (qemu-aarch64 -L /usr/aarch64-linux-gnu, say) and "
                 "VORNAK_TRIPLE to its triple (aarch64-linux-gnu), or run the group through "
                 "ctest in its build folder")
    row = this_target()
    missing = missing_tools(row, sys.argv[1])
    if missing:
        print(f"skipped: not found: {', '.join(missing)}")
        sys.exit(SKIP)
    report = Failures()
    if test(program, report) == SKIP:
        sys.exit(SKIP)
    sys.exit(report.finish())


if __name__ == "__main__":
    main()

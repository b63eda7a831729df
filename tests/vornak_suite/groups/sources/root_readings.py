"""What a root makes of what it reads: the compilers it builds from its
package lists, and the verdict of its CTest report."""

from typing import NamedTuple


class Sweep(NamedTuple):
    """Package names a root's lists may hold, and the builds root.py
    --compilers makes of them, by label."""

    what: str
    names: tuple
    builds: tuple


SWEEPS = [
    Sweep("versions by number", ("g++-16", "g++-9", "g++-11"), ("g++-9", "g++-11", "g++-16")),
    Sweep(
        "no default, cross compiler or tool",
        ("g++", "clang", "g++-14", "g++-14-aarch64-linux-gnu", "clang-19", "clang-tools-19"),
        ("g++-14", "clang-19"),
    ),
    Sweep(
        "libc++ with the newest Clang that has it and libc++abi",
        ("clang-21", "clang-22", "clang-23", "libc++-22-dev", "libc++abi-22-dev", "libc++-23-dev"),
        ("clang-21", "clang-22", "clang-23", "clang-22-libc++"),
    ),
    Sweep(
        "no libc++ without its Clang", ("g++-16", "libc++-23-dev", "libc++abi-23-dev"), ("g++-16",)
    ),
    Sweep("none", ("cmake", "make"), ()),
]


def check_sweeps(context):
    # root.py serves this group alone: imported here, not at each start of
    # the suite, which every group pays.
    from vornak_suite.images.root import builds

    del context
    problems = []
    for sweep in SWEEPS:
        made = tuple(build.label for build in builds(set(sweep.names)))
        if made != sweep.builds:
            problems.append(f"{sweep.what}: builds {made}, expected {sweep.builds}")
    return problems


class Report(NamedTuple):
    """A CTest report as a root reads it: the tests wanted, and what is wrong."""

    what: str
    lines: tuple
    wanted: tuple
    problems: tuple


# CTest's own lines, as it writes them for each verdict.
PASSED = "1/2 Test #1: vornak.complete ..................   Passed    0.01 sec"
SECOND = "2/2 Test #2: vornak.second ....................{}    0.01 sec"
FAILING = ("Failed", "Skipped", "Exception: SegFault ", "Not Run", "Timeout", "Not Run (Disabled)")
REPORTS = [
    Report(
        "all passed", (PASSED, SECOND.format("   Passed")), ("vornak.complete", "vornak.second"), ()
    ),
    *(
        Report(
            verdict,
            (PASSED, SECOND.format(f"***{verdict}")),
            (),
            (f"vornak.second: {verdict.strip()}",),
        )
        for verdict in FAILING
    ),
    Report("no test", ("No tests were found!!!",), (), ("no test ran",)),
    Report(
        "a wanted test missing",
        (PASSED,),
        ("vornak.complete", "vornak.routine"),
        ("vornak.routine: did not run",),
    ),
]


def check_reports(context):
    from vornak_suite.images.root import test_problems

    del context
    problems = []
    for report in REPORTS:
        found = tuple(test_problems("\n".join(report.lines) + "\n", report.wanted))
        if found != report.problems:
            problems.append(f"{report.what}: {found}, expected {report.problems}")
    return problems

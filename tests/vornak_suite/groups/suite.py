"""The groups that check the suite itself, apart from the groups that prove
the program: their cases, in order, each with its check from sources/, one
module a subject: its contracts, its tools' packages, its waits, its map, a
root's readings, CI's page, and what it and configure tell a user."""

import re
import sys

from vornak_suite.run.group import Group
from vornak_suite import TESTS
from .verdicts import Case, own_check
from .sources.ci_page import (
    PAGES,
    SUMMARIES,
    check_markdown,
    check_page,
    check_planted_fault,
    check_summary,
)
from .sources.board_frames import check_framed, check_frames
from .sources.configure import check_counts, check_no_python
from .sources.docs_blocks import TYPED, check_typed
from .sources.layers import check_cases_load, check_layers
from .sources.map import check_map
from .sources.messages import (
    Said,
    built,
    check_command_usage,
    check_listing,
    check_listing_unread,
    check_message,
    check_options_documented,
    check_readme_check,
    commands_of_the_suite,
    unconfigured,
    unrunnable,
)
from .sources.root_readings import check_reports, check_sweeps
from .sources.site_reads import check_site_reads
from .sources.tool_packages import check_tool_packages
from .sources.wait_nesting import check_waits
from .sources.workflow_steps import check_workflow_steps


NO_PROGRAM = "/nonexistent/vornak"
SAID = [
    Said("--help prints the usage and succeeds", ("--help",), 0, r"^usage: .*--case TEXT"),
    Said("-h prints the usage and succeeds", ("-h",), 0, r"^usage: "),
    Said(
        "an unknown group is named, with the usage", ("nosuch",), 2, r"no group 'nosuch'\nusage: "
    ),
    Said(
        "an option the command does not take is named, with the usage",
        ("complete", NO_PROGRAM, "--bogus"),
        2,
        r"^no option '--bogus'\nusage: ",
    ),
    Said(
        "a program named where no build is says which to name",
        ("complete", NO_PROGRAM),
        1,
        rf"^no program at {NO_PROGRAM}, and no build folder there: name the program a build "
        r"made \(build/vornak, after cmake -S \. -B build && cmake --build build\)\n$",
    ),
    Said(
        "a group run in a build folder before the build says to build first",
        lambda folder, context: ("complete", context.need("build_dir") + "/nosuch"),
        1,
        r"^no program at \S+/nosuch: build it first \(cmake --build \S+\)\n$",
    ),
    Said(
        "a JUnit report under what is not a folder is refused before the group runs",
        ("complete", NO_PROGRAM, "--junit", "/dev/null/cases.xml"),
        1,
        r"^--junit /dev/null/cases\.xml: /dev/null is not a folder, so no report can be written "
        r"under it: name a file in a folder\n$",
    ),
    Said(
        "a setting of the suite's that takes ON or OFF, given another word, is named",
        built,
        1,
        r"^VORNAK_GENERIC='maybe' is neither true nor false: give ON or OFF \(",
        (("VORNAK_GENERIC", "maybe"),),
    ),
    Said(
        "a build folder a setting names that is not there is named",
        built,
        1,
        r"^VORNAK_BUILD_DIR='/nonexistent' is no folder: name the build folder, or leave it to "
        r"the build's own site file\n$",
        (("VORNAK_BUILD_DIR", "/nonexistent"),),
    ),
    Said(
        "an emulator a setting names that is not a program here is named as the emulator",
        built,
        1,
        r"^complete cannot run: nosuch-emulator, the emulator this build's programs run under "
        r"\(VORNAK_EMULATOR, .*\), is not a program here: install it, or name one that is",
        (("VORNAK_EMULATOR", "nosuch-emulator"),),
    ),
    Said(
        "a program in a build folder whose site file is gone is refused, naming the file "
        "and the command that writes it",
        unconfigured,
        1,
        r"^no vornak-site\.json beside .*: configure writes it into the build folder.*"
        r"\(cmake -S .* -B .* && cmake --build .*\)\n$",
    ),
    Said(
        "an installed program, with no build folder beside it, is told the command that "
        "proves it from a folder of its own",
        ("complete", sys.executable),
        1,
        r"^no vornak-site\.json beside .*, as an installed program has none: .*"
        rf"\(cmake -S .* -B build-installed -DVORNAK_PROGRAM={re.escape(sys.executable)} "
        r"&& cmake --build build-installed && ctest --test-dir build-installed .*\)\n$",
    ),
    Said(
        "a folder for the program is told the program's path",
        ("complete", TESTS),
        1,
        rf"^{re.escape(TESTS)} is a folder: name the program in it, {re.escape(TESTS)}/vornak\n$",
    ),
    Said(
        "a program that is not executable is named, with why it cannot run",
        unrunnable,
        1,
        r"^\S+/vornak cannot run: it is not executable \(chmod \+x it, or build it again\)\n$",
    ),
    Said(
        "a group of the sources alone needs no program",
        ("targets", NO_PROGRAM, "--case", "every row"),
        0,
        r"^ok   every row has every column\n1 passed, 0 failed\n$",
    ),
]


USAGES = [
    Case(
        "every option configure and the suite's command take has its line in docs/usage.md",
        check_options_documented,
    ),
] + [
    Case(
        f"{command} --help prints its usage, and a wrong option is refused with it",
        lambda context, command=command: check_command_usage(context, command),
    )
    for command in commands_of_the_suite()
]


SUITE = (
    [
        Case(
            "every fact of a build is read, and every VORNAK_ variable through it", check_site_reads
        ),
        Case(
            "each tool a launcher runs comes from a package its target, or the README, installs",
            check_tool_packages,
        ),
        Case("each wait is shorter than the one it is part of", check_waits),
        Case(
            "a board's record of a run's files is read as either wc writes it, or refused",
            check_frames,
        ),
        Case("the shell's words that send a run's files back send each of them", check_framed),
        Case(
            "a case loads its own launcher alone, no image code and nothing of CI's",
            check_cases_load,
        ),
        Case("imports run one way, from the groups down to the shared core", check_layers),
        Case("the map names every file of the suite and only what the code defines", check_map),
        Case("a root builds with every compiler version its lists hold", check_sweeps),
        Case("a root's test run passes only when every test it wants passed", check_reports),
        Case("--list puts each group's description in one column", check_listing),
        Case(
            "--list whose reader has gone ends quietly, as SIGPIPE ends a program",
            check_listing_unread,
        ),
        Case("the README's one-line check passes the right program alone", check_readme_check),
        Case("without Python, the one test left says what to do and fails", check_no_python),
        Case("configure counts the groups CTest runs, and those of the sources", check_counts),
        Case(
            "each step of the CI engine's workflow is a command .ci/run runs, and each of "
            "its scripts is a job's step",
            check_workflow_steps,
        ),
        Case(
            "a routine that multiplies turns its cells on CI's page to failed, naming a case",
            check_planted_fault,
        ),
        Case(
            "CI's summary for the CI engine's job page has the counts, failures and slowest",
            check_markdown,
        ),
    ]
    + [
        Case(
            f"CI's page of {what} shows it",
            lambda context, found=found, wanted=wanted: check_page(found, wanted),
        )
        for what, found, wanted in PAGES
    ]
    + [
        Case(
            f"CI's summary of {what} {'fails' if fails else 'passes'}",
            lambda context, steps=steps, results=results, fails=fails: check_summary(
                steps, results, fails
            ),
        )
        for what, steps, results, fails in SUMMARIES
    ]
)

GROUPS = [
    Group(
        "suite",
        own_check,
        SUITE,
        scope="once",
        needs=("cmake", "tidy"),
        doc="The suite itself: its contracts, the packages of its tools, its waits, its map, "
        "what a root makes of its compilers and of CTest's report, and the messages it and "
        "configure give a user.",
    ),
    Group(
        "docs",
        check_typed,
        TYPED,
        scope="once",
        needs=("cmake", "git"),
        cost=3,
        doc="Every command the README and docs/ give runs as written, in a fresh clone, after "
        "those before it; a block that cannot run here says why.",
    ),
    Group(
        "messages",
        check_message,
        SAID + USAGES,
        scope="once",
        doc="What the suite's commands say to a user: their usage, and what to do.",
    ),
]

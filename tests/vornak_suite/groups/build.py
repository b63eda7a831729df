"""What is checked of the build and the sources: linkage, compile flags,
the install, the manual, the target table and what is made from it, and
configure on any host."""

import json
import os
import re
import shlex
import subprocess
import tempfile
from typing import NamedTuple

from vornak_suite.table import porters
from .expected import EXPECTED
from vornak_suite.launchers.base import Start
from vornak_suite.core.commands import Mistake
from vornak_suite.core.site import Site
from vornak_suite.run.group import LOCAL, WINDOWS, Group
from vornak_suite.run.runner import SAYS_GENERIC, SAYS_TARGET
from vornak_suite.table.rows import TARGETS, check_rows, find_row
from .verdicts import Case, outcome_problems, own_check
from vornak_suite import ROOT


# --- the build, the install and the manual ------------------------------------


def check_linkage(context):
    expect_static = context.need("expect_static")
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


WARNINGS = (
    "-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast".split()
)


def compile_flags(context):
    """The flags the build compiles vornak.cpp with, or why there are none."""
    build = context.need("build_dir")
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
    asked = context.need("warnings_as_errors")
    flags, problems = compile_flags(context)
    if problems:
        return problems
    # -Werror=format-security and its kind, which a distribution's flags
    # carry, make one warning an error, not every warning.
    errors = "-Werror" in flags
    if errors == asked:
        return []
    present = "present" if errors else "absent"
    return [f"-Werror {present} with CMAKE_COMPILE_WARNING_AS_ERROR={'ON' if asked else 'OFF'}"]


# The names a compiler may give each level before it has its final one
# (Clang 14 knows C++23 only as c++2b).
STANDARD_NAMES = {"17": ("c++17", "c++1z"), "20": ("c++20", "c++2a"), "23": ("c++23", "c++2b")}


def check_standard(context):
    """The program is compiled as exactly the standard configure settled
    on: C++17 unless another was asked for, never the compiler's own."""
    level = context.need("cxx_standard")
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
    build = context.need("build_dir")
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
    compiler = context.need("compiler_id")
    version = context.need("compiler_version")
    with open(context.program, "rb") as built:
        content = built.read()
    if compiler == "Clang" and context.row.system == "Windows":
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
            context.need("cmake"),
            "--install",
            context.need("build_dir"),
            "--prefix",
            prefix,
        ]
        result = subprocess.run(command, capture_output=True, text=True, check=False)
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
MANUAL_SECTIONS = [
    "NAME",
    "SYNOPSIS",
    "DESCRIPTION",
    "EXIT STATUS",
    "DIAGNOSTICS",
    "EXAMPLES",
    "SEE ALSO",
]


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


def targets():
    """What is made from the table, which only these cases need: the rest
    of the group's runs do not load it, nor the images it reads."""
    from vornak_suite.ci import targets

    return targets


def toolchains():
    """The module of the toolchain files, loaded only for the case that
    needs it, for the reason targets() is."""
    from vornak_suite.ci import toolchains

    return toolchains


def check_toolchain_rows(context):
    """Each toolchain file under cmake/ is a row's (CMake's platform files
    in cmake/Platform are not toolchain files)."""
    del context
    made = {toolchains().toolchain_path(row) for row in TARGETS.values() if row.triple}
    found = {
        os.path.relpath(os.path.join(folder, name), ROOT)
        for folder, _, names in os.walk(os.path.join(ROOT, "cmake"))
        for name in names
        if name.endswith(".cmake")
        and name not in ("cross.cmake", "common.cmake")
        and os.path.basename(folder) != "Platform"
    }
    return [f"no row for {path}" for path in sorted(found - made)]


def check_generated(context):
    del context
    return [
        f"{os.path.relpath(path, ROOT)} is not as tests/targets.py makes it"
        for path in targets().stale()
    ]


# How a build the toolchain file names no row for finds one: (triple,
# system, processor), and the row it takes, None for none, or "refused".
FOUND_BY_TRIPLE = [
    ("aarch64-unknown-linux-gnu", "Linux", "arm64", "aarch64"),
    ("riscv64-linux-gnu", "Linux", "riscv64gc", "riscv64"),
    ("mips64-linux-gnuabi64", "Linux", "mips64", "mips64"),
    ("mips64-linux-gnuabi64", "Linux", "mips64-octeon", "mips64"),
    ("sparc64-linux-gnu", "Linux", "sparc", "sparc32"),
    ("or1k-linux-gnu", "Linux", "or1k", None),
    ("x86_64-w64-mingw32", "Linux", "x86_64", "refused"),
    ("arm-none-eabi", "Generic", "arm", "refused"),
]


def check_found_by_triple(context):
    """Each triple finds the row it names, whatever the vendor's spelling or
    the processor's; a triple rows share, the row whose processor is named,
    else the one of the triple's own ABI; a system the row is not, or rows
    nothing tells apart, are refused, saying why."""
    del context
    problems = []
    for triple, system, processor, wanted in FOUND_BY_TRIPLE:
        name, complaint, said = find_row("", triple, system, processor)
        found = "refused" if complaint else name
        if found != wanted:
            problems.append(f"{triple} on {system} {processor}: {found}, expected {wanted}")
        elif name and processor != TARGETS[name].processor and processor not in said:
            problems.append(f"{triple}: configure would not say how {processor} is spelt")
    return problems


TARGET_TABLE = [
    Case(
        "every row has every column",
        lambda context: check_rows() + targets().check_images(),
    ),
    Case(
        "a cross build's triple finds its row, however the processor is spelt",
        check_found_by_triple,
    ),
    Case("a row for every toolchain file", check_toolchain_rows),
    Case("presets, toolchain files and the docs' tables made from the table", check_generated),
]


class Host(NamedTuple):
    """A host whose `uname -m` says `machine`, and the row its native build
    takes (None: a host the table has no row for). A whole case configures
    and builds the project as that host's user would, with a stand-in uname;
    the others ask the suite's configure step alone, from the environment
    CMake would hand it, what it makes of the name, which is all that
    differs from one name to another. A porter's case configures with a
    toolchain file written by hand, for `triple`, and runs the probe's
    groups in the build."""

    name: str
    machine: str
    row: object
    whole: bool = False
    triple: str = ""


# A porter's toolchain file, for a triple of the porter's own that no row
# has: here this host's own GCC, which ignores the triple, so that the
# packages the README names are enough.
PORTER_TOOLCHAIN = """set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_COMPILER_TARGET {triple})
"""


# Every name a row claims for its native build, and one no row claims.
HOST_ROWS = [
    (host, name) for name, row in TARGETS.items() if row.system == "Linux" for host in row.hosts
] + [("arc", None)]
# The whole configures and builds come first, as they take longest: the
# cases run side by side, and the short ones fill the time beside them.
HOSTS = [
    Host("uname -m says armv7l, configured and built", "armv7l", "armhf", True),
    Host(
        "uname -m says arc, a host without a row, configured and built: the probe applies "
        "there as wherever gdb knows the processor",
        "arc",
        None,
        True,
    ),
    Host(
        "a porter's own toolchain file, for x86_64-porter-linux-gnu, a triple without a "
        "row: configured and built, and the probe's groups pass",
        os.uname().machine,
        None,
        True,
        "x86_64-porter-linux-gnu",
    ),
] + [Host(f"uname -m says {machine}", machine, row) for machine, row in HOST_ROWS]


def said_prefix(message, target):
    """What configure's `message` says of `target` before its first detail."""
    return message.split("{", 2)[0] + target + message.split("}", 1)[1].split("{", 1)[0]


def configured(context, case, env, command):
    """What configure says of the host, or why it failed: the whole
    configure (`command`) of a stand-in host, or the suite's own step of it,
    asked here as configure would ask it, from the environment it hands."""
    if not case.whole:
        # Empty, not absent: absent, the build's own site file would answer.
        host = dict(
            env,
            VORNAK_SYSTEM="Linux",
            VORNAK_PROCESSOR=case.machine,
            VORNAK_TARGET="",
            VORNAK_TRIPLE="",
            VORNAK_EMULATOR="",
        )
        try:
            listing = context.configure(Site.given(host))
        except Mistake as failed:
            return None, [f"configure failed: {failed}"]
        return "".join(f"-- {message}\n" for message in listing["messages"]), []
    result = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    return result.stdout, [] if result.returncode == 0 else [result.stdout + result.stderr]


def check_host(context, case):
    """The README's first command configures and builds on any host, found
    by the name its processor gives, and the program's bytes are exact; a
    host without a row configures too, and says which groups cannot apply."""
    cmake = context.need("cmake")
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
        command = [cmake, "-S", ROOT, "-B", build]
        if case.triple:
            toolchain = os.path.join(scratch, "mine.cmake")
            with open(toolchain, "w", encoding="utf-8") as mine:
                mine.write(PORTER_TOOLCHAIN.format(triple=case.triple))
            command.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        said, problems = configured(context, case, env, command)
        if problems:
            return problems
        target = case.row or case.triple or case.machine
        if said_prefix(SAYS_TARGET, target) not in said:
            problems.append(f"configure did not take row {target}:\n{said}")
        if case.row is None and said_prefix(SAYS_GENERIC, target) not in said:
            problems.append(f"configure did not say how the probe proves it:\n{said}")
        if case.whole:
            built = subprocess.run(
                [cmake, "--build", build], capture_output=True, text=True, env=env, check=False
            )
            if built.returncode != 0:
                return problems + [f"the build failed:\n{built.stdout}{built.stderr}"]
            outcome = context.launcher.run(os.path.join(build, "vornak"), Start())
            problems += outcome_problems(outcome, EXPECTED)
            if case.triple:
                problems += porters.probe_groups_pass(cmake, build, env)
    return problems


class Misstep(NamedTuple):
    """A configure a user gets wrong: its words after -S and -B, each
    "{toolchain}" a toolchain file of the case's own, which holds `first`
    (with @cmake@ the project's cmake/ folder),
    and then `then` if that is given, after one configure that succeeds;
    and what configure must say, in one error, as a regular expression."""

    name: str
    words: tuple
    said: str
    first: str = "set(CMAKE_CXX_COMPILER g++)\n"
    then: str = ""


MISSTEPS = [
    Misstep(
        "a standard before C++17 is refused",
        ("-DCMAKE_CXX_STANDARD=14",),
        r"vornak needs C\+\+17 or later, and CMAKE_CXX_STANDARD is 14: configure again",
    ),
    Misstep(
        "a generator of several configurations is refused",
        ("-G", "Ninja Multi-Config"),
        r"vornak builds one configuration a build folder, and Ninja Multi-Config builds several",
    ),
    Misstep(
        "a folder configured for a toolchain file that has changed since is refused",
        ("--toolchain", "{toolchain}"),
        r"was configured for \S+mine\.cmake, and is now given \S+mine\.cmake, or that file "
        r"has changed: .*start afresh \(cmake --fresh",
        then="set(CMAKE_CXX_COMPILER g++)\nset(CMAKE_SYSTEM_PROCESSOR riscv64)\n",
    ),
    Misstep(
        "a target only a newer release's compilers build, on a host without them, is "
        "refused with where it is built",
        ("--toolchain", "{toolchain}"),
        r"sh4: sh4-nowhere-linux-gnu-g\+\+ is not installed here; Debian sid's compilers "
        r"build it: .*\(python3 tests/root\.py sid --compilers\)",
        first="set(CMAKE_SYSTEM_NAME Linux)\nset(vornak_target sh4)\n"
        "set(vornak_triple sh4-nowhere-linux-gnu)\nset(vornak_release sid)\n"
        "include(@cmake@/cross.cmake)\n",
    ),
    Misstep(
        "an emulator that is not a program here is refused, naming the setting that named it",
        ("--toolchain", "{toolchain}"),
        r"CMAKE_CROSSCOMPILING_EMULATOR, set by \S+mine\.cmake, names qemu-nowhere, which is "
        r"not a program here: install it",
        first="set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR nowhere)\n"
        "set(CMAKE_CROSSCOMPILING_EMULATOR qemu-nowhere)\n",
    ),
    Misstep(
        "an emulator named by a relative path is refused",
        ("--toolchain", "{toolchain}"),
        r"names bin/qemu-aarch64, a path relative to no folder the tests run in",
        first="set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR aarch64)\n"
        "set(CMAKE_CROSSCOMPILING_EMULATOR bin/qemu-aarch64)\n",
    ),
    Misstep(
        "an emulator that cannot run what the compiler builds is refused, naming both",
        ("--toolchain", "{toolchain}", "-DVORNAK_STATIC=OFF"),
        r"CMAKE_CROSSCOMPILING_EMULATOR, set by \S+mine\.cmake, names false, which cannot run "
        r"what \S+ builds \(for aarch64\)",
        first="set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR aarch64)\n"
        "set(CMAKE_CROSSCOMPILING_EMULATOR false)\n",
    ),
    Misstep(
        "an installed program that is not there is refused",
        ("-DVORNAK_PROGRAM=/nonexistent/vornak",),
        r"VORNAK_PROGRAM names /nonexistent/vornak, where there is no program: install",
    ),
]


def check_misstep(context, case):
    """Configure refuses what it cannot build as asked, in one error that
    says what is wrong and what to do, and never builds something else."""
    cmake = context.need("cmake")
    with tempfile.TemporaryDirectory() as scratch:
        toolchain = os.path.join(scratch, "mine.cmake")
        with open(toolchain, "w", encoding="utf-8") as mine:
            mine.write(case.first.replace("@cmake@", os.path.join(ROOT, "cmake")))
        build = os.path.join(scratch, "build")
        words = [word.format(toolchain=toolchain) for word in case.words]
        command = [cmake, "-S", ROOT, "-B", build, *words]
        if case.then:
            first = subprocess.run(command, capture_output=True, text=True, check=False)
            if first.returncode != 0:
                return [f"the first configure failed:\n{first.stdout}{first.stderr}"]
            with open(toolchain, "w", encoding="utf-8") as mine:
                mine.write(case.then)
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    said = " ".join(done.stderr.split())
    problems = [] if done.returncode != 0 else ["configure succeeded"]
    if not re.search(case.said, said):
        problems.append(f"configure said: {done.stderr[-1200:]}")
    # A toolchain file's error stops CMake before it has a build program,
    # which it then says too, in a line of its own that is not ours.
    if said.count("CMake Error at") != 1:
        problems.append(f"{said.count('CMake Error at')} errors, not one: {done.stderr[-1200:]}")
    return problems


def porter_case(porter):
    return Case(
        porter.case_name(),
        lambda context: porters.proof(porter, context.need("cmake")),
    )


PORTER_CASES = [porter_case(porter) for porter in porters.of_release()] + [
    Case(
        "a porter's own toolchain file that names no emulator: configured and built, and "
        "each group that runs the program fails, saying it is for another processor and "
        "that CMAKE_CROSSCOMPILING_EMULATOR names what runs it",
        lambda context: porters.unemulated(porters.BY_NAME["riscv64gc"], context.need("cmake")),
    ),
]


GROUPS = [
    Group(
        "linkage",
        own_check,
        LINKAGE,
        systems=LOCAL,
        needs=("readelf",),
        doc="The program is linked as configure decided: statically where the toolchain "
        "can, and then it needs no shared library, not even the loader.",
        this_build=True,
    ),
    Group(
        "build-flags",
        own_check,
        BUILD_FLAGS,
        systems=LOCAL + WINDOWS,
        doc="Warnings in every build, errors only when asked, C++17 unless asked, and the "
        "compiler configure was given.",
        this_build=True,
    ),
    Group(
        "install",
        own_check,
        INSTALL,
        systems=LOCAL,
        doc="`cmake --install` puts the program and its manual under the prefix.",
        this_build=True,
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
        "presets, toolchain files and the docs' tables are as the table makes them.",
    ),
    Group("hosts", check_host, HOSTS, scope="once", needs=("cmake",), apart=True, cost=4),
    Group(
        "missteps",
        check_misstep,
        MISSTEPS,
        scope="once",
        needs=("cmake",),
        apart=True,
        doc="Configure refuses, in one error that says what to do, what it cannot build as "
        "asked: an older standard, several configurations, a changed toolchain file, a "
        "wrong installed program.",
    ),
    Group(
        "porters",
        own_check,
        PORTER_CASES,
        scope="once",
        needs=("cmake",),
        apart=True,
        cost=5,
        doc="A porter's own cross toolchain file, written as CMake's documentation writes "
        "one, builds a program the probe proves, and a multiplying routine fails it there.",
    ),
]

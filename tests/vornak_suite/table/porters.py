#!/usr/bin/env python3
"""Toolchain files as a porter writes them for a cross target, in the form
CMake's documentation gives (cmake-toolchains(7): CMAKE_SYSTEM_NAME,
CMAKE_SYSTEM_PROCESSOR, CMAKE_CXX_COMPILER, CMAKE_CXX_COMPILER_TARGET for
Clang, CMAKE_CROSSCOMPILING_EMULATOR), each spelling its processor as no
row does; and the proof that the suite takes such a build as its own: a
copy of the project configured with the file, built, and its probe's groups
run, which must pass, and fail once the routine multiplies.

usage: porters.py NAME...   each porter's proof, in a scratch folder
       porters.py --list    the porters, and the root whose release builds each

The `porters` group runs the proofs of this host's release; root.py runs
those of a porter whose compiler only a newer release ships in that root.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from typing import NamedTuple
from vornak_suite import ROOT


# The groups that prove the routine ran, and those of them that a
# multiplying routine must fail.
PROBE_GROUPS = ("routine", "machine-code")
CATCH_MULTIPLYING = ("routine", "machine-code")

# Debian's packages that run any porter's programs and read them.
RUN_PACKAGES = ("qemu-user", "gdb-multiarch")


class Porter(NamedTuple):
    """A porter's target: the processor as their file spells it, the
    compiler, the triple handed to it (Clang's; GCC's is its own), the
    emulator, the row the suite must take the build for, the Debian
    packages that build it, and the root whose release has them, where
    this host's has not."""

    name: str
    processor: str
    compiler: str
    emulator: str
    row: str
    packages: tuple
    target: str = ""
    root: str = ""

    def case_name(self):
        how = f"{self.compiler} --target {self.target}" if self.target else self.compiler
        return (
            f"a porter's own toolchain file, {how} for processor {self.processor}: "
            f"tested as {self.row}, the probe's groups pass, and fail once it multiplies"
        )

    def toolchain(self, emulated=True):
        lines = [
            "set(CMAKE_SYSTEM_NAME Linux)",
            f"set(CMAKE_SYSTEM_PROCESSOR {self.processor})",
            f"set(CMAKE_CXX_COMPILER {self.compiler})",
        ]
        if self.target:
            lines.append(f"set(CMAKE_CXX_COMPILER_TARGET {self.target})")
        if emulated:
            lines.append(f"set(CMAKE_CROSSCOMPILING_EMULATOR {self.emulator})")
        return "\n".join(lines) + "\n"


PORTERS = [
    # GCC alone, a 64-bit processor under the ISA string its porters use.
    Porter(
        "riscv64gc",
        "riscv64gc",
        "riscv64-linux-gnu-g++",
        "qemu-riscv64 -L /usr/riscv64-linux-gnu",
        "riscv64",
        ("g++-riscv64-linux-gnu",),
    ),
    # GCC alone, big-endian, under the machine's model.
    Porter(
        "s390x-z15",
        "s390x-z15",
        "s390x-linux-gnu-g++",
        "qemu-s390x -L /usr/s390x-linux-gnu",
        "s390x",
        ("g++-s390x-linux-gnu",),
    ),
    # Clang told the target alone, under Apple's and the kernel's name.
    Porter(
        "arm64",
        "arm64",
        "clang++",
        "qemu-aarch64 -L /usr/aarch64-linux-gnu",
        "aarch64",
        ("clang", "g++-aarch64-linux-gnu"),
        target="aarch64-linux-gnu",
    ),
    Porter(
        "loong64",
        "loong64",
        "loongarch64-linux-gnu-g++",
        "qemu-loongarch64 -L /usr/loongarch64-linux-gnu",
        "loongarch64",
        ("g++-loongarch64-linux-gnu",),
        root="sid",
    ),
    Porter(
        "sh4a",
        "sh4a",
        "sh4-linux-gnu-g++",
        "qemu-sh4 -L /usr/sh4-linux-gnu",
        "sh4",
        ("g++-sh4-linux-gnu",),
        root="sid",
    ),
]
BY_NAME = {porter.name: porter for porter in PORTERS}


def of_release(root=""):
    """The porters whose compilers the release of `root` ships ("": this
    host's)."""
    return [porter for porter in PORTERS if porter.root == root]


def packages(root=""):
    """What the proofs of the porters of `root` need installed."""
    wanted = [package for porter in of_release(root) for package in porter.packages]
    return sorted({*wanted, *RUN_PACKAGES, "cmake"})


# What the multiplying routine says in place of the recursion.
RECURSION = "  product_fn volatile const self = &mtimesn;\n  return self(m, n - 1) + m;\n"
MULTIPLYING = "  return m * n;\n"


def copy_project(into):
    """The project's sources that a build reads, copied into `into`."""
    for name in ("CMakeLists.txt", "src", "tests", "cmake", "man"):
        source = os.path.join(ROOT, name)
        if os.path.isdir(source):
            shutil.copytree(
                source,
                os.path.join(into, name),
                ignore=shutil.ignore_patterns("__pycache__", "node_modules"),
            )
        else:
            shutil.copy2(source, into)


def groups_ran(cmake, build, groups, env):
    """Which of `groups` CTest ran in `build` and passed, which failed, and
    what it said."""
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    ran = subprocess.run(
        [
            ctest,
            "--test-dir",
            build,
            "--output-on-failure",
            "-R",
            f"^vornak\\.({'|'.join(groups)})$",
        ],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    passed = re.findall(r"Test +#\d+: vornak\.(\S+) \.+ +Passed", ran.stdout)
    failed = re.findall(r"Test +#\d+: vornak\.(\S+) \.+\**(?:Failed|Timeout|Exception)", ran.stdout)
    return passed, failed, ran.stdout


def probe_groups_pass(cmake, build, env, groups=PROBE_GROUPS):
    """What is wrong with the probe's groups in a porter's build: each must
    run and pass."""
    passed, _, said = groups_ran(cmake, build, groups, env)
    if sorted(passed) != sorted(groups):
        return [f"the probe's groups in the porter's build: passed {passed} of {groups}:\n{said}"]
    return []


def missing_tools(porter):
    """The porter's tools this machine lacks, in one line that says what to
    install, or ""."""
    tools = [porter.compiler, shlex.split(porter.emulator)[0], "gdb-multiarch"]
    missing = [tool for tool in tools if not shutil.which(tool)]
    if not missing:
        return ""
    wanted = sorted({*porter.packages, *RUN_PACKAGES})
    return f"not found: {', '.join(missing)} (apt-get install {' '.join(wanted)})"


def built(porter, scratch, cmake, env, emulated=True):
    """A copy of the project in `scratch` configured with `porter`'s
    toolchain file and built. Returns the copy, its build folder, what is
    wrong (configure must find the row by the compiler's triple and say how
    the file spells the processor, and the build must succeed) and whether
    there is a program to go on with."""
    tree, build = os.path.join(scratch, "vornak"), os.path.join(scratch, "build")
    os.mkdir(tree)
    copy_project(tree)
    toolchain = os.path.join(scratch, f"{porter.name}.cmake")
    with open(toolchain, "w", encoding="utf-8") as mine:
        mine.write(porter.toolchain(emulated))
    step = subprocess.run(
        [cmake, "-S", tree, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    if step.returncode != 0:
        return tree, build, [f"configure failed:\n{step.stdout}{step.stderr}"], False
    problems = []
    if f"suite tests target {porter.row} " not in step.stdout:
        problems.append(f"configure did not take row {porter.row}:\n{step.stdout}")
    if f"calls the processor {porter.processor}," not in step.stdout:
        problems.append(f"configure did not say how the file spells it:\n{step.stdout}")
    made = build_problems(cmake, build, env)
    return tree, build, problems + made, not made


def build_problems(cmake, build, env):
    made = subprocess.run(
        [cmake, "--build", build], capture_output=True, text=True, env=env, check=False
    )
    return [] if made.returncode == 0 else [f"the build failed:\n{made.stdout}"]


def proof(porter, cmake="cmake", env=None):
    """What is wrong with the suite's take on a build of `porter`'s
    toolchain file: it must configure and build, the probe's groups must
    pass, and, with the routine multiplying, its groups must fail."""
    env = dict(os.environ if env is None else env)
    missing = missing_tools(porter)
    if missing:
        return [f"{porter.name} cannot be proven here: {missing}"]
    with tempfile.TemporaryDirectory(prefix="vornak-porter-") as scratch:
        tree, build, problems, made = built(porter, scratch, cmake, env)
        if not made:
            return problems
        problems += probe_groups_pass(cmake, build, env)
        source = os.path.join(tree, "src", "vornak.cpp")
        with open(source, encoding="utf-8") as file:
            text = file.read()
        if RECURSION not in text:
            return problems + [f"no recursion in {source} to make multiply"]
        with open(source, "w", encoding="utf-8") as file:
            file.write(text.replace(RECURSION, MULTIPLYING))
        problems += build_problems(cmake, build, env)
        if problems:
            return problems
        passed, failed, said = groups_ran(cmake, build, CATCH_MULTIPLYING, env)
        for group in CATCH_MULTIPLYING:
            if group not in failed:
                verdict = "passed" if group in passed else "did not run"
                problems.append(f"with the routine multiplying, {group} {verdict}:\n{said}")
    return problems


# What a group in a cross build that names no emulator must say, and what
# it must not: gdb's word for a program it could not start here.
NO_EMULATOR_SAYS = ("is built for another processor", "CMAKE_CROSSCOMPILING_EMULATOR")
NOT_GDBS_WORD = "exited with code 126"


def unemulated(porter, cmake="cmake", env=None, groups=("complete", "routine")):
    """What is wrong with a build of `porter`'s toolchain file that names no
    emulator: it configures and builds, and each of `groups`, which run the
    program, fails with one line saying that the program is for another
    processor and which setting names what runs it."""
    env = dict(os.environ if env is None else env)
    missing = missing_tools(porter)
    if missing:
        return [f"{porter.name} cannot be proven here: {missing}"]
    with tempfile.TemporaryDirectory(prefix="vornak-porter-") as scratch:
        _, build, problems, made = built(porter, scratch, cmake, env, emulated=False)
        if not made:
            return problems
        passed, _, said = groups_ran(cmake, build, groups, env)
        for group in groups:
            if group in passed:
                problems.append(f"{group} passed with no emulator to run the program")
        for words in NO_EMULATOR_SAYS:
            if said.count(words) < len(groups):
                problems.append(f"not every group said {words!r}:\n{said}")
        if NOT_GDBS_WORD in said:
            problems.append(f"a group started the program here:\n{said}")
    return problems


def main(arguments):
    if arguments in (["--help"], ["-h"]):
        print(__doc__.split("\n\n")[1])
        return 0
    if arguments == ["--list"]:
        for porter in PORTERS:
            print(porter.name, porter.root or "-")
        return 0
    unknown = [name for name in arguments if name not in BY_NAME]
    if not arguments or unknown or any(name.startswith("-") for name in arguments):
        said = f"no porter {', '.join(unknown)}; " if unknown else ""
        print(f"{said}{__doc__.split(chr(10) * 2)[1]}", file=sys.stderr)
        return 2
    failed = 0
    for name in arguments:
        problems = proof(BY_NAME[name])
        print(f"FAIL {name}" if problems else f"ok   {name}", *problems, sep="\n     ")
        failed += bool(problems)
    print(f"{len(arguments) - failed} passed, {failed} failed")
    return 1 if failed else 0

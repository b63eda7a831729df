#!/usr/bin/env python3
"""Runs the README's two commands natively in a root of one of Debian's
newest releases for this host's own processor, made from Debian's own
packages: no emulator, and the release's own compiler and tools.

usage: root.py RELEASE [--compilers] [--also PACKAGE]... [--folder FOLDER]
               [--make | --again]
       root.py --packages     the Debian packages this host needs for it
       root.py --list         the roots, one a line
       root.py --flags RELEASE   the flags CI runs it with

RELEASE is a root of tests/vornak_suite/images/images.py, which mmdebstrap makes in
FOLDER/root (FOLDER is build-root/RELEASE by default): what the README
names and git, fetched with an apt state of the root's own from the archive
this host's apt sources name, and installed in a mount and network
namespace of its own with no network. Each command inside runs in such
namespaces with loopback alone and no DNS, entered with bubblewrap: the
project is cloned from a bundle of HEAD, and the README's two commands run
word for word. Every test must pass: a failed, skipped or missing one, or
no test at all, fails the run.

--compilers also installs every version of GCC and Clang whose package
(g++-N, clang-N) the release's lists hold; each builds vornak with warnings
as errors and runs the groups that prove the program and the routine
(SWEPT). The newest Clang whose libc++ the lists hold also builds it with
libc++ and runs the whole suite. The targets of the table that only this
release's compilers build (their row's `root`) run their presets here, as
CI runs a preset on the host, under the release's qemu-user and
gdb-multiarch. Any failure, or no compiler at all, fails the run.

--also installs PACKAGE too: with a name the release lacks, it shows what
a day the archive cannot give the root what it needs looks like.

Where the release's archive cannot give the root its lists or packages
today, which is the archive's breakage and not vornak's, it writes why
(apt's own words) and the date to FOLDER/not-run.json and exits with
status 3: not run. A failure of vornak's build or tests inside fails it.

--make makes the root in FOLDER and stops; --again runs in the root made
before in FOLDER, without making it anew.

It prints how long each step took and the root's sizes, and ends with a
line "RELEASE root: " that says all of it and whether everything passed.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import time
from typing import NamedTuple


from .images import command_line, emulators_in
from .kinds import KINDS
from .readme import readme_steps
from .roots import enter, make_root, package_names
from .shell import run, say
from vornak_suite.table import porters
from vornak_suite.launchers.registry import row_packages
from vornak_suite.table.rows import presets_in_roots, rooted
from vornak_suite import ROOT
from vornak_suite.core.commands import Mistake, NotRun

# The groups that prove the program and the routine, which every compiler
# version runs; the whole suite is run by the README's command.
SWEPT = ("complete", "writes", "failures", "routine", "machine-code", "build-flags")


class Build(NamedTuple):
    """One build of vornak in the root beside the README's: its label, the
    compiler, the packages that bring it, the flags for CMake, and the
    groups it runs (None: all)."""

    label: str
    compiler: str
    packages: tuple
    flags: tuple
    groups: tuple


def versions(names, prefix):
    """The versions N of every package PREFIX-N among `names`, oldest first."""
    pattern = re.compile(re.escape(prefix) + r"-(\d+)")
    return sorted(int(found[1]) for found in map(pattern.fullmatch, names) if found)


def newest_with_libcxx(names):
    """The newest Clang whose libc++ and libc++abi are among `names`, or
    None."""
    for version in reversed(versions(names, "clang")):
        if {f"libc++-{version}-dev", f"libc++abi-{version}-dev"} <= set(names):
            return version
    return None


def builds(names):
    """What --compilers builds, from the package names the release's lists
    hold: every GCC and Clang version, oldest first, then the newest Clang
    that has libc++, with it."""
    common = ("-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON")
    found = [(f"g++-{version}", f"g++-{version}") for version in versions(names, "g++")]
    found += [(f"clang-{version}", f"clang++-{version}") for version in versions(names, "clang")]
    chosen = [
        Build(package, compiler, (package,), (*common, f"-DCMAKE_CXX_COMPILER={compiler}"), SWEPT)
        for package, compiler in found
    ]
    libcxx = newest_with_libcxx(names)
    if libcxx is not None:
        compiler = f"clang++-{libcxx}"
        chosen.append(
            Build(
                f"clang-{libcxx}-libc++",
                compiler,
                (f"clang-{libcxx}", f"libc++-{libcxx}-dev", f"libc++abi-{libcxx}-dev"),
                (*common, f"-DCMAKE_CXX_COMPILER={compiler}", "-DCMAKE_CXX_FLAGS=-stdlib=libc++"),
                None,
            )
        )
    return chosen


def packages_for(names, release):
    """The packages --compilers installs beside the root's own: every
    compiler's, and what builds and runs the targets only this release's
    compilers build."""
    wanted = []
    for build in builds(names):
        wanted += [package for package in build.packages if package not in wanted]
    for row in rooted(release).values():
        more = (*row_packages(row), *(("clang",) if "clang" in row.compilers else ()))
        wanted += [package for package in more if package not in wanted]
    wanted += [package for package in porters.packages(release) if package not in wanted]
    return wanted


def wanted(names, release, arguments):
    """What the root installs beside its kind's packages: the emulators that
    images run from it, with --compilers what that installs, and the
    packages --also names."""
    more = packages_for(names, release) if arguments.compilers else []
    return emulators_in(release) + more + arguments.also


def presets_here(folder, label, release):
    """The presets of the targets only this release's compilers build, each
    run as CI runs a preset on the host, and the proofs of porters' own
    toolchain files for them. Returns how many passed, of how many, how
    long they took and what failed."""
    # Each: its label, what it is said to be, its command, and whether its
    # output is CTest's.
    chosen = [
        (preset, f"preset {preset}", f"cmake --workflow --preset {shlex.quote(preset)}", True)
        for preset, root in presets_in_roots()
        if root == release
    ]
    chosen += [
        (name, name, f"python3 tests/porters.py {shlex.quote(porter.name)}", False)
        for porter in porters.of_release(release)
        for name in [f"porter {porter.name}"]
    ]
    logs = os.path.join(folder, "logs")
    os.makedirs(logs, exist_ok=True)
    failed, start = [], time.monotonic()
    for label_of_it, shown, command, by_ctest in chosen:
        log = os.path.join(logs, f"{shown.replace(' ', '-')}.log")
        status, output, took = run_inside(folder, f"cd vornak && {command}", log)
        problems = [] if status == 0 else [f"status {status}"]
        if by_ctest:
            problems += test_problems(output)
        verdict = "failed" if problems else "passed"
        say(f"{shown:<29} {verdict:<8} {took:>7.0f}")
        RESULTS["presets"].append(
            {"label": label_of_it, "verdict": verdict, "seconds": round(took)}
        )
        if problems:
            failed.append(f"{shown}: {'; '.join(problems)} (see {log})")
    return len(chosen) - len(failed), len(chosen), time.monotonic() - start, failed


# The releases CI runs with --compilers: the newest, whose compilers users
# meet next.
SWEPT_RELEASES = ("sid",)

# What this run found, for CI's summary: FOLDER/results.json.
RESULTS = {"readme": {}, "compilers": [], "presets": []}

# A test's line in CTest's report: its name and its verdict.
TEST_LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(?:\*\*\*)?(.+?)\s+[\d.]+ sec$")


def test_verdicts(output):
    """Each test CTest's report names, with its verdict ("Passed",
    "Failed", "Skipped", "Not Run", ...)."""
    return {found[1]: found[2] for found in map(TEST_LINE.match, output.splitlines()) if found}


def test_problems(output, wanted=None):
    """What is wrong with a CTest run from its report: no test, a test that
    did not pass, or one of `wanted` that did not run."""
    verdicts = test_verdicts(output)
    problems = [f"{name}: {verdict}" for name, verdict in verdicts.items() if verdict != "Passed"]
    if not verdicts:
        problems.append("no test ran")
    problems += [f"{name}: did not run" for name in sorted(set(wanted or ()) - set(verdicts))]
    return problems


def run_inside(folder, command, log=None):
    """Runs the shell command `command` in the root, its output shown as it
    comes (or only written to `log`); returns its status, its output and how
    long it took."""
    start = time.monotonic()
    inside = subprocess.Popen(
        enter(folder, command),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    output = []
    with open(log or os.devnull, "wb") as kept:
        for line in inside.stdout:
            output.append(line.decode(errors="replace"))
            kept.write(line)
            if not log:
                sys.stdout.write(output[-1])
                sys.stdout.flush()
    return inside.wait(), "".join(output), time.monotonic() - start


def clone(folder):
    """The project inside the root, cloned from a bundle of HEAD."""
    bundle = os.path.join(folder, "root", "root", "vornak.bundle")
    run(["git", "-C", ROOT, "bundle", "create", "-q", bundle, "HEAD"])
    status, output, _ = run_inside(
        folder, "rm -rf vornak && git clone -q vornak.bundle vornak", os.devnull
    )
    if status:
        raise Mistake(f"the project could not be cloned inside:\n{output}")


def readme(folder, label):
    """The README's two commands in the root, word for word. Returns how
    long each took, the test command's tests with their verdicts, and what
    failed."""
    times, failed, verdicts = {}, [], {}
    for step, command in readme_steps():
        say(f"--- inside, natively: {command}")
        status, output, times[step] = run_inside(folder, f"cd vornak && {command}")
        problems = [] if status == 0 else [f"status {status}"]
        if step == "test":
            problems += test_problems(output)
            verdicts = test_verdicts(output)
        if problems:
            failed.append(f"the README's {step}: {'; '.join(problems)}")
            say(f"{label}: the README's {step} failed inside: {'; '.join(problems)}")
    return times, verdicts, failed


# The checks of the sources under the release's own tools (its CMake,
# Python, groff), but the porters': their cross compilers are this host's
# release's, which no root installs, and a root's own porters run beside its
# presets.
SOURCES = (
    "cmake -S . -B build-sources -DVORNAK_TEST_SOURCES=ON && cmake --build build-sources && "
    "ctest --test-dir build-sources --output-on-failure --no-tests=error -L '^once$' "
    "-E '^vornak[.]porters$'"
)


def sources_here(folder, label):
    """The checks of the sources in the root; returns what failed."""
    log = os.path.join(folder, "logs", "sources.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    status, output, took = run_inside(folder, f"cd vornak && {SOURCES}", log)
    problems = ([] if status == 0 else [f"status {status}"]) + test_problems(output)
    verdict = "failed" if problems else "passed"
    say(f"{'the sources checked':<29} {verdict:<8} {took:>7.0f}")
    RESULTS["presets"].append({"label": "sources", "verdict": verdict, "seconds": round(took)})
    return [f"the sources' checks: {'; '.join(problems)} (see {log})"] if problems else []


def build_command(build):
    """The shell command that shows the compiler's version, builds vornak
    with it and runs the build's groups."""
    folder = f"build-{build.label}"
    only = ""
    if build.groups is not None:
        only = "-R " + shlex.quote(f"^vornak\\.({'|'.join(build.groups)})$") + " "
    return (
        f'cd vornak && echo "version: $({build.compiler} --version | head -n 1)" && '
        f"cmake -S . -B {folder} {' '.join(shlex.quote(flag) for flag in build.flags)} && "
        f"cmake --build {folder} && "
        f"ctest --test-dir {folder} --output-on-failure --no-tests=error {only}"
    )


def sweep(folder, label, names, suite):
    """Every build of --compilers, one after another, as a table. `suite`
    is the whole suite's tests, as the README's command ran them. Returns
    how many builds passed, of how many, how long they took and what
    failed."""
    chosen = builds(names)
    failed = []
    if not chosen:
        failed.append("the release's lists hold no compiler version")
    clangs = versions(names, "clang")
    if clangs and chosen[-1].groups is not None:
        failed.append(f"no Clang of the lists ({', '.join(map(str, clangs))}) has libc++")
    elif clangs and chosen[-1].label != f"clang-{clangs[-1]}-libc++":
        say(f"{label}: clang-{clangs[-1]} has no libc++ in the lists; {chosen[-1].label}")
    missing = [group for group in SWEPT if f"vornak.{group}" not in suite]
    if missing:
        failed.append(f"the suite ran no group {', '.join(missing)}")
    if failed:
        return 0, len(chosen), 0, failed
    logs = os.path.join(folder, "logs")
    os.makedirs(logs, exist_ok=True)
    say(f"{'build':<20} {'version':<52} {'verdict':<8} {'seconds':>7}")
    start = time.monotonic()
    for build in chosen:
        log = os.path.join(logs, f"{build.label}.log")
        status, output, took = run_inside(folder, build_command(build), log)
        said = re.search(r"^version: (.*)$", output, re.MULTILINE)
        wanted = suite if build.groups is None else [f"vornak.{name}" for name in build.groups]
        problems = [] if status == 0 else [f"status {status}"]
        problems += test_problems(output, wanted)
        verdict = "failed" if problems else "passed"
        version = said[1] if said else "?"
        say(f"{build.label:<20} {version:<52} {verdict:<8} {took:>7.0f}")
        RESULTS["compilers"].append(
            {"label": build.label, "version": version, "verdict": verdict, "seconds": round(took)}
        )
        if problems:
            failed.append(f"{build.label}: {'; '.join(problems)} (see {log})")
    for problem in failed:
        say(f"{label}: {problem}")
    return len(chosen) - len(failed), len(chosen), time.monotonic() - start, failed


def megabytes(size):
    return f"{size / 1e6:.0f} MB" if size < 1e9 else f"{size / 1e9:.1f} GB"


def made(image, folder, arguments):
    """Makes the root, and says what it took. Returns that."""
    label = f"{image['name']} root"
    took = make_root(image, folder, lambda names: wanted(names, image["name"], arguments))
    if took["expired"]:
        say(
            f"{label}: its Release file was valid until {took['expired']}, which has passed: "
            "apt checks every signature of it, and not that date"
        )
    say(
        f"{label}: fetched {took['packages']} packages, {megabytes(took['fetched'])}, "
        f"in {took['fetch']:.0f} s"
    )
    say(
        f"{label}: installed by mmdebstrap with no network, {megabytes(took['unpacked'])}, "
        f"in {took['install']:.0f} s"
    )
    return took


def made_before(image, folder, arguments):
    """What making the root in FOLDER took, when it was made before with
    what this run needs."""
    label = f"{image['name']} root"
    try:
        with open(os.path.join(folder, "not-run.json"), encoding="utf-8") as record:
            not_run = json.load(record)
        say(f"{label}: not run: on {not_run['date']} {not_run['what']}:\n{not_run['apt']}")
        raise NotRun()
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(folder, "made.json"), encoding="utf-8") as record:
            before = json.load(record)
    except (OSError, ValueError):
        raise Mistake(f"{label}: none was made in {folder}")
    names = package_names(os.path.join(folder, "apt.conf"))
    needed = KINDS["root"].packages() + wanted(names, image["name"], arguments)
    lacking = [package for package in needed if package not in before["packages"]]
    if before["image"] != [image["kind"], image["name"]] or lacking:
        raise Mistake(
            f"{label}: the one made in {folder} is another, or lacks {', '.join(lacking)}"
        )
    say(f"{label}: made before in {folder}")
    return before["took"]


def main(words):
    if words[:1] == ["--flags"] and len(words) == 2:
        print("--compilers" if words[1] in SWEPT_RELEASES else "")
        return 0
    asked = command_line("root", __doc__, words, "--compilers", "--also=")
    if asked is None:
        return 0
    image, label, folder, arguments = asked
    # A run not run, or cut short, leaves no results of one before it.
    if os.path.exists(os.path.join(folder, "results.json")):
        os.remove(os.path.join(folder, "results.json"))
    if arguments.again:
        took = made_before(image, folder, arguments)
    else:
        took = made(image, folder, arguments)
        if arguments.make:
            return 0
    clone(folder)
    times, verdicts, failed = readme(folder, label)
    failed += sources_here(folder, label)
    passed = sum(verdict == "Passed" for verdict in verdicts.values())
    summary = (
        f"{label}: fetched {megabytes(took['fetched'])} in {took['fetch']:.0f} s, installed "
        f"{megabytes(took['unpacked'])} in {took['install']:.0f} s; inside, the README's build "
        f"and test took {times['test']:.0f} s from a fresh clone ({passed} of "
        f"{len(verdicts)} tests passed), and its build and run {times['run']:.0f} s after it"
    )
    if arguments.compilers:
        names = package_names(os.path.join(folder, "apt.conf"))
        good, count, swept, problems = sweep(folder, label, names, sorted(verdicts))
        failed += problems
        summary += f"; {good} of {count} compiler builds passed, in {swept:.0f} s"
        good, count, took_here, problems = presets_here(folder, label, image["name"])
        failed += problems
        if count:
            summary += (
                f"; {good} of {count} presets and porters' files of targets only its "
                "compilers build passed, "
                f"in {took_here:.0f} s"
            )
    RESULTS["readme"] = verdicts
    with open(os.path.join(folder, "results.json"), "w", encoding="utf-8") as out:
        json.dump(RESULTS, out, indent=1)
    if failed:
        say(f"{summary}; FAILED: {'; '.join(failed)}")
        return 1
    say(f"{summary}; everything passed")
    return 0

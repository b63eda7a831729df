"""What a user meets: what the suite's commands say, their usage and the
options docs/usage.md documents, --list's columns, and the README's
one-line check."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import NamedTuple

from vornak_suite.core import site as facts
from vornak_suite.core.site import SITE
from vornak_suite.core import waits
from vornak_suite.run.cli import usage
from vornak_suite import ROOT, TESTS
from vornak_suite.groups.verdicts import Case


class Said(NamedTuple):
    """What the suite's command says when run with `arguments` (or with
    what `arguments(folder, context)` makes in a scratch folder): its exit
    status, and a regular expression its output must match."""

    name: str
    arguments: object
    status: int
    says: str
    # Settings the command is run with, beside this run's.
    settings: tuple = ()


def unrunnable(folder, context):
    """A copy of the program that cannot be run, beside its build's site
    file."""
    program = context.need("build_dir") + "/vornak"
    shutil.copy(os.path.join(os.path.dirname(program), SITE), folder)
    shutil.copy(program, os.path.join(folder, "vornak"))
    os.chmod(os.path.join(folder, "vornak"), 0o644)
    return ("complete", os.path.join(folder, "vornak"))


def built(folder, context):
    """The build's own program, for a group run with a setting or option
    that is wrong."""
    del folder
    return ("complete", context.need("build_dir") + "/vornak")


def unconfigured(folder, context):
    """A copy of the program in a build folder whose site file is gone."""
    program = context.need("build_dir") + "/vornak"
    shutil.copy(os.path.join(context.need("build_dir"), "CMakeCache.txt"), folder)
    shutil.copy(program, os.path.join(folder, "vornak"))
    return ("complete", os.path.join(folder, "vornak"))


# What makes a file a command: the guard that runs it as a program.
MAIN = re.compile(r'^if __name__ == "__main__":$', re.MULTILINE)


def commands_of_the_suite():
    """Every command of the suite's and the benchmark's: each file that runs
    as a program, as the documents tell a user to run them."""
    found = []
    for folder in ("tests", "bench"):
        for path in sorted(glob.glob(os.path.join(ROOT, folder, "*.py"))):
            with open(path, encoding="utf-8") as file:
                if MAIN.search(file.read()):
                    found.append(os.path.relpath(path, ROOT))
    return found


def check_command_usage(context, command):
    """`command --help` prints its usage and succeeds; a wrong option gets
    the usage on standard error and status 2."""
    del context
    problems = []
    for words, status, stream in ((["--help"], 0, "stdout"), (["--no-such-option"], 2, "stderr")):
        done = subprocess.run(
            [sys.executable, os.path.join(ROOT, command), *words],
            capture_output=True,
            text=True,
            check=False,
            timeout=waits.RUN.seconds,
        )
        said = getattr(done, stream)
        if done.returncode != status or "usage:" not in said:
            said = done.stdout + done.stderr
            problems.append(f"{command} {words[0]}: status {done.returncode}, said {said!r}")
    return problems


# A configure option, in a CMakeLists.txt of the project's.
OPTION = re.compile(r"^\s*(?:option\((\w+)|set\((\w+) .*CACHE (?:STRING|BOOL|FILEPATH))", re.M)
# The harness's own words, in its usage.
HARNESS_WORD = re.compile(r"--\w+")


def check_options_documented(context):
    """Every option configure and the suite's command take has its line in
    docs/usage.md's tables."""
    del context
    with open(os.path.join(ROOT, "docs", "usage.md"), encoding="utf-8") as page:
        documented = set(re.findall(r"^\| `([^`= ]+)", page.read(), re.MULTILINE))
    wanted = set()
    for listing in ("CMakeLists.txt", "tests/CMakeLists.txt"):
        with open(os.path.join(ROOT, listing), encoding="utf-8") as file:
            wanted.update(a or b for a, b in OPTION.findall(file.read()))
    wanted.update(HARNESS_WORD.findall(usage()))
    wanted.update(facts.names("by hand"))
    return [f"docs/usage.md has no line for {name}" for name in sorted(wanted - documented)]


def check_message(context, case):
    if isinstance(case, Case):
        return case.check(context)
    return check_said(context, case)


def check_said(context, case):
    with tempfile.TemporaryDirectory() as folder:
        arguments = case.arguments(folder, context) if callable(case.arguments) else case.arguments
        done = subprocess.run(
            [sys.executable, os.path.join(TESTS, "vornak_test.py"), *arguments],
            capture_output=True,
            text=True,
            env=dict(os.environ, **dict(case.settings)),
            check=False,
        )
    said = done.stdout + done.stderr
    problems = [] if done.returncode == case.status else [f"exit status {done.returncode}"]
    return problems + ([] if re.search(case.says, said) else [f"said {said!r}"])


def check_listing(context):
    """--list puts each group's description in one column."""
    del context
    listed = subprocess.run(
        [sys.executable, os.path.join(TESTS, "vornak_test.py"), "--list"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    starts = {re.match(r"(\S+ +){3}", line).end() for line in listed}
    return [] if len(starts) == 1 else [f"descriptions start at columns {sorted(starts)}"]


def check_listing_unread(context):
    """--list whose reader has gone, as `| head -n 1` or `| true` leaves it,
    ends as a program that SIGPIPE ends: quietly, with status 141."""
    del context
    reader, writer = os.pipe()
    listing = subprocess.Popen(
        [sys.executable, os.path.join(TESTS, "vornak_test.py"), "--list", "routine"],
        stdout=writer,
        stderr=subprocess.PIPE,
    )
    # Gone before the listing is written, whatever its length and however
    # fast the machine: a Python takes longer to start than this to run.
    os.close(reader)
    os.close(writer)
    said = listing.communicate(timeout=60)[1].decode(errors="replace")
    problems = [f"it said {said!r}"] if said else []
    if listing.returncode != 128 + signal.SIGPIPE:
        problems.append(f"status {listing.returncode}, not {128 + signal.SIGPIPE}")
    return problems


# Stand-ins for the program the README's one-line check runs: what each
# prints, and its exit status.
# A stand-in program's body, its status and what the check must say; None
# for no program, before the build.
STAND_INS = {
    "no program yet": (None, 0, "vornak: no program at build/vornak yet: build it first"),
    "the right bytes": ("printf '%11d\\n' 0 0 20 5 17", 0, "vornak: PASS"),
    "a wrong byte": ("printf '%11d\\n' 0 0 20 5 18", 0, "vornak: FAIL"),
    "a line short": ("printf '%11d\\n' 0 0 20 5", 0, "vornak: FAIL"),
    "the right bytes, then status 1": ("printf '%11d\\n' 0 0 20 5 17; exit 1", 1, "vornak: FAIL"),
}


def check_readme_check(context):
    """The README's one-line check says PASS for the right bytes and status
    alone, FAIL for anything else, that there is no program yet before the
    build, and writes nothing outside build/."""
    del context
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        (line,) = re.findall(r"^.*printf '%11d.*vornak: PASS.*$", readme.read(), re.MULTILINE)
    problems = []
    for what, (body, status, verdict) in STAND_INS.items():
        with tempfile.TemporaryDirectory() as folder:
            if body is not None:
                os.mkdir(os.path.join(folder, "build"))
                with open(
                    os.path.join(folder, "build", "vornak"), "w", encoding="utf-8"
                ) as program:
                    program.write(f"#!/bin/sh\n{body}\nexit {status}\n")
                os.chmod(os.path.join(folder, "build", "vornak"), 0o755)
            done = subprocess.run(
                ["sh", "-c", line], cwd=folder, capture_output=True, text=True, check=False
            )
            said = done.stdout + done.stderr
            if verdict not in said or (done.returncode == 0) != (verdict == "vornak: PASS"):
                problems.append(f"{what}: status {done.returncode}, said {said!r}")
            if body is None and ("FAIL" in said or "No such file" in said):
                problems.append(f"{what}: said {said!r}")
            if os.listdir(folder) != ([] if body is None else ["build"]):
                problems.append(f"{what}: wrote {sorted(os.listdir(folder))} beside build/")
    return problems

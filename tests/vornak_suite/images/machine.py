#!/usr/bin/env python3
"""Runs the README's two commands natively inside an emulated machine of
another processor, made from Debian's own packages.

usage: machine.py ARCHITECTURE [--folder FOLDER] [--make | --again]
       machine.py --packages     the Debian packages this host needs for it
       machine.py --list         the machines, one a line
       machine.py --packaged     the machines CI runs with --package, one a line

ARCHITECTURE is a machine of tests/vornak_suite/images/images.py; making.py makes it in FOLDER
(build-machine/ARCHITECTURE by default): a root with what the README names,
git and an ssh server on a disk, and Debian's kernel for it, booted in a
network namespace of its own with loopback alone, its user networking
restricted, ssh alone forwarded and no DNS. Through ssh, the project is
cloned inside and the README's two commands run there word for word: build
and test from the fresh clone (its build, then its ctest, each timed on its
own), then build and run in the same tree. It prints how long each step
took, the test's seconds over the build's, and what crossed the machine's
network, and writes the test command's figures to FOLDER/readme-test.json
for CI's summary. It fails if either command fails or anything went beyond
the emulator's own network.

--package then cross-builds the Debian package for the machine's processor
here (dpkg-buildpackage -a ARCH -Pcross,nocheck, with this host's cross
compiler and nothing added to its dpkg), and runs its autopkgtest in the
machine, reached through ssh as autopkgtest reaches any host: the package
installed there, and the installed program proved.

--make makes the machine in FOLDER and stops; --again boots the one made
before in FOLDER, without making it anew, and fails if none was made there
as this would make it now.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import time


from .boot import down, up
from .images import command_line
from .making import made_before, make
from .readme import handed, readme_steps
from .shell import run, say, tail
from .ssh import host_alias, ssh_command
from vornak_suite import ROOT
from vornak_suite.core.commands import Mistake


# The test command's figures, in the machine's folder.
FIGURES = "readme-test.json"


def steps():
    """The README's two commands as (step, command), in the order they run:
    the test command as its build and its test, which run one after the
    other as its && would run them, each timed on its own; then the build
    and run."""
    commands = dict(readme_steps())
    build, test = commands["test"].rsplit(" && ", 1)
    if not test.startswith("ctest "):
        raise Mistake(f"the README's test command does not end in its ctest: {commands['test']}")
    return [("build", build), ("test", test), ("run", commands["run"])]


def inside(image, folder, label):
    """Clones the project inside the booted machine and runs the two
    commands there. Returns how long each step took."""
    ssh = ssh_command(image, folder)
    bundle = os.path.join(folder, "vornak.bundle")
    run(["git", "-C", ROOT, "bundle", "create", "-q", bundle, "HEAD"])
    with open(bundle, "rb") as sent:
        run([*ssh, "cat > vornak.bundle"], stdin=sent)
    run([*ssh, "rm -rf vornak && git clone -q vornak.bundle vornak"])
    times = {}
    for step, command in steps():
        say(f"--- inside, natively: {command}")
        start = time.monotonic()
        done = subprocess.run(
            [*ssh, f"{handed()}cd vornak && {command}"],
            stdin=subprocess.DEVNULL,
            check=False,
        )
        times[step] = time.monotonic() - start
        if done.returncode != 0:
            raise Mistake(f"{label}: the README's {step} failed inside (status {done.returncode})")
        if step == "test":
            log = subprocess.run(
                [*ssh, f"cat vornak/build/{CTEST_LOG}"],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                check=False,
            )
            times["groups"] = group_seconds(log.stdout.decode(errors="replace"))
    return times


# Where CTest keeps what its last run said, in the build folder.
CTEST_LOG = "Testing/Temporary/LastTest.log"


def group_seconds(log):
    """Each group's seconds, as CTest's log of the test command's run timed
    them, by the group's name, the longest first."""
    found, group = {}, None
    for line in log.splitlines():
        started = re.match(r"^\d+/\d+ Test: vornak\.(\S+)$", line)
        if started:
            group = started[1]
        timed = re.match(r"^Test time =\s+([\d.]+) sec", line)
        if timed and group:
            found[group] = float(timed[1])
            group = None
    return dict(sorted(found.items(), key=lambda item: -item[1]))


def package(image, folder, label):
    """Cross-builds the package from HEAD in FOLDER/package and runs its
    autopkgtest in the booted machine; returns how long each took."""
    where = os.path.join(folder, "package")
    source = os.path.join(where, "vornak")
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(source)
    tree = subprocess.run(["git", "-C", ROOT, "archive", "HEAD"], capture_output=True, check=True)
    run(["tar", "-x", "-C", source], input=tree.stdout)
    start = time.monotonic()
    built = os.path.join(where, "build.log")
    cross = ["dpkg-buildpackage", "-a", image["debian"], "-Pcross,nocheck", "-b", "-us", "-uc"]
    with open(built, "wb") as log:
        done = subprocess.run(cross, cwd=source, stdout=log, stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        raise Mistake(f"{label}: {' '.join(cross)} failed:\n{tail(built)}")
    took = {"cross-build": time.monotonic() - start}
    debs = sorted(glob.glob(os.path.join(where, "*.deb")))
    # autopkgtest splits its ssh options at spaces.
    config = os.path.join(folder, "ssh_config")
    if any(character.isspace() for character in config):
        raise Mistake(f"{label}: autopkgtest cannot name {config}, which holds a space")
    say(f"--- inside: the autopkgtest of {', '.join(map(os.path.basename, debs))}")
    start = time.monotonic()
    tested = subprocess.run(
        [
            "autopkgtest",
            source,
            *debs,
            "--",
            "ssh",
            "--hostname",
            host_alias(image["kind"]),
            "--login",
            "root",
            "--options",
            f"-F {config}",
        ],
        stdin=subprocess.DEVNULL,
        check=False,
    )
    took["autopkgtest"] = time.monotonic() - start
    if tested.returncode != 0:
        raise Mistake(f"{label}: the package's autopkgtest failed (status {tested.returncode})")
    return took


def figures(times):
    """The test command's seconds, its build's and its test's, the test's
    over the build's, and each group's seconds within the test."""
    return {
        "build_seconds": round(times["build"], 1),
        "test_seconds": round(times["test"], 1),
        "ratio": round(times["test"] / times["build"], 2),
        "groups": times.get("groups", {}),
    }


def main(words):
    asked = command_line("machine", __doc__, words, "--package")
    if asked is None:
        return 0
    image, label, folder, arguments = asked
    # Figures left by an earlier run are not this one's.
    if os.path.exists(os.path.join(folder, FIGURES)):
        os.remove(os.path.join(folder, FIGURES))
    if arguments.again:
        if not made_before(image, folder):
            raise Mistake(f"{label}: none was made in {folder} as this would make it now")
        made = "made before"
    else:
        start = time.monotonic()
        count = make(image, folder)
        seconds = time.monotonic() - start
        say(f"{label}: made from {count} packages in {seconds:.0f} s")
        if arguments.make:
            return 0
        made = f"made in {seconds:.0f} s"
    booted = up(image, folder)
    say(f"{label}: booted to an ssh login in {booted:.0f} s")
    packaged = {}
    try:
        times = inside(image, folder, label)
        if arguments.package:
            packaged = package(image, folder, label)
    finally:
        down(folder)
    measured = figures(times)
    with open(os.path.join(folder, FIGURES), "w", encoding="utf-8") as out:
        json.dump(measured, out)
    say(
        f"{label}: {made}, booted to ssh in {booted:.0f} s; inside, from a fresh clone, the "
        f"README's test command built in {times['build']:.0f} s and tested in "
        f"{times['test']:.0f} s, {measured['ratio']:.2f} times its build, and its build and "
        f"run took {times['run']:.0f} s after it"
        + (
            f"; its package cross-built here in {packaged['cross-build']:.0f} s, and its "
            f"autopkgtest passed inside in {packaged['autopkgtest']:.0f} s"
            if packaged
            else ""
        )
    )

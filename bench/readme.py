#!/usr/bin/env python3
"""Times the README's test command against its own build, on a fresh clone.

usage: python3 bench/readme.py [--commit REV] [--runs N] [--cores N]
       python3 bench/readme.py --in FOLDER [--json FILE]

Clones this repository (at REV, HEAD by default) into a scratch folder and
runs the README's test command there as a user would, in its two parts:
its build (`cmake -S . -B build && cmake --build build`) and its test (the
`ctest` that follows), each timed on its own. It prints the build's
seconds, the test's and their ratio, test over build, beside the goal of
at most 0.25 (0.4 on two cores or fewer); with --runs, each run from a clone of its own and then the
medians. --cores N runs both on N of this machine's cores, as a host with
N cores would. CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL are left
out of the commands' environment, as a user's shell has neither.

--in FOLDER runs the command in that tree as it is, with the environment
as it is, printing the commands' output and then the figures: CI's README
step (.ci/readme) runs it so, and --json writes the figures to FILE for
CI's summary.

It is a measurement, not a test: it passes or fails nothing, but that it
fails when the README's command fails, since then there is nothing to time.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL = 0.25
# On a host of FEW cores or fewer, where the groups share what the build had.
GOAL_ON_FEW, FEW = 0.4, 2


def goal(cores):
    """The most the test may take, as a share of the build, on `cores`."""
    return GOAL_ON_FEW if cores <= FEW else GOAL


def parts(tree):
    """The README's test command in `tree`, as its build and its test."""
    with open(os.path.join(tree, "README.md"), encoding="utf-8") as text:
        found = re.search(r"^(cmake -S \. -B build && .+?) && (ctest .+)$", text.read(), re.M)
    if not found:
        sys.exit(f"{tree}/README.md has no test command (cmake ... && ctest ...) to time")
    return found[1], found[2]


def timed(command, tree, env, log):
    """Seconds `command` took in `tree`; ends the run, with its output, if it
    fails."""
    start = time.monotonic()
    done = subprocess.run(
        ["bash", "-c", command], cwd=tree, env=env, stdout=log, stderr=subprocess.STDOUT
    )
    took = time.monotonic() - start
    if done.returncode != 0:
        if log is not None:
            log.seek(0)
            sys.stdout.write(log.read().decode(errors="replace")[-6000:])
        sys.exit(
            f"the README's command failed (status {done.returncode}): {command}" + kept_log(tree)
        )
    return took


def kept_log(tree):
    """Where CTest's log of a failed run in `tree`, a clone removed as the
    run ends, is kept for a person to read: "" where there is none."""
    log = os.path.join(tree, "build", "Testing", "Temporary", "LastTest.log")
    if not os.path.isfile(log):
        return ""
    kept = tempfile.mkdtemp(prefix="vornak-readme-failed-")
    shutil.copy(log, kept)
    return f"; CTest's log is kept in {kept}/LastTest.log"


def measure(tree, env, log=None):
    """(build seconds, test seconds) of the README's test command in `tree`."""
    build, test = parts(tree)
    return timed(build, tree, env, log), timed(test, tree, env, log)


def figures(build, test):
    return {
        "build_seconds": round(build, 1),
        "test_seconds": round(test, 1),
        "ratio": ratio(build, test),
    }


def ratio(build, test):
    return round(test / build, 2) if build else None


def line(label, build, test):
    return f"{label:<10} {build:>8.1f} {test:>8.1f} {test / build:>11.2f}"


def fresh_clone_run(commit, cores):
    """One run from a clone of its own."""
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")
    }
    with tempfile.TemporaryDirectory(prefix="vornak-readme-") as scratch:
        tree = os.path.join(scratch, "vornak")
        subprocess.run(["git", "clone", "-q", ROOT, tree], check=True)
        if commit:
            subprocess.run(["git", "-C", tree, "checkout", "-q", commit], check=True)
        if cores:
            allowed = sorted(os.sched_getaffinity(0))
            if cores > len(allowed):
                sys.exit(f"--cores {cores}: this process may run on {len(allowed)} cores")
            os.sched_setaffinity(0, allowed[:cores])
        with tempfile.TemporaryFile() as log:
            return measure(tree, env, log)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commit", help="the commit to clone (default HEAD)")
    parser.add_argument("--runs", type=int, default=1, help="fresh clones timed (default 1)")
    parser.add_argument("--cores", type=int, help="run on this many cores")
    parser.add_argument("--in", dest="tree", help="run in this tree, as it is, no clone")
    parser.add_argument("--json", help="with --in, write the figures to this file")
    args = parser.parse_args()
    if args.tree:
        build, test = measure(args.tree, dict(os.environ))
        said = figures(build, test)
        if args.json:
            with open(args.json, "w", encoding="utf-8") as out:
                json.dump(said, out)
        print(
            f"the README's test command: build {build:.1f} s, test {test:.1f} s, "
            f"test/build {said['ratio']:.2f} "
            f"(goal at most {goal(len(os.sched_getaffinity(0))):.2f})"
        )
        return
    if args.json:
        sys.exit("--json goes with --in: a fresh clone's figures are printed")
    commit = (
        args.commit
        or subprocess.run(
            ["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    )
    where = f"{args.cores} cores" if args.cores else f"{len(os.sched_getaffinity(0))} cores"
    print(f"the README's test command, from a fresh clone of {ROOT} at {commit}, on {where}")
    print(f"{'run':<10} {'build s':>8} {'test s':>8} {'test/build':>11}")
    runs = []
    for number in range(1, args.runs + 1):
        runs.append(fresh_clone_run(args.commit, args.cores))
        print(line(str(number), *runs[-1]), flush=True)
    if len(runs) > 1:
        build = statistics.median(run[0] for run in runs)
        test = statistics.median(run[1] for run in runs)
        print(line("median", build, test))
    cores = args.cores or len(os.sched_getaffinity(0))
    print(f"goal: the test takes at most {goal(cores):.2f} times the build on {cores} cores")


if __name__ == "__main__":
    main()

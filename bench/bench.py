#!/usr/bin/env python3
"""Measures vornak against its cost floor and against coreutils' printf.

usage: python3 bench/bench.py [--runs N]

Builds vornak's default configuration into build-bench/ and the floor
(bench/floor.c, a minimal static C program making the same ten writes) next
to it, then measures for each program, in one run:

  instructions   whole-process count under valgrind --tool=callgrind
  wall time      median of hyperfine's runs, in rounds of rotated order
  peak RSS       median of /usr/bin/time's maximum resident set size

and prints one table with each figure and its ratio to the floor, then one
line with vornak's goals for those ratios. It sets no pass or fail: the goals
are there to read beside the table.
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = {
    "valgrind": "apt-get install valgrind",
    "hyperfine": "apt-get install hyperfine",
    "/usr/bin/time": "apt-get install time",
    "cc": "apt-get install gcc",
    "cmake": "apt-get install cmake",
}
GOALS = {"instructions": 1.25, "wall": 1.10, "rss": 1.10}


def check_tools():
    missing = [
        f"{tool} (install it with: {how})" for tool, how in TOOLS.items() if not shutil.which(tool)
    ]
    if missing:
        sys.exit("missing: " + "; ".join(missing))


def build(build_dir):
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", build_dir, "-DBUILD_TESTING=OFF"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", build_dir], check=True, stdout=subprocess.DEVNULL)
    floor = os.path.join(build_dir, "floor")
    subprocess.run(
        ["cc", "-O2", "-static", "-o", floor, os.path.join(ROOT, "bench", "floor.c")], check=True
    )
    return os.path.join(build_dir, "vornak"), floor


def instructions(command):
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=True,
    )
    return int(re.search(r"Collected : (\d+)", result.stderr)[1])


def peak_rss_kib(command, runs):
    samples = []
    for _ in range(runs):
        result = subprocess.run(
            ["/usr/bin/time", "-f", "%M", *command],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            check=True,
        )
        samples.append(int(result.stderr.split()[-1]))
    return statistics.median(samples)


def wall_medians(commands, runs, rounds=5):
    """Median wall time of each command, in seconds.

    A machine's speed drifts over a long run, so the runs are split into
    rounds, each round timing every command with the order rotated, and each
    command's figure is the median over all its rounds' medians.
    """
    medians = [[] for _ in commands]
    with tempfile.TemporaryDirectory() as directory:
        export = os.path.join(directory, "times.json")
        for round_number in range(rounds):
            shift = round_number % len(commands)
            order = list(range(len(commands)))[shift:] + list(range(len(commands)))[:shift]
            subprocess.run(
                [
                    "hyperfine",
                    "--shell=none",
                    "--style",
                    "none",
                    "--warmup",
                    str(max(runs // rounds // 10, 10)),
                    "--runs",
                    str(max(runs // rounds, 10)),
                    "--export-json",
                    export,
                    *(commands[i] for i in order),
                ],
                check=True,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            with open(export, encoding="utf-8") as results:
                for index, entry in zip(order, json.load(results)["results"]):
                    medians[index].append(entry["median"])
    return [statistics.median(values) for values in medians]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--runs", type=int, default=2000, help="timed runs of each program (default 2000)"
    )
    args = parser.parse_args()
    check_tools()
    vornak, floor = build(os.path.join(ROOT, "build-bench"))
    programs = [
        ("floor", [floor]),
        ("vornak", [vornak]),
        (
            "printf",
            [shutil.which("printf") or "/usr/bin/printf", "%11d\\n", "0", "0", "20", "5", "17"],
        ),
    ]
    walls = wall_medians(
        [" ".join(f"'{word}'" for word in command) for _, command in programs], args.runs
    )
    rows = []
    for (name, command), wall in zip(programs, walls):
        rows.append((name, instructions(command), wall, peak_rss_kib(command, 51)))

    base = rows[0]
    print(
        f"{'program':<8} {'instructions':>12} {'ratio':>6}   {'wall (us)':>9} "
        f"{'ratio':>6}   {'peak RSS (KiB)':>14} {'ratio':>6}"
    )
    for name, count, wall, rss in rows:
        print(
            f"{name:<8} {count:>12} {count / base[1]:>6.2f}   {wall * 1e6:>9.1f} "
            f"{wall / base[2]:>6.2f}   {rss:>14.0f} {rss / base[3]:>6.2f}"
        )
    print(
        f"goals for vornak: instructions <= {GOALS['instructions']:.2f}, "
        f"wall <= {GOALS['wall']:.2f}, peak RSS <= {GOALS['rss']:.2f} times the floor"
    )


if __name__ == "__main__":
    main()

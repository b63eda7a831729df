#!/usr/bin/env python3
"""One summary of every result of a CI run, BUILD_CI/summary.json, and the
table CI ends with, made from it.

The summary holds every step of CI with its verdict and seconds, as each
step (a script of .ci/) records itself in BUILD_CI/steps/: the tools, the
README's test, the checks of the sources, the reproducibility checks, each
machine and root (or why it was not run), the linters;
the README's test command's seconds, its build's and its test's and their
ratio, natively and inside each machine ("readme_test", from the figures
those steps record);
every preset with its verdict, seconds and CPU seconds (BUILD_CI/logs/summary),
each of its groups with its verdict and seconds (the JUnit report each test
preset writes, BUILD_CI/PRESET/junit.xml) and each case of each group with
its verdict, seconds and problems or reason (BUILD_CI/PRESET/cases/GROUP.xml);
and each root's compiler builds and presets (build-root/RELEASE/results.json,
which root.py writes). It also gathers every case into one JUnit report,
BUILD_CI/cases.xml, a test suite for each preset's group.

The table is every preset by every group, each cell the group's verdict
there (ok; ok-N, N of its cases not applicable; FAIL; or n/a where the preset
does not run it: it cannot apply to the preset's target, or it checks the
sources, which the sources preset alone runs) and its seconds; then every
case that failed, by preset, group and name, with its first problem; then
the README's test command's seconds, natively and in each machine; then
every step and root result that did not pass.

usage: summary.py BUILD_CI_FOLDER [PRESET...]

With presets named, a preset without a report is a row that says so. The
exit status is 1 if anything failed or a report is missing.
"""

import glob
import json
import os
import re
import xml.etree.ElementTree as ElementTree


from vornak_suite.core import commands
from .presets import where_it_runs
from vornak_suite import ROOT

PREFIX = "vornak."
# The preset of the checks of the sources, which a step of its own runs
# (.ci/sources), not .ci/preset.
SOURCES = "sources"


def groups_of(path):
    """{group: {"verdict", "seconds", "unapplied"}} from a preset's JUnit report."""
    found = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("name", "")
        name = name[len(PREFIX) :] if name.startswith(PREFIX) else name
        said = "".join(case.itertext())
        failed = case.get("status") != "run" or case.find("failure") is not None
        found[name] = {
            "verdict": "failed" if failed else "passed",
            "seconds": float(case.get("time") or 0),
            "unapplied": sum(line.startswith("n/a  ") for line in said.splitlines()),
        }
    return found


def cases_of(folder):
    """{group: {case: {"verdict", "seconds", "why"?}}} and the JUnit suites,
    from the reports each group writes of its cases."""
    found, suites = {}, []
    for path in sorted(glob.glob(os.path.join(folder, "cases", "*.xml"))):
        suite = ElementTree.parse(path).getroot()
        group = os.path.basename(path)[: -len(".xml")]
        cases = found.setdefault(group, {})
        for case in suite.iter("testcase"):
            entry = {"verdict": "passed", "seconds": float(case.get("time") or 0)}
            failure, skipped = case.find("failure"), case.find("skipped")
            if failure is not None:
                entry.update(verdict="failed", why=failure.get("message", ""))
            elif skipped is not None:
                entry.update(verdict="not applicable", why=skipped.get("message", ""))
            cases[case.get("name")] = entry
        suites.append(suite)
    return found, suites


def preset_lines(folder):
    """{preset: (verdict, seconds, cpu seconds or None)} from .ci/run's lines."""
    lines = {}
    path = os.path.join(folder, "logs", "summary")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as text:
            for line in text:
                found = re.match(r"(\S+)\s+(\S+)\s+(\d+)s\s+(\S+) CPU s", line)
                if found:
                    cpu = int(found[4]) if found[4].isdigit() else None
                    lines[found[1]] = (found[2], int(found[3]), cpu)
    return lines


def preset_of(step):
    """The preset a step ran, or None: .ci/preset PRESET's, or .ci/sources'."""
    if step["name"].startswith("preset "):
        return step["name"][len("preset ") :]
    return SOURCES if step["name"] == SOURCES else None


def where_of(step):
    """Where a step ran the README's test command: natively, or in a machine."""
    if step["name"].startswith("machine "):
        return f"inside the {step['name'][len('machine ') :]} machine"
    return "natively" if step["name"] == "readme" else step["name"]


def read_steps(folder):
    """Every step's record, in the order the steps ended."""
    steps = []
    for path in sorted(glob.glob(os.path.join(folder, "steps", "*.json")), key=os.path.getmtime):
        with open(path, encoding="utf-8") as text:
            steps.append(json.load(text))
    return steps


def summary(folder, named, roots_folder=os.path.join(ROOT, "build-root")):
    """The summary of the run whose reports are in `folder`, and the JUnit
    suites of every case; the roots' results are in `roots_folder`. A
    preset's line comes from .ci/run's list, or, where each ran alone (a CI
    engine's job), from its step's record."""
    steps = read_steps(folder)
    lines = {
        preset_of(step): (step["verdict"], step["seconds"], None)
        for step in steps
        if preset_of(step)
    }
    lines.update(preset_lines(folder))
    names = named or sorted(
        entry
        for entry in os.listdir(folder)
        if os.path.isfile(os.path.join(folder, entry, "junit.xml"))
    )
    presets, every = {}, []
    for preset in names:
        report = os.path.join(folder, preset, "junit.xml")
        verdict, seconds, cpu = lines.get(preset, (None, None, None))
        entry = {
            "verdict": verdict or "no report",
            "seconds": seconds,
            "cpu_seconds": cpu,
            "where": where_it_runs(preset),
        }
        if os.path.isfile(report):
            entry["groups"] = groups_of(report)
            cases, suites = cases_of(os.path.join(folder, preset))
            for group, each in cases.items():
                entry["groups"].setdefault(group, {})["cases"] = each
            for suite in suites:
                suite.set("name", f"{preset}: {suite.get('name')}")
            every += suites
            entry["verdict"] = verdict or (
                "failed"
                if any(group.get("verdict") == "failed" for group in entry["groups"].values())
                else "passed"
            )
        else:
            entry["verdict"] = "no report"
        presets[preset] = entry
    roots = {}
    for path in sorted(glob.glob(os.path.join(roots_folder, "*", "results.json"))):
        with open(path, encoding="utf-8") as text:
            roots[os.path.basename(os.path.dirname(path))] = json.load(text)
    readme_test = {where_of(step): step["figures"] for step in steps if step.get("figures")}
    found = {"steps": steps, "presets": presets, "readme_test": readme_test, "roots": roots}
    return found, every


def table(found):
    """The lines of CI's table, from a summary."""
    presets = found["presets"]
    groups = []
    for entry in presets.values():
        groups += [group for group in entry.get("groups", {}) if group not in groups]
    width = max([len(preset) for preset in presets] + [6])
    lines = [f"{'preset':{width}}  " + "  ".join(f"{group:>12}" for group in groups) + "   total"]
    for preset, entry in presets.items():
        if "groups" not in entry:
            lines.append(f"{preset:{width}}  {entry['verdict']}")
            continue
        cells = []
        for group in groups:
            cell = entry["groups"].get(group)
            if not cell or "verdict" not in cell:
                cells.append("n/a")
                continue
            verdict = "ok" if cell["verdict"] == "passed" else "FAIL"
            if verdict == "ok" and cell["unapplied"]:
                verdict += f"-{cell['unapplied']}"
            cells.append(f"{verdict} {cell['seconds']:.0f}s")
        total = sum(cell.get("seconds", 0) for cell in entry["groups"].values())
        lines.append(
            f"{preset:{width}}  " + "  ".join(f"{c:>12}" for c in cells) + f"  {total:5.0f}s"
        )
    lines.append(
        "ok: passed; ok-N: passed, N of its cases not applicable there; FAIL: failed; "
        "n/a: not run there, as the group cannot apply to the preset's target or is another "
        "preset's (the checks of the sources run in sources alone); seconds as CTest timed them"
    )
    for preset, entry in presets.items():
        for group, cell in entry.get("groups", {}).items():
            for case, result in cell.get("cases", {}).items():
                if result["verdict"] == "failed":
                    lines.append(f"FAIL {preset} {group}: {case}: {result['why']}")
    lines += readme_lines(found.get("readme_test", {}))
    for step in found["steps"]:
        if step["verdict"] != "passed" and not preset_of(step):
            lines.append(f"{step['verdict'].upper()} step {step['name']}: {step.get('said', '')}")
    for release, results in found["roots"].items():
        lines += [f"FAIL {release} root {failure}" for failure in root_failures(results)]
    return lines


def readme_lines(readme_test):
    """The README's test command's seconds, where each was measured."""
    if not readme_test:
        return []
    heading = "the README's test command"
    width = max(len(where) for where in [heading, *readme_test])
    lines = [f"{heading:{width}}  {'build s':>8} {'test s':>8} {'test/build':>10}"]
    for where, measured in readme_test.items():
        lines.append(
            f"{where:{width}}  {measured['build_seconds']:8.1f} {measured['test_seconds']:8.1f} "
            f"{measured['ratio']:10.2f}"
        )
    for where, measured in readme_test.items():
        if measured.get("groups"):
            lines.append(
                f"{where}, each group's seconds, the longest first: "
                + ", ".join(
                    f"{group} {seconds:.1f}" for group, seconds in measured["groups"].items()
                )
            )
    return lines


def root_failures(results):
    """What failed in a root: its README's tests, compiler builds and presets."""
    failures = [
        f"README's test: {test}: {verdict}"
        for test, verdict in results.get("readme", {}).items()
        if verdict != "Passed"
    ]
    for kind in ("compilers", "presets"):
        failures += [
            f"{kind}: {result['label']}"
            for result in results.get(kind, [])
            if result["verdict"] != "passed"
        ]
    return failures


def failed(found):
    return (
        any(entry["verdict"] != "passed" for entry in found["presets"].values())
        or any(step["verdict"] == "failed" for step in found["steps"])
        or any(root_failures(results) for results in found["roots"].values())
    )


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if not arguments or arguments[0].startswith("-"):
        commands.refuse(__doc__, "summary.py needs the folder CI writes to, build-ci")
    folder = arguments[0]
    found, suites = summary(folder, arguments[1:])
    with open(os.path.join(folder, "summary.json"), "w", encoding="utf-8") as out:
        json.dump(found, out, indent=1)
    every = ElementTree.Element("testsuites")
    every.extend(suites)
    ElementTree.ElementTree(every).write(os.path.join(folder, "cases.xml"), encoding="utf-8")
    # Imported here: the page is made from what was just written.
    from . import report

    report.write(folder, json.loads(json.dumps(found)), os.environ.get("GITHUB_STEP_SUMMARY"))
    print("\n".join(table(found)))
    return 1 if failed(found) else 0

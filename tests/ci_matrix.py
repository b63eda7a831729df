#!/usr/bin/env python3
"""The table CI ends with: every preset by every group, each cell the group's
verdict there (ok, FAIL, or n/a where the group cannot apply to the preset's
target) and the seconds it took, read from the JUnit report that each test
preset writes (build-ci/PRESET/junit.xml); a group some of whose cases
cannot apply there is marked with how many. Then every case that failed, by
preset, group and name, with its first problem, from the report each group
writes of its cases (build-ci/PRESET/cases/GROUP.xml); and all of those in
one JUnit report, build-ci/cases.xml, a test suite for each preset's group.

usage: ci_matrix.py BUILD_CI_FOLDER [PRESET...]

With presets named, a preset without a report is a row that says so; the
table goes to standard output, and the exit status is 1 if a cell failed or
a report is missing.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

PREFIX = "vornak."


def report(path):
    """{group: (verdict, seconds)} from one JUnit report."""
    cells = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("name", "")
        name = name[len(PREFIX) :] if name.startswith(PREFIX) else name
        said = "".join(case.itertext())
        failed = case.get("status") != "run" or case.find("failure") is not None
        verdict = "FAIL" if failed else "ok"
        unapplied = sum(line.startswith("n/a  ") for line in said.splitlines())
        if unapplied and not failed:
            verdict += f"-{unapplied}"
        cells[name] = (verdict, float(case.get("time") or 0))
    return cells


def main(arguments):
    if not arguments:
        sys.exit(__doc__.split("\n\n")[1])
    folder, named = arguments[0], arguments[1:]
    presets = named or sorted(
        entry
        for entry in os.listdir(folder)
        if os.path.isfile(os.path.join(folder, entry, "junit.xml"))
    )
    rows, missing = {}, []
    for preset in presets:
        path = os.path.join(folder, preset, "junit.xml")
        if os.path.isfile(path):
            rows[preset] = report(path)
        else:
            missing.append(preset)
    groups = []
    for cells in rows.values():
        groups += [group for group in cells if group not in groups]
    width = max([len(preset) for preset in presets] + [6])
    print(f"{'preset':{width}}  " + "  ".join(f"{group:>12}" for group in groups) + "   total")
    for preset, cells in rows.items():
        line = [
            f"{cells[group][0]} {cells[group][1]:.0f}s" if group in cells else "n/a"
            for group in groups
        ]
        total = sum(seconds for _, seconds in cells.values())
        print(
            f"{preset:{width}}  " + "  ".join(f"{cell:>12}" for cell in line) + f"  {total:5.0f}s"
        )
    for preset in missing:
        print(f"{preset:{width}}  no report")
    print(
        "ok: passed; ok-N: passed, N of its cases not applicable there; FAIL: failed; "
        "n/a: the group cannot apply to the preset's target; seconds as CTest timed them"
    )
    every = ElementTree.Element("testsuites")
    for preset in rows:
        cases = os.path.join(folder, preset, "cases")
        for name in sorted(os.listdir(cases)) if os.path.isdir(cases) else []:
            suite = ElementTree.parse(os.path.join(cases, name)).getroot()
            suite.set("name", f"{preset}: {suite.get('name')}")
            every.append(suite)
            for case in suite.iter("testcase"):
                for failure in case.iter("failure"):
                    print(
                        f"FAIL {preset} {case.get('classname')}: {case.get('name')}: "
                        f"{failure.get('message')}"
                    )
    ElementTree.ElementTree(every).write(os.path.join(folder, "cases.xml"), encoding="utf-8")
    failed = any(cell[0] == "FAIL" for cells in rows.values() for cell in cells.values())
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

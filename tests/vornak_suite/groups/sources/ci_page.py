"""What CI makes of a run's results: whether its summary fails the run,
its page, and the summary of the job for the CI engine."""

import html
import json
import os
import re
import subprocess
import tempfile

from vornak_suite.ci import summary


# Runs whose summary fails CI or not: (what, steps' records, a root's
# results, whether it fails). The last passes as a control of the others.
SUMMARIES = [
    ("a step that failed", [("lint", "failed")], {}, True),
    ("a root its release's archive could not give", [("root sid", "not run")], {}, False),
    (
        "a machine its release's archive could not give",
        [("machine loongarch64", "not run")],
        {},
        False,
    ),
    ("a root whose README test failed", [], {"readme": {"vornak.routine": "Failed"}}, True),
    (
        "a root whose compiler build failed",
        [],
        {"compilers": [{"label": "g++-16", "verdict": "failed"}]},
        True,
    ),
    (
        "a run where everything passed",
        [("root sid", "passed")],
        {
            "readme": {"vornak.routine": "Passed"},
            "presets": [{"label": "sh4", "verdict": "passed"}],
        },
        False,
    ),
]


# Small summaries of runs, and what CI's page of each must show: each a
# regular expression over the page.
def small_summary(steps=(), presets=None, roots=None):
    return {
        "steps": [
            {"name": name, "verdict": verdict, "seconds": seconds, "said": said}
            for name, verdict, seconds, said in steps
        ],
        "presets": presets or {},
        "readme_test": {},
        "roots": roots or {},
    }


def one_preset(verdict, cases, where="qemu-user"):
    return {
        "aarch64": {
            "verdict": verdict,
            "seconds": 40,
            "cpu_seconds": 30,
            "where": where,
            "groups": {
                "routine": {
                    "verdict": verdict,
                    "seconds": 12.0,
                    "unapplied": sum(r["verdict"] == "not applicable" for r in cases.values()),
                    "cases": cases,
                }
            },
        }
    }


PASSED_CASE = {"verdict": "passed", "seconds": 0.1}
NOT_RUN_SAID = "aarch64 machine: not run: on 2026-12-31 E: Unable to locate package qemu-efi"
PAGES = [
    (
        "a run where everything passed",
        small_summary([("lint", "passed", 9, "")], one_preset("passed", {"edge": PASSED_CASE})),
        [
            r'class="verdict passed">passed<',
            r"<p>Nothing failed\.</p>",
            r'<tbody><tr><th class="place"[^>]*>qemu-user</th>',
            r'aarch64 routine: passed"[^>]*>P</td>',
        ],
    ),
    (
        "a failed case",
        small_summary(
            presets=one_preset(
                "failed",
                {
                    "edge mtimesn(5, 4)": {
                        "verdict": "failed",
                        "seconds": 1.0,
                        "why": "mtimesn(5, 4): result 25, expected 20\nmore",
                    },
                    "edge mtimesn(5, 0)": PASSED_CASE,
                },
            )
        ),
        [
            r'class="verdict failed">failed<',
            r'<li><a href="#aarch64-routine">aarch64 routine</a>: edge mtimesn\(5, 4\)<br>'
            r'<span class="problem">mtimesn\(5, 4\): result 25, expected 20</span>',
            r'aarch64 routine: failed[^>]*><a href="#aarch64-routine">F</a></td>',
            r'<h2 id="aarch64-routine">',
        ],
    ),
    (
        "a case that cannot apply",
        small_summary(
            presets=one_preset(
                "passed",
                {
                    "edge": PASSED_CASE,
                    "closed": {
                        "verdict": "not applicable",
                        "seconds": 0,
                        "why": "not applicable: Node opens /dev/null",
                    },
                },
                where="WebAssembly",
            )
        ),
        [r'data-why="aarch64 routine: passed: 1 not applicable: closed: not applicable: Node'],
    ),
    (
        "a machine its archive could not give",
        small_summary([("machine aarch64", "not run", 3, NOT_RUN_SAID)]),
        [
            r'class="verdict passed">passed<',
            r"<h2>Not run \(1\), and why</h2><ul>\n<li>machine aarch64: "
            r'<span class="problem">aarch64 machine: not run: on 2026-12-31 E: Unable',
            r'<td class="name">machine aarch64</td><td class="cell"[^>]*>- not run</td>',
        ],
    ),
    (
        "a root that could not be installed",
        small_summary(
            [("root sid", "not run", 5, "sid root: not run: E: Release file for x is expired")]
        ),
        [r'<td class="name">root sid</td><td class="cell"[^>]*>- not run</td>.*is expired'],
    ),
    (
        "a root whose compiler build failed",
        small_summary(
            [("root sid", "failed", 99, "sid root: FAILED: g++-16")],
            roots={"sid": {"compilers": [{"label": "g++-16", "verdict": "failed"}]}},
        ),
        [r"<li>sid root: compilers: g\+\+-16</li>", r"<li>step: root sid<br>"],
    ),
]


def check_page(found, wanted):
    """CI's page of a summary shows what `wanted` says, and tidy, Debian's
    HTML checker, finds nothing in it."""
    from vornak_suite.ci import report

    problems = []
    text = report.page(found)
    for pattern in wanted:
        if not re.search(pattern, text, re.DOTALL):
            problems.append(f"the page does not show {pattern!r}")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report.html")
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        checked = subprocess.run(
            ["tidy", "-q", "-e", path], capture_output=True, text=True, check=False
        )
    if checked.returncode != 0:
        problems.append(f"tidy finds: {checked.stderr}")
    return problems


def check_markdown(context):
    """Where the CI engine asks for a summary of the job, it has the
    counts, each failure with its first problem, and the slowest items."""
    del context
    from vornak_suite.ci import report

    found = PAGES[1][1]
    with tempfile.TemporaryDirectory() as folder:
        asked = os.path.join(folder, "step-summary.md")
        report.write(folder, found, asked)
        with open(asked, encoding="utf-8") as text:
            said = text.read()
        made = os.path.exists(os.path.join(folder, "report.html"))
    wanted = [
        "## vornak CI: failed",
        "- cases: 1 failed, 1 passed",
        "- aarch64 routine: edge mtimesn(5, 4): mtimesn(5, 4): result 25, expected 20\n",
        "| preset aarch64 | 40 |",
    ]
    problems = [f"the summary lacks {line!r}:\n{said}" for line in wanted if line not in said]
    return problems + ([] if made else ["no report.html beside it"])


def check_planted_fault(context):
    """A routine that multiplies, built and tested as a preset is, turns its
    groups' cells on CI's page to failed, and the page names a failed case
    with its first problem."""
    from vornak_suite.ci import report
    from vornak_suite.table import porters

    cmake = context.need("cmake")
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    groups = porters.CATCH_MULTIPLYING
    with tempfile.TemporaryDirectory() as scratch:
        tree, build = os.path.join(scratch, "vornak"), os.path.join(scratch, "ci", "planted")
        os.mkdir(tree)
        porters.copy_project(tree)
        source = os.path.join(tree, "src", "vornak.cpp")
        with open(source, encoding="utf-8") as file:
            text = file.read()
        with open(source, "w", encoding="utf-8") as file:
            file.write(text.replace(porters.RECURSION, porters.MULTIPLYING))
        for step in (
            [cmake, "-S", tree, "-B", build],
            [cmake, "--build", build],
            [ctest, "--test-dir", build, "-R", f"^vornak\\.({'|'.join(groups)})$"]
            + ["--output-junit", os.path.join(build, "junit.xml")],
        ):
            done = subprocess.run(step, capture_output=True, text=True, check=False)
        found, _ = summary.summary(
            os.path.join(scratch, "ci"), ["planted"], os.path.join(scratch, "no roots")
        )
    text = report.page(found)
    problems = [
        f"the page does not show planted {group} failed"
        for group in groups
        if f"planted {group}: failed" not in text
    ]
    failed = [
        (group, name, result)
        for group, cell in found["presets"]["planted"].get("groups", {}).items()
        for name, result in cell.get("cases", {}).items()
        if result["verdict"] == "failed"
    ]
    if not failed:
        problems.append(f"no case failed with the routine multiplying:\n{done.stdout}")
    else:
        group, name, result = failed[0]
        first = html.escape(report.first_problem(result))
        if html.escape(name) not in text or first not in text:
            problems.append(f"the page does not name {group}'s failed case {name}: {first}")
    return problems


def check_summary(steps, results, fails):
    """CI's summary of a run of these steps and this root fails it, or not."""
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "steps"))
        for name, verdict in steps:
            with open(os.path.join(folder, "steps", f"{name}.json"), "w", encoding="utf-8") as out:
                json.dump({"name": name, "verdict": verdict, "seconds": 1, "said": ""}, out)
        os.makedirs(os.path.join(folder, "roots", "sid"))
        with open(
            os.path.join(folder, "roots", "sid", "results.json"), "w", encoding="utf-8"
        ) as out:
            json.dump(results, out)
        found, _ = summary.summary(folder, [], os.path.join(folder, "roots"))
    if summary.failed(found) != fails:
        return [
            f"the summary {'passed' if fails else 'failed'}:\n" + "\n".join(summary.table(found))
        ]
    return []

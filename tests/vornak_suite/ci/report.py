#!/usr/bin/env python3
"""CI's results as one page: BUILD_CI/report.html, made from
BUILD_CI/summary.json alone, and a short Markdown summary of it for a CI
engine's job page ($GITHUB_STEP_SUMMARY, where that is set).

The page is one file that needs nothing else: no script, no font, no style
sheet from anywhere. Its first screen is the verdict and what failed, each
failed case with its first problem; then the grid, every preset a row,
grouped by where its programs run, every group a column, each cell a letter
and a colour (P passed, F failed, N not applicable, with its reason on hover
or focus, - not run); then what was not run, and why; then every step's,
preset's and machine's seconds as bars, longest first, and the README's test
command's seconds against its build's.

usage: python3 -m vornak_suite.ci.report BUILD_CI_FOLDER
"""

import html
import json
import os


from vornak_suite.core import commands
from .summary import root_failures
from vornak_suite.core.commands import Mistake

# Where presets run, in the order the grid shows them; what is not among
# these comes after, by its own name.
PLACES = (
    "native hosts",
    "qemu-user",
    "boards",
    "bare metal",
    "Windows",
    "WebAssembly",
    "roots",
    "machines",
)
# Each verdict a cell can show: its letter, its words, its colours (Okabe
# and Ito's palette, which people with each kind of colour blindness tell
# apart, and a letter besides), and its class.
CELLS = {
    "passed": ("P", "passed", "#0072b2", "#ffffff"),
    "failed": ("F", "failed", "#d55e00", "#ffffff"),
    "not applicable": ("N", "not applicable", "#cccccc", "#000000"),
    "not run": ("-", "not run", "#f0e442", "#000000"),
}
# How many of the slowest the Markdown summary names.
SLOWEST = 10

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.6em 0 .4em; }
.verdict { display: inline-block; padding: .1em .6em; border-radius: .3em; color: #fff; }
.verdict.passed { background: #0072b2; }
.verdict.failed { background: #d55e00; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: .15em .35em; }
th { background: #f4f4f4; font-weight: 600; }
th.place { text-align: left; background: #e4e4e4; }
td.name { text-align: left; white-space: nowrap; }
thead th.group { writing-mode: vertical-rl; transform: rotate(180deg); white-space: nowrap; }
td.cell { text-align: center; font-weight: 700; min-width: 1.6em; position: relative; }
td.cell a { color: inherit; text-decoration: underline; }
td.cell[data-why]:hover::after, td.cell[data-why]:focus::after {
  content: attr(data-why); position: absolute; left: 100%; top: 0; z-index: 1;
  width: 26em; padding: .4em; background: #ffffe0; color: #000; border: 1px solid #888;
  font-weight: 400; text-align: left; white-space: normal; }
td.cell:focus { outline: 3px solid #000; }
.legend span { display: inline-block; margin-right: 1em; }
.legend b { display: inline-block; width: 1.4em; text-align: center; }
ul.failures li { margin: .3em 0; }
.problem { font-family: ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere;
  color: #7a2800; }
.bar { height: .9em; background: #56b4e9; }
td.seconds { text-align: right; font-variant-numeric: tabular-nums; }
"""


def esc(text):
    return html.escape(str(text), quote=True)


def anchor(*parts):
    """An id for a place on the page, from the names it is of."""
    return "-".join("".join(c if c.isalnum() else "_" for c in part) for part in parts)


def group_names(found):
    """Every group any preset ran, in the order they are first met."""
    names = []
    for entry in found["presets"].values():
        names += [group for group in entry.get("groups", {}) if group not in names]
    return names


def cell_of(entry, group):
    """What a preset's cell for `group` shows: its verdict and the reason
    a person reads on hover or focus."""
    if "groups" not in entry:
        return "not run", f"the preset has no report: {entry['verdict']}"
    cell = entry["groups"].get(group)
    if not cell or "verdict" not in cell:
        return (
            "not applicable",
            "not run in this preset: the group cannot apply to its target, or another "
            "preset runs it (the checks of the sources run in sources alone)",
        )
    cases = cell.get("cases", {})
    if cell["verdict"] == "failed":
        failed = [name for name, result in cases.items() if result["verdict"] == "failed"]
        return "failed", f"{len(failed)} cases failed" if failed else "the group failed"
    unapplied = [
        f"{name}: {result.get('why', '')}"
        for name, result in cases.items()
        if result["verdict"] == "not applicable"
    ]
    if unapplied and len(unapplied) == len(cases):
        return "not applicable", "; ".join(unapplied)
    if unapplied:
        return "passed", f"{len(unapplied)} not applicable: " + "; ".join(unapplied)
    return "passed", ""


def first_problem(result, length=240):
    """A failed case's first problem, on a line of its own, cut short."""
    lines = (result.get("why") or "").splitlines()
    line = lines[0] if lines else ""
    return line if len(line) <= length else line[: length - 1] + "…"


def failures(found):
    """Every failure of the run, a group's failed cases together: (where,
    what, its first problem, the place on the page of all its cases)."""
    found_failures = []
    for preset, entry in found["presets"].items():
        if "groups" not in entry and entry["verdict"] != "passed":
            found_failures.append((preset, "the preset", entry["verdict"], ""))
        for group, cell in entry.get("groups", {}).items():
            cases = cell.get("cases", {})
            failed = [(n, r) for n, r in cases.items() if r["verdict"] == "failed"]
            if failed:
                name, result = failed[0]
                what = name if len(failed) == 1 else f"{len(failed)} cases, the first {name}"
                found_failures.append(
                    (f"{preset} {group}", what, first_problem(result), anchor(preset, group))
                )
            if cell.get("verdict") == "failed" and not failed:
                found_failures.append((preset, group, "the group failed", anchor(preset, group)))
    for step in found["steps"]:
        if step["verdict"] == "failed":
            found_failures.append(("step", step["name"], step.get("said", ""), ""))
    for release, results in found.get("roots", {}).items():
        for failure in root_failures(results):
            found_failures.append((f"{release} root", failure, "", ""))
    return found_failures


def not_run(found):
    """Every step not run, with its reason: a machine or root whose
    release's archive could not give it what it needs that day."""
    return [step for step in found["steps"] if step["verdict"] == "not run"]


def counts(found):
    """How many presets, cases and steps came to each verdict."""
    tally = {"presets": {}, "cases": {}, "steps": {}}
    for entry in found["presets"].values():
        tally["presets"][entry["verdict"]] = tally["presets"].get(entry["verdict"], 0) + 1
        for cell in entry.get("groups", {}).values():
            for result in cell.get("cases", {}).values():
                tally["cases"][result["verdict"]] = tally["cases"].get(result["verdict"], 0) + 1
    for step in found["steps"]:
        tally["steps"][step["verdict"]] = tally["steps"].get(step["verdict"], 0) + 1
    return tally


def timed(found):
    """Every step's, preset's and machine's seconds, longest first."""
    items = [
        (f"preset {name}", entry["seconds"])
        for name, entry in found["presets"].items()
        if entry.get("seconds") is not None
    ]
    items += [
        (f"step {step['name']}", step["seconds"])
        for step in found["steps"]
        if not step["name"].startswith("preset ") and step.get("seconds") is not None
    ]
    return sorted(items, key=lambda item: -item[1])


def machine_rows(found):
    """The grid's rows of what is not a preset: each machine and each root,
    by its step, with the verdict of the README's commands there."""
    rows = {}
    for step in found["steps"]:
        for kind, place in (("machine ", "machines"), ("root ", "roots")):
            if step["name"].startswith(kind):
                rows.setdefault(place, []).append(step)
    return rows


def failed_run(found):
    return bool(failures(found))


def page(found):
    """The page, as text."""
    groups = group_names(found)
    verdict = "failed" if failed_run(found) else "passed"
    tally = counts(found)
    out = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>vornak CI: {verdict}</title>",
        f"<style>{STYLE}</style>",
        "</head>",
        "<body>",
        f'<h1>vornak CI: <span class="verdict {verdict}">{verdict}</span></h1>',
        "<p>"
        + "; ".join(
            f"{what}: " + (", ".join(f"{n} {v}" for v, n in sorted(each.items())) or "none")
            for what, each in tally.items()
        )
        + "</p>",
    ]
    found_failures = failures(found)
    out.append(f"<h2>What failed ({len(found_failures)})</h2>")
    if found_failures:
        out.append('<ul class="failures">')
        for where, what, problem, link in found_failures:
            named = f'<a href="#{link}">{esc(where)}</a>' if link else esc(where)
            out.append(
                f"<li>{named}: {esc(what)}"
                + (f'<br><span class="problem">{esc(problem)}</span>' if problem else "")
                + "</li>"
            )
        out.append("</ul>")
    else:
        out.append("<p>Nothing failed.</p>")
    skipped = not_run(found)
    if skipped:
        out.append(f"<h2>Not run ({len(skipped)}), and why</h2><ul>")
        for step in skipped:
            out.append(
                f'<li>{esc(step["name"])}: <span class="problem">{esc(step.get("said", ""))}'
                "</span></li>"
            )
        out.append("</ul>")
    out.append("<h2>Every preset by every group</h2>")
    out.append(
        '<p class="legend">'
        + "".join(
            f'<span><b style="background:{bg};color:{fg}">{letter}</b> {words}</span>'
            for letter, words, bg, fg in CELLS.values()
        )
        + " (hover over a cell, or move to it with the keyboard, for its reason)</p>"
    )
    out.append("<table>")
    out.append(
        '<thead><tr><th scope="col">preset</th>'
        + "".join(f'<th scope="col" class="group">{esc(g)}</th>' for g in groups)
        + '<th scope="col">seconds</th></tr></thead>'
    )
    by_place = {}
    for preset, entry in found["presets"].items():
        by_place.setdefault(entry.get("where", "native hosts"), []).append((preset, entry))
    places = [p for p in PLACES if p in by_place]
    places += sorted(p for p in by_place if p not in PLACES)
    for place in places:
        out.append(
            f'<tbody><tr><th class="place" scope="rowgroup" colspan="{len(groups) + 2}">'
            f"{esc(place)}</th></tr>"
        )
        for preset, entry in by_place[place]:
            row = [f'<tr><td class="name">{esc(preset)}</td>']
            for group in groups:
                shown, why = cell_of(entry, group)
                letter, words, bg, fg = CELLS[shown]
                text = letter
                if shown == "failed":
                    text = f'<a href="#{anchor(preset, group)}">{letter}</a>'
                title = f"{preset} {group}: {words}" + (f": {why}" if why else "")
                row.append(
                    f'<td class="cell" style="background:{bg};color:{fg}" tabindex="0" '
                    f'title="{esc(title)}" data-why="{esc(title)}">{text}</td>'
                )
            seconds = entry.get("seconds")
            row.append(f'<td class="seconds">{"" if seconds is None else seconds}</td></tr>')
            out.append("".join(row))
        out.append("</tbody>")
    out.append("</table>")
    rows = machine_rows(found)
    if rows:
        out.append("<h2>Machines and roots: the README's commands inside</h2><table>")
        out.append(
            '<thead><tr><th scope="col">where</th><th scope="col">verdict</th>'
            '<th scope="col">seconds</th><th scope="col">what it said</th></tr></thead>'
        )
        for place in ("machines", "roots"):
            for step in rows.get(place, []):
                shown = step["verdict"] if step["verdict"] in CELLS else "failed"
                letter, words, bg, fg = CELLS[shown]
                out.append(
                    f'<tr><td class="name">{esc(step["name"])}</td>'
                    f'<td class="cell" style="background:{bg};color:{fg}">{letter} {words}</td>'
                    f'<td class="seconds">{step["seconds"]}</td>'
                    f'<td class="problem">{esc(step.get("said", ""))}</td></tr>'
                )
        out.append("</table>")
    for preset, entry in found["presets"].items():
        for group, cell in entry.get("groups", {}).items():
            failed = {
                name: result
                for name, result in cell.get("cases", {}).items()
                if result["verdict"] == "failed"
            }
            if cell.get("verdict") != "failed" and not failed:
                continue
            out.append(f'<h2 id="{anchor(preset, group)}">{esc(preset)} {esc(group)}: failed</h2>')
            out.append('<ul class="failures">')
            for name, result in failed.items():
                out.append(
                    f'<li>{esc(name)}<br><span class="problem">{esc(result.get("why", ""))}'
                    "</span></li>"
                )
            out.append("</ul>")
    items = timed(found)
    if items:
        longest = max(seconds for _, seconds in items) or 1
        out.append("<h2>Where the time went, longest first</h2><table>")
        out.append(
            '<thead><tr><th scope="col">what</th><th scope="col">seconds</th>'
            '<th scope="col">of the longest</th></tr></thead>'
        )
        for name, seconds in items:
            width = max(1, round(300 * seconds / longest))
            out.append(
                f'<tr><td class="name">{esc(name)}</td><td class="seconds">{seconds}</td>'
                f'<td><div class="bar" style="width:{width}px"></div></td></tr>'
            )
        out.append("</table>")
    readme = found.get("readme_test", {})
    if readme:
        out.append("<h2>The README's test command against its build</h2><table>")
        out.append(
            '<thead><tr><th scope="col">where</th><th scope="col">build s</th>'
            '<th scope="col">test s</th><th scope="col">test / build</th></tr></thead>'
        )
        for where, measured in readme.items():
            out.append(
                f'<tr><td class="name">{esc(where)}</td>'
                f'<td class="seconds">{measured["build_seconds"]}</td>'
                f'<td class="seconds">{measured["test_seconds"]}</td>'
                f'<td class="seconds">{measured["ratio"]}</td></tr>'
            )
        out.append("</table>")
        out += group_seconds_table(readme)
    out += ["</body>", "</html>", ""]
    return "\n".join(out)


def group_seconds_table(readme):
    """Each group's seconds within the README's test, where each was timed
    (inside the machines), its longest group, the test's critical path, in
    bold."""
    timed = {
        where: measured["groups"] for where, measured in readme.items() if measured.get("groups")
    }
    if not timed:
        return []
    groups = sorted({group for each in timed.values() for group in each})
    out = [
        "<h2>Each group's seconds within the README's test</h2><table>",
        '<thead><tr><th scope="col">where</th>'
        + "".join(f'<th scope="col">{esc(group)}</th>' for group in groups)
        + "</tr></thead>",
    ]
    for where, seconds in timed.items():
        longest = max(seconds.values())
        cells = []
        for group in groups:
            value = seconds.get(group)
            text = "" if value is None else f"{value:.1f}"
            if value == longest:
                text = f"<strong>{text}</strong>"
            cells.append(f'<td class="seconds">{text}</td>')
        out.append(f'<tr><td class="name">{esc(where)}</td>{"".join(cells)}</tr>')
    out.append("</table>")
    return out


def markdown(found):
    """The short summary for a CI engine's job page."""
    verdict = "failed" if failed_run(found) else "passed"
    lines = [f"## vornak CI: {verdict}", ""]
    for what, each in counts(found).items():
        said = ", ".join(f"{n} {v}" for v, n in sorted(each.items()))
        lines.append(f"- {what}: {said or 'none'}")
    found_failures = failures(found)
    if found_failures:
        lines += ["", "### What failed", ""]
        lines += [
            f"- {where}: {what}" + (f": {problem.splitlines()[0]}" if problem else "")
            for where, what, problem, _ in found_failures
        ]
    lines += ["", f"### The {SLOWEST} slowest", "", "| what | seconds |", "|---|---|"]
    lines += [f"| {name} | {seconds} |" for name, seconds in timed(found)[:SLOWEST]]
    return "\n".join(lines) + "\n"


def write(folder, found, summary_file=None):
    """The page into FOLDER/report.html, and the Markdown summary into
    `summary_file`, where the CI engine asks for one."""
    with open(os.path.join(folder, "report.html"), "w", encoding="utf-8") as out:
        out.write(page(found))
    if summary_file:
        with open(summary_file, "a", encoding="utf-8") as out:
            out.write(markdown(found))


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if len(arguments) != 1 or arguments[0].startswith("-"):
        commands.refuse(__doc__, "report needs the folder CI writes to, build-ci")
    path = os.path.join(arguments[0], "summary.json")
    try:
        with open(path, encoding="utf-8") as text:
            found = json.load(text)
    except (OSError, ValueError) as error:
        raise Mistake(f"no summary to show in {path} ({error}): run .ci/summary first")
    write(arguments[0], found, os.environ.get("GITHUB_STEP_SUMMARY"))
    print(os.path.join(arguments[0], "report.html"))
    return 0

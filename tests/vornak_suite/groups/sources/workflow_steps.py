"""Each step of the CI engine's workflow is a command .ci/run runs, and
each script .ci/run runs is some job's step."""

import os
import re

from vornak_suite import ROOT


# A command of CI: a script of .ci/ (or targets.py's check) and its words.
CI_COMMAND = re.compile(r"(?:bash (\.ci/\w+)|(python3 tests/targets\.py))((?: [^\s;|&)]+)*)")
# A word the shell or the CI engine puts in place of others.
VARIABLE = re.compile(r"\$|\{\}")


def ci_commands(text):
    """[(script, its words)] of each command in a shell text, but
    redirections, and the CI engine's ${{ ... }} as one word."""
    text = re.sub(r"\$\{\{[^}]*\}\}", "${{matrix}}", text)
    return [
        (script or python, [word for word in words.split() if not re.match(r"\d*[<>]", word)])
        for script, python, words in CI_COMMAND.findall(text)
    ]


def same_command(run, step):
    """Whether .ci/run's words for a script give the workflow step's: each
    the same, or a variable, which an unquoted last one does for many."""
    if run[-1:] and run[-1].startswith("$") and len(step) >= len(run):
        step = step[: len(run) - 1] + [run[-1]]
    return len(run) == len(step) and all(
        mine == theirs or (VARIABLE.search(mine) and not theirs.startswith("-"))
        for mine, theirs in zip(run, step)
    )


def check_workflow_steps(context):
    """Each command a job of the CI engine's workflow runs is one .ci/run
    runs, with the arguments it gives or those a variable of its stands
    for, and every script .ci/run runs is some job's step, but the making of
    the machines, the boards and the roots ahead of time, which each of
    their jobs does for itself."""
    del context
    texts = {}
    for name in (".ci/run", ".github/workflows/ci.yml"):
        with open(os.path.join(ROOT, name), encoding="utf-8") as text:
            texts[name] = text.read()
    run = ci_commands(texts[".ci/run"])
    steps = re.findall(r"^\s*(?:- )?run: (.*)$", texts[".github/workflows/ci.yml"], re.MULTILINE)
    problems = [
        f"the workflow runs {step!r}, which .ci/run does not"
        for step in steps
        if len(ci_commands(step)) != 1
        or not any(
            script == ci_commands(step)[0][0] and same_command(words, ci_commands(step)[0][1])
            for script, words in run
        )
    ]
    ran = {script for step in steps for script, _ in ci_commands(step)}
    problems += [
        f".ci/run runs {script}, which no job of the workflow runs"
        for script, _ in run
        if script not in ran and script != ".ci/images"
    ]
    return problems

#!/usr/bin/env python3
"""What is made from the target table (table/rows.py) and the native
configurations beside it (configurations.py). A module beside this one
makes each kind of file (presets.py, toolchains.py, docs_tables.py,
workflow.py; packages.py says what the presets need installed); this is
the command that checks the tables and writes those files, or names the
ones that differ.

usage: targets.py --packages [PRESET...] Debian packages every target built here needs,
                                         or the presets named
       targets.py --presets              the workflow presets CI runs here, in its
                                         order, one a line: all but sources, which
                                         CI runs as a step of its own (.ci/sources)
       targets.py --in-roots             the presets that run in a root, not here,
                                         one a line
       targets.py --reproduced           the presets CI builds twice, to show the
                                         builds reproducible, one a line
       targets.py --write | --check      CMakePresets.json, the cross toolchain
                                         files and the tables of docs/ from the
                                         table: write them, or fail when they
                                         differ from what is checked in
"""

import os

from vornak_suite.core import commands
from vornak_suite.images import images
from vornak_suite import ROOT
from vornak_suite.table.rows import TARGETS, check_rows, presets_in_roots
from vornak_suite.core.commands import Mistake
from .docs_tables import readme_presets, readme_targets, with_section
from .packages import packages, preset_packages
from .presets import BOARDS, host_presets, presets
from .toolchains import toolchain, toolchain_path
from .workflow import REPRODUCED, workflow


def check_images():
    """Every image has every column, each board is a target, and each
    row's root is a root of the image table."""
    problems = images.check_rows()
    problems += [
        f"board {name} is no target of the table" for name in BOARDS if name not in TARGETS
    ]
    problems += [
        f"target {name}: {row.root} is no root of tests/vornak_suite/images/images.py"
        for name, row in TARGETS.items()
        if row.root is not None and row.root not in images.of_kind("root")
    ]
    return problems


def generated():
    """Every generated file, by path, as it should read."""
    files = {
        os.path.join(ROOT, "CMakePresets.json"): presets(),
        os.path.join(ROOT, ".github", "workflows", "ci.yml"): workflow(),
    }
    for page, marker, body in (
        ("targets.md", "targets", readme_targets()),
        ("presets-and-ci.md", "presets", readme_presets()),
    ):
        path = os.path.join(ROOT, "docs", page)
        with open(path, encoding="utf-8") as text:
            files[path] = with_section(text.read(), marker, body)
    for name, row in TARGETS.items():
        if row.triple:
            files[os.path.join(ROOT, toolchain_path(row))] = toolchain(name, row)
    return files


def stale():
    """The made files that are not as the tables make them, with what they
    should hold."""
    found = {}
    for path, text in generated().items():
        try:
            with open(path, encoding="utf-8") as current:
                same = current.read() == text
        except FileNotFoundError:
            same = False
        if not same:
            found[path] = text
    return found


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if arguments[:1] == ["--packages"]:
        if len(arguments) == 1:
            print(" ".join(packages()))
            return 0
        wanted = []
        for preset in arguments[1:]:
            try:
                wanted += [p for p in preset_packages(preset) if p not in wanted]
            except KeyError as error:
                raise Mistake(error.args[0])
        print(" ".join(wanted))
        return 0
    if arguments == ["--presets"]:
        print("\n".join(host_presets()))
        return 0
    if arguments == ["--reproduced"]:
        print("\n".join(REPRODUCED))
        return 0
    if arguments == ["--in-roots"]:
        print("\n".join(preset for preset, _ in presets_in_roots()))
        return 0
    if arguments not in (["--write"], ["--check"]):
        commands.refuse(__doc__, f"targets.py cannot take {' '.join(arguments) or 'no words'}")
    problems = check_rows() + check_images()
    if problems:
        raise Mistake("\n".join(problems))
    found = stale()
    if arguments[0] == "--write":
        for path, text in found.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
    elif found:
        names = ", ".join(os.path.relpath(path, ROOT) for path in found)
        raise Mistake(
            f"not as tests/targets.py makes them: {names}; " "run python3 tests/targets.py --write"
        )
    return 0

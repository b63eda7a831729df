#!/usr/bin/env python3
"""What is made from the target table (table/rows.py) and the native
configurations beside it (configurations.py).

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

import json
import os


from vornak_suite.core import commands
from vornak_suite.images import images
from vornak_suite.launchers import registry
from vornak_suite.table import porters
from vornak_suite.table.configurations import BESIDE, NATIVE, VERSIONS
from vornak_suite.launchers.registry import row_packages
from vornak_suite import ROOT
from vornak_suite.table.rows import TARGETS, UNSUPPORTED, check_rows, preset_names, presets_in_roots
from vornak_suite.core.commands import Mistake

# Targets whose whole suite also runs on a board: a board image of
# tests/vornak_suite/images/images.py, which the build makes from Debian's packages and boots
# under qemu-system, reached through ssh and gdbserver; what the host needs
# for them is the image table's too.
BOARDS = tuple(images.of_kind("board"))
BOARD_PACKAGES = tuple(images.host_packages("board"))


def check_images():
    """Every image has every column, each board is a target, and each
    row's root is a root of the image table."""
    problems = images.check_rows()
    problems += [
        f"board {name} is no target of the table" for name in BOARDS if name not in TARGETS
    ]
    problems += [
        f"target {name}: {row['root']} is no root of tests/vornak_suite/images/images.py"
        for name, row in TARGETS.items()
        if "root" in row and row["root"] not in images.of_kind("root")
    ]
    return problems


def toolchain_path(row):
    """The toolchain file of a cross target, from the source folder: one per
    triple, or per ABI or core where the row names its own."""
    return f"cmake/{row.get('toolchain', row['triple'])}.cmake"


def packages():
    """Every Debian package the targets and the compiler versions need, in a
    stable order."""
    needed = [version.package for version in VERSIONS] + list(BESIDE) + list(BOARD_PACKAGES)
    needed += [package for native in NATIVE for package in native.packages]
    for row in TARGETS.values():
        if "root" not in row:
            needed += [package for package in row_packages(row) if package not in needed]
    return needed


def preset_packages(preset):
    """The Debian packages one workflow preset needs beyond CI's base tools."""
    if preset == SOURCES:
        # The page of CI's results is checked with tidy.
        return [*porters.packages(), "tidy"]
    for native in NATIVE:
        if native.preset == preset:
            versions = [v.package for v in VERSIONS if v.preset == preset]
            return [*versions, *native.packages]
    for name, row in TARGETS.items():
        if "root" in row:
            continue
        if preset == f"board-{name}" and name in BOARDS:
            return [*row_packages(row), *BOARD_PACKAGES]
        if preset in (built for built, _ in preset_names(name, row)):
            return [*row_packages(row), *BESIDE]
    raise KeyError(f"{preset} is no workflow preset this host runs")


def where_it_runs(preset):
    """Where a preset's programs run, in the words of CI's report: its
    launcher's."""
    if preset.startswith("board-") and preset[len("board-") :] in BOARDS:
        return registry.way("board").runs_where
    for name, row in TARGETS.items():
        if preset in (built for built, _ in preset_names(name, row)):
            return registry.of(row).runs_where
    return registry.way("native").runs_where


# --- generated files ----------------------------------------------------------


def compact(entries):
    """One preset a line: the list reads as the table it is."""
    return "[\n" + ",\n".join(f"    {json.dumps(entry)}" for entry in entries) + "\n  ]"


# The preset of the groups that check the sources alone: they give the same
# answer for every build, so no other preset, and no plain build, adds them.
SOURCES = "sources"
SOURCES_WHAT = (
    "the checks of the sources alone, the same for every build, which a plain build and "
    "every other preset leave out (GCC, VORNAK_TEST_SOURCES=ON)"
)


def presets():
    """Every configuration CI runs, each composed of the hidden pieces in
    cmake/preset-pieces.json: a configure, build, test and workflow preset
    of one name. Only the sources preset adds, and runs, the groups that
    check the sources alone; the others run the groups that test their
    build."""
    configure, build, test, workflow = [], [], [], []

    def add(preset, inherits, test_base, **settings):
        configure.append({"name": preset, "inherits": inherits, **settings})
        build.append({"name": preset, "configurePreset": preset})
        test.append({"name": preset, "configurePreset": preset, "inherits": test_base})
        workflow.append(
            {
                "name": preset,
                "displayName": settings["displayName"],
                "steps": [
                    {"type": kind, "name": preset} for kind in ("configure", "build", "test")
                ],
            }
        )

    for native in NATIVE:
        add(
            native.preset,
            ["ci", f"compiler-{native.compiler}"],
            "ci",
            displayName=native.what,
            **(
                {"cacheVariables": {"CMAKE_BUILD_TYPE": native.build_type, **native.variables}}
                if native.build_type != "Release" or native.variables
                else {}
            ),
        )
        if native.preset == "default":
            add(
                SOURCES,
                ["ci", "compiler-gcc"],
                "ci-sources",
                displayName=SOURCES_WHAT,
                cacheVariables={"VORNAK_TEST_SOURCES": "ON"},
            )
    for name, row in TARGETS.items():
        if row["triple"] is None:
            continue
        for preset, compiler in preset_names(name, row):
            # A cross GCC build names no compiler: the toolchain file's
            # default is the triple's GCC.
            add(
                preset,
                ["ci"] + ([f"compiler-{compiler}"] if compiler != "gcc" else []),
                "ci",
                displayName=f"{row['what']}, {compiler}",
                toolchainFile=f"${{sourceDir}}/{toolchain_path(row)}",
            )
    for name in BOARDS:
        row = TARGETS[name]
        add(
            f"board-{name}",
            ["ci"],
            "ci",
            displayName=f"{row['what']}, gcc: the whole suite on a board of Debian's packages",
            toolchainFile=f"${{sourceDir}}/{toolchain_path(row)}",
            cacheVariables={"VORNAK_BOARD_MACHINE": name},
        )
    return (
        "{\n"
        '  "version": 6,\n'
        '  "cmakeMinimumRequired": {"major": 3, "minor": 25, "patch": 0},\n'
        '  "include": ["cmake/preset-pieces.json"],\n'
        f'  "configurePresets": {compact(configure)},\n'
        f'  "buildPresets": {compact(build)},\n'
        f'  "testPresets": {compact(test)},\n'
        f'  "workflowPresets": {compact(workflow)}\n'
        "}\n"
    )


def proven(row, notes):
    """What the suite proves of `row`; what cannot apply there is a note of
    `notes`, numbered once for every row that shares it."""
    text = registry.of(row).proves.format(**row)
    cannot = tuple(row.get("not_applicable", {}).items())
    if cannot:
        notes.setdefault(cannot, len(notes) + 1)
        text += f"; not applicable: see note {notes[cannot]}"
    return text


def readme_targets():
    lines = ["| target | what | Debian packages | compilers | proven |", "|---|---|---|---|---|"]
    notes = {}
    for name, row in TARGETS.items():
        packages_text = " ".join(f"`{package}`" for package in row_packages(row))
        if "root" in row:
            packages_text += f", in Debian's {row['root']} root (`tests/root.py {row['root']}`)"
        compilers = (
            ", ".join(f"`{preset}`" for preset, _ in preset_names(name, row))
            if row["triple"]
            else "`default`, `clang` and the native presets of [presets](presets-and-ci.md)"
        )
        left_out = "; ".join(
            f"no {compiler}: {reason}" for compiler, reason in row.get("not_built", {}).items()
        )
        if left_out:
            compilers += f" ({left_out})"
        lines.append(
            f"| {name} | {row['what']} | {packages_text or 'none'} | {compilers} "
            f"| {proven(row, notes)} |"
        )
    lines += ["", "Not applicable, and why:", ""]
    for cannot, number in notes.items():
        lines.append(f"{number}. " + "; ".join(f"{what} ({reason})" for what, reason in cannot))
    lines += [
        "",
        "Every target but these is proven without ABI facts: the probe reads the routine's "
        "operands by name from the debug information of a twin of the program (whose own "
        "functions the machine-code group shows are the program's, byte for byte), its "
        "returns where gdb, which knows how the processor returns an int, reads them, and "
        "learns which instructions multiply and add from the control functions. These rows "
        "keep their facts, and why:",
        "",
    ]
    lines += [
        f"- {name}: {row['keeps_facts']}" for name, row in TARGETS.items() if "keeps_facts" in row
    ]
    lines += ["", "Not runnable here:", ""]
    lines += [f"- {name}: {reason}" for name, reason in UNSUPPORTED.items()]
    return "\n".join(lines) + "\n"


def readme_presets():
    lines = ["| preset | configuration |", "|---|---|"]
    for native in NATIVE:
        lines.append(f"| `{native.preset}` | {native.what} |")
        if native.preset == "default":
            lines.append(f"| `{SOURCES}` | {SOURCES_WHAT} |")
    lines.append(
        "| `TARGET`, `clang-TARGET` | each target of [targets.md](targets.md), with GCC or Clang; "
        "`TARGET` alone where one compiler builds it |"
    )
    lines.append(
        "| " + ", ".join(f"`board-{name}`" for name in BOARDS) + " | the target built with "
        "GCC, and its whole suite run on a board this build makes from Debian's packages and "
        "boots under qemu-system, reached through ssh and gdbserver |"
    )
    return "\n".join(lines) + "\n"


def with_section(text, marker, body):
    begin, end = f"<!-- {marker}: made by tests/targets.py -->\n", f"<!-- end {marker} -->"
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start] + body + text[stop:]


def toolchain(name, row):
    """The toolchain file of a cross target, as its row makes it."""
    if "gcc" in row["compilers"]:
        builders = f"Debian's {row['packages'][0]}"
        if "clang" in row["compilers"]:
            builders += " or Clang"
    else:
        builders = f"Debian's Clang with {row['packages'][0]}"
    launcher = registry.of(row)
    lines = [
        f"# {row['what']}: {builders} builds it,",
        f"# and {launcher.runs_them.format(**row)}:",
        f"#   cmake -S . -B build-{name} -DCMAKE_TOOLCHAIN_FILE={toolchain_path(row)}",
        "# Made by tests/targets.py from the target's row: change the row, not this.",
        f"set(CMAKE_SYSTEM_NAME {row['system']})",
        f"set(CMAKE_SYSTEM_PROCESSOR {row['processor']})",
        f"set(vornak_target {name})",
        f"set(vornak_triple {row['triple']})",
        *launcher.toolchain_lines(row),
    ]
    return "\n".join(lines) + "\n"


# The CI engine's workflow: each job a step of .ci/ with the arguments
# .ci/run gives it, in a Debian bookworm container (with git, which the
# machines and roots clone the project with) that may make namespaces.
# Each job uploads its reports and logs; the last gathers them into
# build-ci/summary.json and its table.
WORKFLOW = """\
# Made by tests/targets.py from the target table: change the table, not this.
# Each job runs a step of .ci/, as .ci/run does on one machine.
name: ci
on: [push, pull_request]
env:
  DEBIAN_FRONTEND: noninteractive
jobs:
  preset:
    name: preset ${{{{ matrix.preset }}}}
    runs-on: ubuntu-latest
    container: &container
      image: buildpack-deps:bookworm-scm
      options: --privileged
    strategy:
      fail-fast: false
      matrix:
        preset: {presets}
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools ${{{{ matrix.preset }}}}
      - run: bash .ci/preset ${{{{ matrix.preset }}}}
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: preset-${{{{ matrix.preset }}}}
          path: |
            build-ci/${{{{ matrix.preset }}}}/junit.xml
            build-ci/${{{{ matrix.preset }}}}/cases/
            build-ci/logs/
            build-ci/steps/
  sources:
    runs-on: ubuntu-latest
    container: *container
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools sources
      - run: bash .ci/sources
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: sources
          path: |
            build-ci/sources/junit.xml
            build-ci/sources/cases/
            build-ci/logs/
            build-ci/steps/
  machine:
    name: machine ${{{{ matrix.machine }}}}
    runs-on: ubuntu-latest
    container: *container
    strategy:
      fail-fast: false
      matrix:
        machine: {machines}
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools images
      - run: bash .ci/machine ${{{{ matrix.machine }}}}
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: machine-${{{{ matrix.machine }}}}
          path: |
            build-ci/logs/
            build-ci/steps/
  root:
    name: root ${{{{ matrix.release }}}}
    runs-on: ubuntu-latest
    container: *container
    strategy:
      fail-fast: false
      matrix:
        release: {releases}
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools images
      - run: bash .ci/root ${{{{ matrix.release }}}}
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: root-${{{{ matrix.release }}}}
          path: |
            build-ci/logs/
            build-ci/steps/
            build-root/*/results.json
            build-root/*/not-run.json
  checks:
    runs-on: ubuntu-latest
    container: *container
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools lint
      - run: bash .ci/tools {reproduced}
      - run: python3 tests/targets.py --check
      - run: bash .ci/readme
{reproducible}
      - run: bash .ci/lint
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: checks
          path: |
            build-ci/logs/
            build-ci/steps/
  summary:
    needs: [preset, sources, machine, root, checks]
    if: always()
    runs-on: ubuntu-latest
    container: *container
    steps:
      - uses: actions/checkout@v4
      - run: bash .ci/tools
      # Each job's files, where .ci/run leaves them on one machine: an
      # artifact holds its files below the folder they share.
      - uses: actions/download-artifact@v4
        with:
          pattern: root-*
          path: .
          merge-multiple: true
      - uses: actions/download-artifact@v4
        with:
          pattern: "{{preset,machine}}-*"
          path: build-ci
          merge-multiple: true
      - uses: actions/download-artifact@v4
        with:
          pattern: "{{sources,checks}}"
          path: build-ci
          merge-multiple: true
      - run: bash .ci/summary sources {preset_words}
      - if: always()
        uses: actions/upload-artifact@v4
        with:
          name: summary
          path: |
            build-ci/summary.json
            build-ci/cases.xml
            build-ci/report.html
            build-ci/logs/matrix.txt
"""
# The presets .ci/run builds twice to show the builds reproducible.
REPRODUCED = ("default", "aarch64")


def host_presets():
    """The workflow presets CI runs on this host, not in a root, but the
    sources', which CI runs as a step of its own (.ci/sources). The boards
    take five minutes or more each, the rest a minute or less: the boards
    go first, so that the short ones fill the other place beside them and
    no board is left running alone at the end."""
    rooted = {preset for preset, _ in presets_in_roots()}
    names = [entry["name"] for entry in json.loads(presets())["workflowPresets"]]
    here = [name for name in names if name not in rooted and name != SOURCES]
    boards = [name for name in here if name.startswith("board-")]
    return boards + [name for name in here if name not in boards]


def workflow():
    """The CI engine's workflow, from the tables."""
    here = host_presets()
    return WORKFLOW.format(
        presets=json.dumps(here),
        machines=json.dumps(list(images.of_kind("machine"))),
        releases=json.dumps(list(images.of_kind("root"))),
        reproduced=" ".join(REPRODUCED),
        reproducible="\n".join(
            f"      - run: bash .ci/reproducible {preset}" for preset in REPRODUCED
        ),
        preset_words=" ".join(here),
    )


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
        if row["triple"]:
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

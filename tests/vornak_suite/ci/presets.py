"""The presets of CMakePresets.json, one configure, build, test and
workflow preset of a name for every configuration CI runs: the native
configurations, the sources', each cross target's with each compiler that
builds it, and the boards'; which of them run here, and where each one's
programs run."""

import json

from vornak_suite.images import images
from vornak_suite.launchers import registry
from vornak_suite.table.configurations import NATIVE
from vornak_suite.table.rows import TARGETS, preset_names, presets_in_roots
from .toolchains import toolchain_path

# Targets whose whole suite also runs on a board: a board image of
# tests/vornak_suite/images/images.py, which the build makes from Debian's packages and boots
# under qemu-system, reached through ssh and gdbserver.
BOARDS = tuple(images.of_kind("board"))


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
        if row.triple is None:
            continue
        for preset, compiler in preset_names(name, row):
            # A cross GCC build names no compiler: the toolchain file's
            # default is the triple's GCC.
            add(
                preset,
                ["ci"] + ([f"compiler-{compiler}"] if compiler != "gcc" else []),
                "ci",
                displayName=f"{row.what}, {compiler}",
                toolchainFile=f"${{sourceDir}}/{toolchain_path(row)}",
            )
    for name in BOARDS:
        row = TARGETS[name]
        add(
            f"board-{name}",
            ["ci"],
            "ci",
            displayName=f"{row.what}, gcc: the whole suite on a board of Debian's packages",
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


def way_of(preset):
    """The way a preset's programs run (launchers/facts.py)."""
    if preset.startswith("board-") and preset[len("board-") :] in BOARDS:
        return registry.way("board")
    for name, row in TARGETS.items():
        if preset in (built for built, _ in preset_names(name, row)):
            return registry.of(row)
    return registry.way("native")


def where_it_runs(preset):
    """Where a preset's programs run, in the words of CI's report: its
    launcher's."""
    return way_of(preset).runs_where

#!/usr/bin/env python3
"""Tests for the built vornak program, run against the real operating system.

usage: vornak_test.py GROUP [PROGRAM] [--case TEXT]
       vornak_test.py --list [GROUP]
       vornak_test.py --configure

tests/README.md is the suite's map: its layers, its contracts and the path
of one case from its row to the probe and back.
"""

import importlib
import sys
from types import SimpleNamespace

import layers  # noqa: F401  (puts the layers' folders on the path)
from runner import main

# Each group's module, by the group's name, in the order --list shows them:
# a group's run imports its own module alone.
MODULES = {
    "complete": "group_runs",
    "writes": "group_runs",
    "failures": "group_runs",
    "file-size": "group_runs",
    "injected": "group_runs",
    "windows": "group_runs",
    "exercise": "group_routine",
    "routine": "group_routine",
    "machine-code": "group_routine",
    "faults": "group_faults",
    "linkage": "group_build",
    "build-flags": "group_build",
    "install": "group_build",
    "manual": "group_build",
    "targets": "group_build",
    "hosts": "group_build",
    "porters": "group_build",
    "suite": "group_suite",
    "messages": "group_suite",
}


def load(name):
    """The groups of the module that holds group `name`, by name."""
    module = MODULES[name]
    groups = {group.name: group for group in importlib.import_module(module).GROUPS}
    wrong = sorted(set(groups) ^ {group for group, its in MODULES.items() if its == module})
    if wrong:
        sys.exit(f"vornak_test.py's MODULES and {module}.GROUPS differ on {', '.join(wrong)}")
    return groups


def every():
    """Every group, by name, in MODULES' order."""
    groups = {}
    for name in MODULES:
        if name not in groups:
            groups.update(load(name))
    return {name: groups[name] for name in MODULES}


def sources():
    """What the build needs of the suite's sources: the control functions'
    names, which a WebAssembly link exports."""
    return {"controls": sorted(importlib.import_module("group_routine").source_controls())}


SUITE = SimpleNamespace(names=MODULES, load=load, every=every, sources=sources)

if __name__ == "__main__":
    main(SUITE)

"""What the suite's modules import: imports run one way, from the groups
down to the shared core, and a case loads its own launcher alone."""

import ast
import os
import re
import subprocess
import sys

from vornak_suite.launchers.registry import LAUNCHERS
from vornak_suite import TESTS, importable

from .own_files import PACKAGE_NAME, module_name, suite_files


# Each layer, and the layers below it that its modules may import: imports
# run one way, from what is checked down to the shared core. Every layer may
# import the package itself, which says where the project's files are.
LAYERS = {
    "groups": ("run", "ci", "images", "table", "launchers", "probe", "core"),
    "ci": ("images", "table", "launchers", "core"),
    "images": ("table", "launchers", "core"),
    "run": ("table", "launchers", "probe", "core"),
    "table": ("core",),
    "launchers": ("probe", "core"),
    "probe": ("core",),
    "core": (),
}


def imported(path, everywhere=False):
    """The modules, by dotted name, that the suite's module at `path` (in
    tests/) imports as it loads, or `everywhere`, in its functions too."""
    with open(suite_files()[path], encoding="utf-8") as file:
        tree = ast.parse(file.read())
    package = (
        module_name(path).rsplit(".", 1)[0]
        if not path.endswith("__init__.py")
        else module_name(path)
    )
    found = set()
    for node in ast.walk(tree) if everywhere else tree.body:
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(
                    package.split(".")[: len(package.split(".")) - node.level + 1]
                    + ([base] if base else [])
                )
            found.add(base)
            # `from package import module` imports the module.
            found.update(f"{base}.{alias.name}" for alias in node.names)
    modules = {module_name(name) for name in suite_files() if name.endswith(".py")}
    return {name for name in found if name in modules}


def layer_of(module):
    parts = module.split(".")
    return parts[1] if parts[0] == PACKAGE_NAME and len(parts) > 2 else None


def check_layers(context):
    """Imports run one way: a module of a layer imports modules of its own
    layer and of those LAYERS puts below it, anywhere in it, so that the
    target table imports no image code and the probe nothing that launches;
    and every layer is a subpackage LAYERS has."""
    del context
    problems = []
    paths = [name for name in suite_files() if name.endswith(".py")]
    for path in paths:
        module = module_name(path)
        layer = layer_of(module)
        if module.startswith(PACKAGE_NAME + ".") and layer is None and module.count(".") > 1:
            problems.append(f"{path} is in no layer of LAYERS")
        if layer is None:
            continue
        if layer not in LAYERS:
            problems.append(f"{path} is in {layer}, which LAYERS does not have")
            continue
        allowed = {layer, *LAYERS[layer]}
        problems += [
            f"{path} imports {name}, which {layer} may not"
            for name in sorted(imported(path, everywhere=True))
            if layer_of(name) is not None and layer_of(name) not in allowed
        ]
    return problems


# What no case of a target loads but the cases of the suite's own
# machinery: the images of machines, boards and roots, what is made from
# the target table, and CI's summary.
NOT_FOR_A_CASE = ("vornak_suite.images", "vornak_suite.ci", "vornak_suite.table.configurations")
LAUNCHER_MODULES = {f"vornak_suite.launchers.{module}" for module, _ in LAUNCHERS.values()}
# The launcher every launcher that runs programs here builds on.
BASE = "vornak_suite.launchers.native"


def not_for_a_case(modules):
    return {
        module
        for module in modules
        if any(module == name or module.startswith(name + ".") for name in NOT_FOR_A_CASE)
    }


def loaded_with(modules):
    """Every module of the suite's that loading `modules` loads."""
    paths = {module_name(name): name for name in suite_files() if name.endswith(".py")}
    seen, todo = set(), list(modules)
    while todo:
        module = todo.pop()
        if module not in seen:
            seen.add(module)
            todo += imported(paths[module])
    return seen


# Runs the harness as its own command line does, and says at its end which
# of the suite's modules it had loaded.
SAYS_LOADED = """
import atexit, os, runpy, sys
harness = sys.argv.pop(1)
here = os.path.dirname(harness)
def said():
    files = {name: getattr(module, "__file__", None) or "" for name, module in sys.modules.items()}
    ours = sorted(name for name, file in files.items() if file.startswith(here + os.sep))
    print("loaded:", *ours, file=sys.stderr)
atexit.register(said)
sys.argv[0] = harness
runpy.run_path(harness, run_name="__main__")
"""


def check_cases_load(context):
    """A native case of the routine, run as CTest runs it, loads no launcher
    but the native one, no image code and nothing of CI's; and a case of
    every other way of running loads its own launcher and the one it builds
    on alone."""
    program = context.program or context.need("build_dir") + "/vornak"
    done = subprocess.run(
        [sys.executable, "-S", "-c", SAYS_LOADED, os.path.join(TESTS, "vornak_test.py")]
        + ["routine:routine", program, "--case", "edge mtimesn(5, 4)"],
        # As Python finds the package beside a script it runs, which
        # run_path does not.
        env=dict(os.environ, **importable()),
        capture_output=True,
        text=True,
        check=False,
    )
    said = re.search(r"^loaded: (.*)$", done.stderr, re.MULTILINE)
    loaded = set(said[1].split()) if said else set()
    problems = [] if done.returncode == 0 else [f"the case failed:\n{done.stdout}"]
    if "vornak_suite.groups.routine" not in loaded:
        problems.append(f"no module of the run was seen:\n{done.stderr}")
    others = {name for name in loaded if name.startswith("vornak_suite.groups.")} - {
        "vornak_suite.groups",
        "vornak_suite.groups.routine",
        *loaded_with({"vornak_suite.groups.routine"}),
    }
    unwanted = not_for_a_case(loaded) | (loaded & (LAUNCHER_MODULES - {BASE})) | others
    if unwanted:
        problems.append(f"a native case loaded {', '.join(sorted(unwanted))}")
    run = {"vornak_suite.run.cli", "vornak_suite.groups.routine", "vornak_suite.groups.runs"}
    for reached, (module, _) in LAUNCHERS.items():
        beside = loaded_with({*run, f"vornak_suite.launchers.{module}"})
        launchers = beside & LAUNCHER_MODULES - {BASE, f"vornak_suite.launchers.{module}"}
        unwanted = not_for_a_case(beside) | launchers
        if unwanted:
            problems.append(f"a case {reached} reaches loads {', '.join(sorted(unwanted))}")
    return problems

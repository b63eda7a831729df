"""What is checked of the suite itself, apart from the groups that prove the
program: its contracts, its tools' packages, its waits, its map, a root's
readings, and what it and configure tell a user."""

import ast
import glob
import html
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from typing import NamedTuple

from vornak_suite.ci import summary
from vornak_suite.images import images
from vornak_suite.core import site as facts
from vornak_suite.core.site import SITE, Site
from vornak_suite.core import waits
from vornak_suite.launchers.registry import LAUNCHERS, launcher_for, package_of, row_packages
from vornak_suite.launchers.native import Native
from vornak_suite.run.group import Group
from vornak_suite.run.cli import usage
from vornak_suite.table.rows import TARGETS
from vornak_suite import ROOT, TESTS, importable
from .verdicts import Case, own_check


def suite_files():
    """Every file of the suite's, in tests/, by its path there, with its
    path on this machine."""
    found = {}
    for folder, _, names in os.walk(TESTS):
        if os.path.basename(folder) != "__pycache__":
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, TESTS)] = path
    return dict(sorted(found.items()))


def sources(*endings):
    """The suite's own files, by their path in tests/, with their text."""
    found = {}
    for name, path in suite_files().items():
        if name.endswith(endings):
            with open(path, encoding="utf-8") as source:
                found[name] = source.read()
    return found


# A read of a VORNAK_ variable around the build's facts.
AROUND = re.compile(r"(environ(\.get)?\s*[\[(]|getenv\()\s*[\"']VORNAK_")
SITE_FILE = "vornak_suite/core/site.py"


def check_site_reads(context):
    """Every VORNAK_ variable the suite reads is a fact of Site, read through
    it, and every fact is read somewhere, as an attribute of a Site or by
    `need`: a misspelt one fails here, and so does one configure writes for
    nothing."""
    del context
    problems, code = [], ""
    for name, text in sources(".py").items():
        for number, line in enumerate(text.splitlines(), start=1):
            if name != SITE_FILE and AROUND.search(line):
                problems.append(f"{name}:{number} reads a VORNAK_ variable around Site")
        if name != SITE_FILE:
            code += text
    for one in facts.facts():
        read = rf"\.{one.name}\b|need\(\"{one.name}\"\)"
        if not re.search(read, code):
            problems.append(f"Site has {one.name} ({one.metadata['name']}), which nothing reads")
    return problems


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
PACKAGE_NAME = "vornak_suite"


def module_name(path):
    """The dotted name of the suite's module at `path` (in tests/)."""
    name = path[: -len(".py")].replace(os.sep, ".")
    return name[: -len(".__init__")] if name.endswith(".__init__") else name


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


def check_tool_packages(context):
    """Each tool a target's launcher runs, for every group's needs, comes from
    a package CI installs for that target or for every build; and a native
    build on a host of the row's needs only what the README names."""
    del context
    everywhere = set(Native.tool_packages.values())
    needs = ("gdb", "gdbserver", "strace")
    problems = []
    for name, row in TARGETS.items():
        launcher = launcher_for(row, Site(emulator=tuple(shlex.split(row["emulator"] or ""))))
        for tool in launcher.tools(needs):
            package = package_of(tool)
            if package not in (*row_packages(row), *everywhere):
                problems.append(f"{name}: {tool} comes from {package}, which it does not install")
        native = launcher_for(row, Site()).tools(needs) if row.get("hosts") else []
        problems += [
            f"{name}, built natively: {tool} is not among the README's packages"
            for tool in native
            if package_of(tool) not in images.readme_packages()
        ]
    return problems


def check_waits(context):
    del context
    return waits.nesting_problems()


MAP = os.path.join(TESTS, "README.md")
QUOTED = re.compile(r"`([^`]+)`")
# A definition in Python, JavaScript or CMake.
DEFINED = r"^\s*(def|class)\s+{0}\b|^\s*{0}\s*[:=]|^\s*(const|function)[\s(]+{0}\b"


def defined(name, text):
    return re.search(DEFINED.format(re.escape(name)), text, re.MULTILINE) is not None


def named_as(path):
    """How the map names the file at `path` (in tests/): a module of the
    package by its path in the package, any other file by its path in
    tests/."""
    inside = os.path.join(PACKAGE_NAME, "")
    return path[len(inside) :] if path.startswith(inside) else path


def check_map(context):
    """tests/README.md names every file of the suite (but a subpackage's
    empty __init__.py), and each name it quotes is a file there, or is
    defined in the code: a module's member, a class's, or a name of its
    own."""
    del context
    with open(MAP, encoding="utf-8") as source:
        text = source.read()
    files = sources(".py", ".mjs", ".cpp", ".txt")
    problems = [
        f"the map does not name {named_as(name)}"
        for name, body in files.items()
        if body.strip() and named_as(name) not in text
    ]
    modules = {module_name(name).rpartition(".")[2]: body for name, body in files.items()}
    code = "\n".join(files.values())
    for quoted in sorted(set(QUOTED.findall(text))):
        if not re.fullmatch(r"[A-Za-z_]\w*(\.\w+)*", quoted) or quoted in map(named_as, files):
            continue
        owner, _, member = quoted.rpartition(".")
        if owner and owner.rpartition(".")[2] in modules:
            found = defined(member, modules[owner.rpartition(".")[2]])
        elif owner:
            found = any(defined(owner, body) and defined(member, body) for body in files.values())
        else:
            found = defined(quoted, code) or quoted in code.split('"')
        if not found:
            problems.append(f"the map quotes `{quoted}`, which the code does not define")
    return problems


class Sweep(NamedTuple):
    """Package names a root's lists may hold, and the builds root.py
    --compilers makes of them, by label."""

    what: str
    names: tuple
    builds: tuple


SWEEPS = [
    Sweep("versions by number", ("g++-16", "g++-9", "g++-11"), ("g++-9", "g++-11", "g++-16")),
    Sweep(
        "no default, cross compiler or tool",
        ("g++", "clang", "g++-14", "g++-14-aarch64-linux-gnu", "clang-19", "clang-tools-19"),
        ("g++-14", "clang-19"),
    ),
    Sweep(
        "libc++ with the newest Clang that has it and libc++abi",
        ("clang-21", "clang-22", "clang-23", "libc++-22-dev", "libc++abi-22-dev", "libc++-23-dev"),
        ("clang-21", "clang-22", "clang-23", "clang-22-libc++"),
    ),
    Sweep(
        "no libc++ without its Clang", ("g++-16", "libc++-23-dev", "libc++abi-23-dev"), ("g++-16",)
    ),
    Sweep("none", ("cmake", "make"), ()),
]


def check_sweeps(context):
    # root.py serves this group alone: imported here, not at each start of
    # the suite, which every group pays.
    from vornak_suite.images.root import builds

    del context
    problems = []
    for sweep in SWEEPS:
        made = tuple(build.label for build in builds(set(sweep.names)))
        if made != sweep.builds:
            problems.append(f"{sweep.what}: builds {made}, expected {sweep.builds}")
    return problems


class Report(NamedTuple):
    """A CTest report as a root reads it: the tests wanted, and what is wrong."""

    what: str
    lines: tuple
    wanted: tuple
    problems: tuple


# CTest's own lines, as it writes them for each verdict.
PASSED = "1/2 Test #1: vornak.complete ..................   Passed    0.01 sec"
SECOND = "2/2 Test #2: vornak.second ....................{}    0.01 sec"
FAILING = ("Failed", "Skipped", "Exception: SegFault ", "Not Run", "Timeout", "Not Run (Disabled)")
REPORTS = [
    Report(
        "all passed", (PASSED, SECOND.format("   Passed")), ("vornak.complete", "vornak.second"), ()
    ),
    *(
        Report(
            verdict,
            (PASSED, SECOND.format(f"***{verdict}")),
            (),
            (f"vornak.second: {verdict.strip()}",),
        )
        for verdict in FAILING
    ),
    Report("no test", ("No tests were found!!!",), (), ("no test ran",)),
    Report(
        "a wanted test missing",
        (PASSED,),
        ("vornak.complete", "vornak.routine"),
        ("vornak.routine: did not run",),
    ),
]


def check_reports(context):
    from vornak_suite.images.root import test_problems

    del context
    problems = []
    for report in REPORTS:
        found = tuple(test_problems("\n".join(report.lines) + "\n", report.wanted))
        if found != report.problems:
            problems.append(f"{report.what}: {found}, expected {report.problems}")
    return problems


class Said(NamedTuple):
    """What the suite's command says when run with `arguments` (or with
    what `arguments(folder, context)` makes in a scratch folder): its exit
    status, and a regular expression its output must match."""

    name: str
    arguments: object
    status: int
    says: str


def unrunnable(folder, context):
    """A copy of the program that cannot be run, beside its build's site
    file."""
    program = context.need("build_dir") + "/vornak"
    shutil.copy(os.path.join(os.path.dirname(program), SITE), folder)
    shutil.copy(program, os.path.join(folder, "vornak"))
    os.chmod(os.path.join(folder, "vornak"), 0o644)
    return ("complete", os.path.join(folder, "vornak"))


NO_PROGRAM = "/nonexistent/vornak"
SAID = [
    Said("--help prints the usage and succeeds", ("--help",), 0, r"^usage: .*--case TEXT"),
    Said("-h prints the usage and succeeds", ("-h",), 0, r"^usage: "),
    Said(
        "an unknown group is named, with the usage", ("nosuch",), 2, r"no group 'nosuch'\nusage: "
    ),
    Said(
        "a group run before the build says to build first",
        ("complete", NO_PROGRAM),
        1,
        rf"no program at {NO_PROGRAM}: build it first \(cmake --build ",
    ),
    Said(
        "a program in a folder configure never wrote to is refused, naming the file and "
        "the command that writes it",
        ("complete", sys.executable),
        1,
        r"^no vornak-site\.json beside .*: configure writes it into the build folder.*"
        r"\(cmake -S .* -B .* && cmake --build .*\)\n$",
    ),
    Said(
        "a folder for the program is told the program's path",
        ("complete", TESTS),
        1,
        rf"^{re.escape(TESTS)} is a folder: name the program in it, {re.escape(TESTS)}/vornak\n$",
    ),
    Said(
        "a program that is not executable is named, with why it cannot run",
        unrunnable,
        1,
        r"^\S+/vornak cannot run: it is not executable \(chmod \+x it, or build it again\)\n$",
    ),
    Said(
        "a group of the sources alone needs no program",
        ("targets", NO_PROGRAM, "--case", "every row"),
        0,
        r"^ok   every row has every column\n1 passed, 0 failed\n$",
    ),
]


# What makes a file a command: the guard that runs it as a program.
MAIN = re.compile(r'^if __name__ == "__main__":$', re.MULTILINE)


def commands_of_the_suite():
    """Every command of the suite's and the benchmark's: each file that runs
    as a program, as the documents tell a user to run them."""
    found = []
    for folder in ("tests", "bench"):
        for path in sorted(glob.glob(os.path.join(ROOT, folder, "*.py"))):
            with open(path, encoding="utf-8") as file:
                if MAIN.search(file.read()):
                    found.append(os.path.relpath(path, ROOT))
    return found


def check_command_usage(context, command):
    """`command --help` prints its usage and succeeds; a wrong option gets
    the usage on standard error and status 2."""
    del context
    problems = []
    for words, status, stream in ((["--help"], 0, "stdout"), (["--no-such-option"], 2, "stderr")):
        done = subprocess.run(
            [sys.executable, os.path.join(ROOT, command), *words],
            capture_output=True,
            text=True,
            check=False,
            timeout=waits.RUN.seconds,
        )
        said = getattr(done, stream)
        if done.returncode != status or "usage:" not in said:
            said = done.stdout + done.stderr
            problems.append(f"{command} {words[0]}: status {done.returncode}, said {said!r}")
    return problems


# A configure option, in a CMakeLists.txt of the project's.
OPTION = re.compile(r"^\s*(?:option\((\w+)|set\((\w+) .*CACHE (?:STRING|BOOL|FILEPATH))", re.M)
# The harness's own words, in its usage.
HARNESS_WORD = re.compile(r"--\w+")


def check_options_documented(context):
    """Every option configure and the suite's command take has its line in
    docs/usage.md's tables."""
    del context
    with open(os.path.join(ROOT, "docs", "usage.md"), encoding="utf-8") as page:
        documented = set(re.findall(r"^\| `([^`= ]+)", page.read(), re.MULTILINE))
    wanted = set()
    for listing in ("CMakeLists.txt", "tests/CMakeLists.txt"):
        with open(os.path.join(ROOT, listing), encoding="utf-8") as file:
            wanted.update(a or b for a, b in OPTION.findall(file.read()))
    wanted.update(HARNESS_WORD.findall(usage()))
    wanted.update(facts.names("by hand"))
    return [f"docs/usage.md has no line for {name}" for name in sorted(wanted - documented)]


USAGES = [
    Case(
        "every option configure and the suite's command take has its line in docs/usage.md",
        check_options_documented,
    ),
] + [
    Case(
        f"{command} --help prints its usage, and a wrong option is refused with it",
        lambda context, command=command: check_command_usage(context, command),
    )
    for command in commands_of_the_suite()
]


def check_message(context, case):
    if isinstance(case, Case):
        return case.check(context)
    return check_said(context, case)


def check_said(context, case):
    with tempfile.TemporaryDirectory() as folder:
        arguments = case.arguments(folder, context) if callable(case.arguments) else case.arguments
        done = subprocess.run(
            [sys.executable, os.path.join(TESTS, "vornak_test.py"), *arguments],
            capture_output=True,
            text=True,
            check=False,
        )
    said = done.stdout + done.stderr
    problems = [] if done.returncode == case.status else [f"exit status {done.returncode}"]
    return problems + ([] if re.search(case.says, said) else [f"said {said!r}"])


def check_listing(context):
    """--list puts each group's description in one column."""
    del context
    listed = subprocess.run(
        [sys.executable, os.path.join(TESTS, "vornak_test.py"), "--list"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    starts = {re.match(r"(\S+ +){3}", line).end() for line in listed}
    return [] if len(starts) == 1 else [f"descriptions start at columns {sorted(starts)}"]


# Stand-ins for the program the README's one-line check runs: what each
# prints, and its exit status.
# A stand-in program's body, its status and what the check must say; None
# for no program, before the build.
STAND_INS = {
    "no program yet": (None, 0, "vornak: no program at build/vornak yet: build it first"),
    "the right bytes": ("printf '%11d\\n' 0 0 20 5 17", 0, "vornak: PASS"),
    "a wrong byte": ("printf '%11d\\n' 0 0 20 5 18", 0, "vornak: FAIL"),
    "a line short": ("printf '%11d\\n' 0 0 20 5", 0, "vornak: FAIL"),
    "the right bytes, then status 1": ("printf '%11d\\n' 0 0 20 5 17; exit 1", 1, "vornak: FAIL"),
}


def check_readme_check(context):
    """The README's one-line check says PASS for the right bytes and status
    alone, FAIL for anything else, that there is no program yet before the
    build, and writes nothing outside build/."""
    del context
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        (line,) = re.findall(r"^.*printf '%11d.*vornak: PASS.*$", readme.read(), re.MULTILINE)
    problems = []
    for what, (body, status, verdict) in STAND_INS.items():
        with tempfile.TemporaryDirectory() as folder:
            if body is not None:
                os.mkdir(os.path.join(folder, "build"))
                with open(
                    os.path.join(folder, "build", "vornak"), "w", encoding="utf-8"
                ) as program:
                    program.write(f"#!/bin/sh\n{body}\nexit {status}\n")
                os.chmod(os.path.join(folder, "build", "vornak"), 0o755)
            done = subprocess.run(
                ["sh", "-c", line], cwd=folder, capture_output=True, text=True, check=False
            )
            said = done.stdout + done.stderr
            if verdict not in said or (done.returncode == 0) != (verdict == "vornak: PASS"):
                problems.append(f"{what}: status {done.returncode}, said {said!r}")
            if body is None and ("FAIL" in said or "No such file" in said):
                problems.append(f"{what}: said {said!r}")
            if os.listdir(folder) != ([] if body is None else ["build"]):
                problems.append(f"{what}: wrote {sorted(os.listdir(folder))} beside build/")
    return problems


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
    the machines and the roots ahead of time, which each of their jobs does
    for itself."""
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


def check_counts(context):
    """Configure's count of groups is CTest's, and the groups it says test
    only the sources are those CTest labels once, which the CI presets but
    default leave out."""
    said = context.configure(context.site)["messages"][0]
    count, once = map(int, re.search(r"with (\d+) groups, (\d+) of them", said).groups())
    ctest = os.path.join(os.path.dirname(context.need("cmake")), "ctest")

    def listed(*options):
        done = subprocess.run(
            [ctest, "--test-dir", context.need("build_dir"), "-N", *options],
            capture_output=True,
            text=True,
            check=True,
        )
        return len(re.findall(r"Test +#\d+: vornak\.", done.stdout))

    found = (listed(), listed("-LE", "once"))
    return [] if found == (count, count - once) else [f"CTest lists {found}: {said}"]


def check_no_python(context):
    """Configured where no Python is found, the one test left says what to
    do and fails, as a failure and not as a match of an error pattern."""
    cmake = context.need("cmake")
    with tempfile.TemporaryDirectory() as build:
        subprocess.run(
            [cmake, "-S", ROOT, "-B", build, "-DPython3_EXECUTABLE=/nonexistent/python3"],
            capture_output=True,
            check=True,
        )
        ctest = os.path.join(os.path.dirname(cmake), "ctest")
        done = subprocess.run(
            [ctest, "--test-dir", build, "--output-on-failure"],
            capture_output=True,
            text=True,
            check=False,
        )
    wanted = ("***Failed", "configure again, or name it with -DPython3_EXECUTABLE=PATH")
    problems = [f"CTest did not say {text!r}" for text in wanted if text not in done.stdout]
    if "regular expression" in done.stdout or done.returncode == 0:
        problems.append(f"CTest said, with status {done.returncode}:\n{done.stdout}")
    return problems


SUITE = (
    [
        Case(
            "every fact of a build is read, and every VORNAK_ variable through it", check_site_reads
        ),
        Case(
            "each tool a launcher runs comes from a package its target, or the README, installs",
            check_tool_packages,
        ),
        Case("each wait is shorter than the one it is part of", check_waits),
        Case(
            "a case loads its own launcher alone, no image code and nothing of CI's",
            check_cases_load,
        ),
        Case("imports run one way, from the groups down to the shared core", check_layers),
        Case("the map names every file of the suite and only what the code defines", check_map),
        Case("a root builds with every compiler version its lists hold", check_sweeps),
        Case("a root's test run passes only when every test it wants passed", check_reports),
        Case("--list puts each group's description in one column", check_listing),
        Case("the README's one-line check passes the right program alone", check_readme_check),
        Case("without Python, the one test left says what to do and fails", check_no_python),
        Case("configure counts the groups CTest runs, and those of the sources", check_counts),
        Case(
            "each step of the CI engine's workflow is a command .ci/run runs, and each of "
            "its scripts is a job's step",
            check_workflow_steps,
        ),
        Case(
            "a routine that multiplies turns its cells on CI's page to failed, naming a case",
            check_planted_fault,
        ),
        Case(
            "CI's summary for the CI engine's job page has the counts, failures and slowest",
            check_markdown,
        ),
    ]
    + [
        Case(
            f"CI's page of {what} shows it",
            lambda context, found=found, wanted=wanted: check_page(found, wanted),
        )
        for what, found, wanted in PAGES
    ]
    + [
        Case(
            f"CI's summary of {what} {'fails' if fails else 'passes'}",
            lambda context, steps=steps, results=results, fails=fails: check_summary(
                steps, results, fails
            ),
        )
        for what, steps, results, fails in SUMMARIES
    ]
)

GROUPS = [
    Group(
        "suite",
        own_check,
        SUITE,
        scope="once",
        needs=("cmake", "tidy"),
        doc="The suite itself: its contracts, the packages of its tools, its waits, its map, "
        "what a root makes of its compilers and of CTest's report, and the messages it and "
        "configure give a user.",
    ),
    Group(
        "messages",
        check_message,
        SAID + USAGES,
        scope="once",
        doc="What the suite's commands say to a user: their usage, and what to do.",
    ),
]

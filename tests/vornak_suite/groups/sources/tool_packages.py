"""Each tool a launcher runs comes from a package CI installs for its
target, and a native build needs only the packages the README names."""

import shlex

from vornak_suite.images.readme import readme_packages
from vornak_suite.core.site import Site
from vornak_suite.launchers.registry import launcher_for, package_of, row_packages
from vornak_suite.launchers.facts import WAYS
from vornak_suite.table.rows import TARGETS


def check_tool_packages(context):
    """Each tool a target's launcher runs, for every group's needs, comes from
    a package CI installs for that target or for every build; and a native
    build on a host of the row's needs only what the README names."""
    del context
    everywhere = set(WAYS["native"].tool_packages.values())
    needs = ("gdb", "gdbserver", "strace")
    problems = []
    for name, row in TARGETS.items():
        launcher = launcher_for(row, Site(emulator=tuple(shlex.split(row.emulator or ""))))
        for tool in launcher.tools(needs):
            package = package_of(tool)
            if package not in (*row_packages(row), *everywhere):
                problems.append(f"{name}: {tool} comes from {package}, which it does not install")
        native = launcher_for(row, Site()).tools(needs) if row.hosts else []
        problems += [
            f"{name}, built natively: {tool} is not among the README's packages"
            for tool in native
            if package_of(tool) not in readme_packages()
        ]
    return problems

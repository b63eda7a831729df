"""The suite's own files as the checks of its sources read them: each by
its path in tests/, with its text, and a module by its dotted name."""

import os

from vornak_suite import TESTS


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


PACKAGE_NAME = "vornak_suite"


def module_name(path):
    """The dotted name of the suite's module at `path` (in tests/)."""
    name = path[: -len(".py")].replace(os.sep, ".")
    return name[: -len(".__init__")] if name.endswith(".__init__") else name

"""The suite's map, tests/README.md, names every file of the suite, and
each name it quotes is a file or is defined in the code."""

import os
import re

from vornak_suite import TESTS

from .own_files import PACKAGE_NAME, module_name, sources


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

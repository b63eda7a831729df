"""The groups, found by name as pytest finds a node: `MODULE:GROUP` names
the module of vornak_suite.groups that defines it, and a run imports that
module alone; a bare `GROUP`, as a person types it, is looked for in each
module in turn. Every module of vornak_suite.groups that has GROUPS is a
group module: adding one needs no table."""

import importlib
import os

from vornak_suite import PACKAGE

GROUPS_PACKAGE = "vornak_suite.groups"


def modules():
    """The names of the modules of the groups' package, in order."""
    # Here, not at each start of a group, which names its module.
    import pkgutil

    folder = os.path.join(PACKAGE, "groups")
    return [info.name for info in pkgutil.iter_modules([folder]) if not info.ispkg]


def groups_of(module):
    """The groups module `module` defines, by name, in its order."""
    found = getattr(importlib.import_module(f"{GROUPS_PACKAGE}.{module}"), "GROUPS", ())
    return {group.name: group for group in found}


def located():
    """Every group, by name, with its module's name: each module's groups
    in the modules' order."""
    found = {}
    for module in modules():
        for name, group in groups_of(module).items():
            if name in found:
                raise RuntimeError(
                    f"two groups are named {name!r}: {found[name][0]}'s and {module}'s"
                )
            found[name] = module, group
    return found


def every():
    """Every group, by name."""
    return {name: group for name, (_, group) in located().items()}


def find(asked):
    """The group `asked` names ("MODULE:GROUP", or "GROUP"), or None."""
    module, _, name = asked.rpartition(":")
    if module:
        named = module.isidentifier() and os.path.isfile(
            os.path.join(PACKAGE, "groups", f"{module}.py")
        )
        return groups_of(module).get(name) if named else None
    return every().get(name)

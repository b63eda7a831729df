"""What configure knows of a build and hands the suite, each name once with
its meaning. Configure hands SETTINGS to the suite's configure step in the
environment, and writes SETTINGS and AFTER_BUILD (what is built after
configure) once into SITE, beside the program, as CMake writes lit's site
configuration: a group given a program reads them there, run by CTest or
by hand. WHILE_CONFIGURING goes to the configure step alone; BY_HAND are
for a person to set, and the environment overrides any fact of SITE for
one run. How both sides check the names is the map's "Two contracts"
(tests/README.md).
"""

import json
import os
import sys

# The file configure writes beside the program.
SITE = "vornak-site.json"
# What was read of it, by name.
SITE_FACTS = {}

SETTINGS = {
    "VORNAK_CMAKE": "the cmake program",
    "VORNAK_BUILD_DIR": "the build folder",
    "VORNAK_SYSTEM": "CMake's name for the target's system",
    "VORNAK_PROCESSOR": "CMake's name for the target's processor",
    "VORNAK_TARGET": "the target's row, where its toolchain file names one",
    "VORNAK_TRIPLE": "the triple the compiler builds for: the toolchain file's "
    "CMAKE_CXX_COMPILER_TARGET, else a cross compiler's own (-dumpmachine); empty for a "
    "native build",
    "VORNAK_EMULATOR": "the command that runs the target's programs here; empty natively",
    "VORNAK_COMPILER_ID": "CMake's name for the compiler",
    "VORNAK_COMPILER_VERSION": "CMake's version of the compiler",
    "VORNAK_EXPECT_STATIC": "ON if configure linked the program statically",
    "VORNAK_CXX_STANDARD": "the standard the build compiles as: the one asked for, or 17",
    "VORNAK_WARNINGS_AS_ERRORS": "ON if configure was asked to treat warnings as errors",
    "VORNAK_BOARD": "the ssh destination of the board the programs run on; empty for none",
    "VORNAK_BOARD_CONFIG": "ssh's configuration file for the board; empty for ssh's own",
    "VORNAK_GENERIC": "ON to withhold the row's ABI facts, so that the probe takes them from "
    "the debug information, gdb and the control functions, as for a target without a row",
}
AFTER_BUILD = {
    "VORNAK_CONTROLS": "the control functions' program",
    "VORNAK_START": "the helper that makes on a board what its shell cannot; empty where "
    "none is built",
    "VORNAK_DEBUG_TWIN": "the program built again with debug information; empty where none "
    "is built",
    "VORNAK_OBJECT": "the program's object file; empty where no twin is built",
    "VORNAK_DEBUG_OBJECT": "the twin's object file, of the same source; empty where no twin "
    "is built",
}
WHILE_CONFIGURING = {
    "VORNAK_BOARD_UNBOOTED": "1 where the board is one the tests boot, so not up yet",
}
BY_HAND = {
    "VORNAK_CASE": "a case filter, as --case takes it",
    "VORNAK_BOARD_FOLDER": "where on the board the suite writes (default /tmp)",
}
MEANINGS = {**SETTINGS, **AFTER_BUILD, **WHILE_CONFIGURING, **BY_HAND}


def get(name, default=""):
    """A setting's value, by a name the contract has: every read of a VORNAK_
    variable is one of these, so that a misspelt name fails at once. The
    environment's value, where it has one, else the site file's."""
    if name not in MEANINGS:
        raise KeyError(f"{name} is not among the suite's settings")
    return os.environ.get(name, SITE_FACTS.get(name, default))


def site_of(program):
    """The site file configure writes beside `program`."""
    return os.path.join(os.path.dirname(os.path.abspath(program)), SITE)


def read_site(program):
    """Reads the facts configure wrote beside `program`; returns whether it
    found them, and ends the run, saying why, where they cannot be read."""
    path = site_of(program)
    try:
        with open(path, encoding="utf-8") as site:
            facts = json.load(site)
    except FileNotFoundError:
        return False
    except (OSError, ValueError) as error:
        sys.exit(f"{path} cannot be read ({error}): configure the build folder again")
    SITE_FACTS.clear()
    SITE_FACTS.update(facts)
    return True


def check_handed(group):
    """Where a site file was read, it must have every setting and nothing
    the contract lacks; and a VORNAK_ variable in the environment the
    contract does not have, misspelt, would change nothing, silently. Ends
    the run with the names if not."""
    problems = [
        f"{name} is not a setting of the suite's"
        for name in sorted(os.environ)
        if name.startswith("VORNAK_") and name not in MEANINGS
    ]
    if SITE_FACTS:
        problems += [
            f"configure wrote no {name} ({meaning})"
            for name, meaning in {**SETTINGS, **AFTER_BUILD}.items()
            if name not in SITE_FACTS
        ]
        problems += [
            f"configure wrote {name}, which is not a setting of the suite's"
            for name in sorted(SITE_FACTS)
            if name not in {**SETTINGS, **AFTER_BUILD}
        ]
    if problems:
        sys.exit(f"{group}: " + "; ".join(problems))


def setting(group, name):
    """A value configure hands a group; run without a build's site file, the
    group says it needs it and how to give it one."""
    value = get(name, None)
    if value is None:
        sys.exit(
            f"{group} needs {name}: {MEANINGS[name]}. Configure writes it into the build "
            f"folder: run the group with a built program, vornak_test.py {group} BUILD/vornak, "
            f"or through ctest --test-dir BUILD -R 'vornak.{group}$' --output-on-failure"
        )
    return value

"""What configure hands the suite, each variable once with its meaning: CMake
hands SETTINGS to the suite's configure step and to every group, AFTER_BUILD
to the groups alone (what is built after configure), and WHILE_CONFIGURING
to the configure step alone; BY_HAND are for a person to set. How both
sides check the names is the map's "Two contracts" (tests/README.md).
"""

import os
import sys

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
    variable is one of these, so that a misspelt name fails at once."""
    if name not in MEANINGS:
        raise KeyError(f"{name} is not among the suite's settings")
    return os.environ.get(name, default)


def check_handed(group):
    """Under CTest (which hands VORNAK_BUILD_DIR), every setting must have
    been handed; by hand, none need be; and a VORNAK_ variable the contract
    does not have, misspelt, would change nothing, silently. Ends the run
    with the names if not."""
    problems = [
        f"{name} is not a setting of the suite's"
        for name in sorted(os.environ)
        if name.startswith("VORNAK_") and name not in MEANINGS
    ]
    if "VORNAK_BUILD_DIR" in os.environ:
        problems += [
            f"configure handed no {name} ({meaning})"
            for name, meaning in {**SETTINGS, **AFTER_BUILD}.items()
            if name not in os.environ
        ]
    if problems:
        sys.exit(f"{group}: " + "; ".join(problems))


def setting(group, name):
    """A value configure hands a group; run by hand, the group says it needs
    it and how to have CTest run it."""
    value = get(name, None)
    if value is None:
        sys.exit(
            f"{group} needs {name}: {MEANINGS[name]}. CTest sets it; run the group with: "
            f"ctest --test-dir BUILD_FOLDER -R 'vornak.{group}$' --output-on-failure"
        )
    return value

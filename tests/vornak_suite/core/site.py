"""What configure knows of a build, as one typed object handed down.

Configure hands the facts of `Site` (FACTS) marked `when="configure"` to the
suite's configure step in the environment, and writes them with those
marked `when="built"` (what is built after configure) once into SITE,
beside the program, as CMake writes lit's site configuration: a group given
a program reads them there, run by CTest or by hand. Facts marked
`when="configuring"` go to the configure step alone; those marked
`when="by hand"` are for a person to set. The environment overrides any
fact for one run. How both sides check the names is the map's "Two
contracts" (tests/README.md).
"""

import collections
import json
import os
import shlex
from typing import Mapping, NamedTuple

from .commands import Mistake

# The file configure writes beside the program.
SITE = "vornak-site.json"
WHEN = ("configure", "built", "configuring", "by hand")


class Fact(NamedTuple):
    """A fact of the build: the field of Site that holds it, its variable,
    what it means, when it is known and whether it is words, a CMake truth
    value or a command line (tuple): configure hands a command as a JSON
    list of its words, so that no word is split again; a person may give
    one as shell words."""

    field: str
    name: str
    meaning: str
    when: str = "configure"
    kind: type = str


def fact(field, name, meaning, when="configure", kind=str):
    assert when in WHEN and kind in (str, bool, tuple)
    return Fact(field, name, meaning, when, kind)


# Site's facts, in its order.
FACTS = (
    fact("cmake", "VORNAK_CMAKE", "the cmake program"),
    fact("build_dir", "VORNAK_BUILD_DIR", "the build folder"),
    fact("system", "VORNAK_SYSTEM", "CMake's name for the target's system"),
    fact("processor", "VORNAK_PROCESSOR", "CMake's name for the target's processor"),
    fact("target", "VORNAK_TARGET", "the target's row, where its toolchain file names one"),
    fact(
        "triple",
        "VORNAK_TRIPLE",
        "the triple the compiler builds for: the toolchain file's CMAKE_CXX_COMPILER_TARGET, "
        "else a cross compiler's own (-dumpmachine); empty for a native build",
    ),
    fact(
        "emulator",
        "VORNAK_EMULATOR",
        "the command that runs the target's programs here; empty natively",
        kind=tuple,
    ),
    fact("compiler_id", "VORNAK_COMPILER_ID", "CMake's name for the compiler"),
    fact("compiler_version", "VORNAK_COMPILER_VERSION", "CMake's version of the compiler"),
    fact(
        "expect_static",
        "VORNAK_EXPECT_STATIC",
        "ON if configure linked the program statically",
        kind=bool,
    ),
    fact(
        "cxx_standard",
        "VORNAK_CXX_STANDARD",
        "the standard the build compiles as: the one asked for, or 17",
    ),
    fact(
        "warnings_as_errors",
        "VORNAK_WARNINGS_AS_ERRORS",
        "ON if configure was asked to treat warnings as errors",
        kind=bool,
    ),
    fact(
        "board",
        "VORNAK_BOARD",
        "the ssh destination of the board the programs run on; empty for none",
    ),
    fact(
        "board_config",
        "VORNAK_BOARD_CONFIG",
        "ssh's configuration file for the board; empty for ssh's own",
    ),
    fact(
        "generic",
        "VORNAK_GENERIC",
        "ON to withhold the row's ABI facts, so that the probe takes them from the debug "
        "information, gdb and the control functions, as for a target without a row",
        kind=bool,
    ),
    fact(
        "installed",
        "VORNAK_INSTALLED",
        "ON where the program proved is an installed one, not the one this build makes",
        kind=bool,
    ),
    fact("controls", "VORNAK_CONTROLS", "the control functions' program", "built"),
    fact(
        "start",
        "VORNAK_START",
        "the helper that makes what a board's shell cannot, and sets a run's file-size limit "
        "here; empty where none is built",
        "built",
    ),
    fact(
        "debug_twin",
        "VORNAK_DEBUG_TWIN",
        "the program built again with debug information; empty where none is built",
        "built",
    ),
    fact(
        "object",
        "VORNAK_OBJECT",
        "the program's object file; empty where no twin is built",
        "built",
    ),
    fact(
        "debug_object",
        "VORNAK_DEBUG_OBJECT",
        "the twin's object file, of the same source; empty where no twin is built",
        "built",
    ),
    fact(
        "board_unbooted",
        "VORNAK_BOARD_UNBOOTED",
        "1 where the board is one the tests boot, so not up yet",
        "configuring",
        kind=bool,
    ),
    fact("case", "VORNAK_CASE", "a case filter, as --case takes it", "by hand"),
    fact(
        "docs_in_ci",
        "VORNAK_DOCS_IN_CI",
        "ON to run also the docs' commands marked for CI's own step (.ci/docs)",
        "by hand",
        kind=bool,
    ),
    fact(
        "board_folder",
        "VORNAK_BOARD_FOLDER",
        "where on the board the suite writes (default /tmp)",
        "by hand",
    ),
)
# What a Site holds beside its facts, with its default: the file the facts
# were read from, or None where there was none; each name of the file and
# of the environment that is no fact's; the facts the file should have had
# and did not.
BESIDE = (("path", None), ("strays", ()), ("unwritten", ()))


class Site(
    collections.namedtuple(
        "Site",
        [one.field for one in FACTS] + [name for name, _ in BESIDE],
        defaults=[None] * len(FACTS) + [default for _, default in BESIDE],
    )
):
    """Each fact is None where neither the site file nor the environment
    gives it: a group that needs it then says how to get one (`need`)."""

    __slots__ = ()

    @classmethod
    def read(cls, program, environ, path=None):
        """The facts configure wrote beside `program` (or in `path`), where
        it did, with `environ` overriding them; raises a Mistake where the
        file cannot be read."""
        if path is None:
            path = os.path.join(os.path.dirname(os.path.abspath(program)), SITE)
        elif not os.path.isfile(path):
            raise Mistake(f"no {path}: configure the build folder that proves {program} first")
        try:
            with open(path, encoding="utf-8") as site:
                written = json.load(site)
        except FileNotFoundError:
            return cls.given(environ)
        except (OSError, ValueError) as error:
            raise Mistake(f"{path} cannot be read ({error}): configure the build folder again")
        if not isinstance(written, dict):
            raise Mistake(f"{path} is not what configure writes: configure the build folder again")
        unwritten = tuple(
            f"configure wrote no {one.name} ({one.meaning})"
            for one in facts(written=True)
            if one.name not in written
        )
        strays = tuple(
            f"configure wrote {name}, which is not a setting of the suite's"
            for name in sorted(written)
            if name not in by_name()
        )
        return made({**written, **environ})._replace(
            path=path,
            strays=strays + strangers(environ),
            unwritten=unwritten,
        )

    @classmethod
    def given(cls, environ):
        """The facts `environ` gives: what configure hands its configure
        step, or a run with no site file."""
        return made(environ)._replace(strays=strangers(environ))

    def problems(self, group):
        """Where a site file was read, it must have every fact and nothing
        else; a VORNAK_ variable no fact has, misspelt, would change
        nothing, silently. One line naming each, or ""."""
        problems = [*self.strays, *self.unwritten]
        return f"{group}: " + "; ".join(problems) if problems else ""

    def need(self, name, group):
        """Fact `name`; run without a build's site file, the group says it
        needs it and how to give it one."""
        value = getattr(self, name)
        if value is None:
            one = next(one for one in facts() if one.field == name)
            raise Mistake(
                f"{group} needs {one.name}: {one.meaning}. Configure "
                f"writes it into the build folder: run the group with a built program, "
                f"vornak_test.py {group} BUILD/vornak, or through ctest --test-dir BUILD -R "
                f"'vornak.{group}$' --output-on-failure"
            )
        return value


def made(values):
    return Site(
        **{
            one.field: typed(one, values[one.name])
            for one in facts()
            if isinstance(values.get(one.name), str)
        }
    )


def strangers(environ):
    return tuple(
        f"{name} is not a setting of the suite's"
        for name in sorted(environ)
        if name.startswith("VORNAK_") and name not in by_name()
    )


# CMake's truth values, as configure writes them and a person gives them.
TRUE = ("1", "ON", "YES", "TRUE", "Y")
FALSE = ("", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND")


def typed(one, value):
    if one.kind is bool:
        if value.upper() in TRUE:
            return True
        if value.upper() in FALSE or value.upper().endswith("-NOTFOUND"):
            return False
        raise Mistake(
            f"{one.name}={value!r} is neither true nor false: give ON or OFF " f"({one.meaning})"
        )
    if one.kind is tuple:
        try:
            words = json.loads(value) if value.startswith("[") else shlex.split(value)
        except ValueError as error:
            raise Mistake(f"{one.name}={value!r} is no command line ({error})")
        if not all(isinstance(word, str) for word in words):
            raise Mistake(f"{one.name}={value!r} is no list of words")
        return tuple(words)
    return value


def facts(written=False, when=None):
    """The facts of Site, in its order: those the site file holds, or those
    known `when`."""
    chosen = list(FACTS)
    if written:
        chosen = [one for one in chosen if one.when in ("configure", "built")]
    if when:
        chosen = [one for one in chosen if one.when == when]
    return chosen


def by_name() -> Mapping[str, Fact]:
    return {one.name: one for one in facts()}


def names(when):
    """The variables of the facts known `when`, for configure's side of the
    contract."""
    return [one.name for one in facts(when=when)]

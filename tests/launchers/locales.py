"""A locale made for one run from Debian's locale sources, so that a case can
name a locale that is really there whatever the machine has installed.

localedef writes its files in one byte order, which must be the C library's
that reads them: a program for another processor, run under qemu-user, reads
them with its own glibc. So the order is the program's, from its ELF header.
A locale that could not be made, or that writes its digits as C does, would
turn the case into one more run in the C locale: that fails, and says why.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from waiting import seconds

SOURCES = "/usr/share/i18n"
# Left in a locale's folder once it is made and checked.
CHECKED = "checked"
PACKAGE = "locales"
# localedef's option for each byte order, as the ELF header's EI_DATA byte says it.
ORDERS = {1: ("little", "--little-endian"), 2: ("big", "--big-endian")}


class Unmade(Exception):
    """The locale a case names cannot be made, or would not be the one it
    names."""


def byte_order(program):
    """The byte order of `program`'s C library: its ELF header's."""
    with open(program, "rb") as file:
        ident = file.read(6)
    if ident[:4] != b"\x7fELF" or ident[5] not in ORDERS:
        raise Unmade(f"{program} is no ELF program, so no locale files fit it")
    return ORDERS[ident[5]]


def split(name):
    """fa_IR.UTF-8 as its source and its character map."""
    source, _, charmap = name.partition(".")
    return source, charmap or "UTF-8"


def sources(name):
    """The files of Debian's locale sources that `name` is made from."""
    source, charmap = split(name)
    return (
        os.path.join(SOURCES, "locales", source),
        os.path.join(SOURCES, "charmaps", f"{charmap}.gz"),
    )


def localedef(name, folder, option):
    source, charmap = split(name)
    missing = [path for path in sources(name) if not os.path.exists(path)]
    if missing or not shutil.which("localedef"):
        raise Unmade(
            f"cannot make the locale {name}: not found: {', '.join(missing) or 'localedef'} "
            f"(apt-get install {PACKAGE})"
        )
    made = os.path.join(folder, name)
    # --no-archive: LOCPATH finds a folder per locale, never an archive.
    done = subprocess.run(
        ["localedef", option, "--no-archive", "-i", source, "-f", charmap, made],
        capture_output=True,
        text=True,
        timeout=seconds("a locale made"),
        check=False,
    )
    if done.returncode != 0 or not os.path.isfile(os.path.join(made, "LC_CTYPE")):
        raise Unmade(
            f"localedef could not make {name} (status {done.returncode}): "
            f"{(done.stderr or done.stdout).strip()}"
        )
    return made


def check_digits(name, folder):
    """That this machine's C library, reading the locale from `folder`,
    writes its digits other than as ASCII."""
    done = subprocess.run(
        ["locale", "-k", *(f"ctype-outdigit{digit}_mb" for digit in range(10))],
        env=dict(os.environ, LOCPATH=folder, LC_ALL=name),
        capture_output=True,
        text=True,
        timeout=seconds("a run"),
        check=False,
    )
    digits = [line.partition("=")[2].strip('"') for line in done.stdout.splitlines()]
    if done.stderr or len(digits) != 10 or any(digit.isascii() for digit in digits):
        raise Unmade(
            f"the locale {name} made in {folder} writes the digits {digits} (locale said "
            f"{done.stderr.strip()!r}), which are not all other than ASCII, so a run under "
            "it would prove nothing beyond the C locale"
        )


def check_order(made, checked, order):
    """That the locale in `made` is the one in `checked` written in `order`:
    each file of the same size, and its magic number, read in that order,
    the one the other's is in this machine's."""
    for category in sorted(os.listdir(checked)):
        here, there = os.path.join(checked, category), os.path.join(made, category)
        if os.path.isdir(here):
            continue
        with open(here, "rb") as mine, open(there, "rb") as theirs:
            magic, their_magic = mine.read(4), theirs.read(4)
        same_magic = int.from_bytes(their_magic, order) == int.from_bytes(magic, sys.byteorder)
        if not same_magic or os.path.getsize(there) != os.path.getsize(here):
            raise Unmade(f"localedef made {there} in another byte order than {order}-endian")


def environment(name, program, folder):
    """Makes the locale `name` under `folder` for `program`'s C library and
    checks it, once: localedef takes seconds, so a locale made and checked
    there before, by this run or another, is taken as it is. It is made in
    a folder of its own and renamed into place whole, so that runs side by
    side never read one half made. Returns the variables that choose it for
    the whole run."""
    order, option = byte_order(program)
    ready = os.path.join(folder, f"{name}.{order}")
    if not os.path.exists(os.path.join(ready, CHECKED)):
        os.makedirs(folder, exist_ok=True)
        work = tempfile.mkdtemp(dir=folder)
        try:
            checked = os.path.join(work, sys.byteorder)
            os.makedirs(checked)
            made = localedef(name, checked, f"--{sys.byteorder}-endian")
            check_digits(name, checked)
            if order != sys.byteorder:
                other = os.path.join(work, order)
                os.makedirs(other)
                check_order(localedef(name, other, option), made, order)
                checked = other
            with open(os.path.join(checked, CHECKED), "w", encoding="utf-8"):
                pass
            try:
                os.rename(checked, ready)
            except OSError:
                pass  # another run put its own in place first
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return {"LOCPATH": ready, "LC_ALL": name}

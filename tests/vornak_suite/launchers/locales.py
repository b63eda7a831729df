"""A locale made for one run, from a source of the suite's own, so that a
case can name a locale that is really there whatever the machine has
installed: its LC_CTYPE has the digits of Persian (fa_IR's), which printf's
I flag writes in place of ASCII's, over a character map of ASCII and those
digits alone; its other categories are the C locale's. localedef makes it
in milliseconds, where Debian's fa_IR over the whole of UTF-8 takes a
second here and half a minute inside an emulated machine.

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

from vornak_suite.core import waits
from vornak_suite.core.folders import own
from .facts import WAYS

# Left in a locale's folder once it is made and checked.
CHECKED = "checked"
PACKAGE = WAYS["native"].tool_packages["localedef"]
# localedef's option for each byte order, as the ELF header's EI_DATA byte says it.
ORDERS = {1: ("little", "--little-endian"), 2: ("big", "--big-endian")}
# EXTENDED ARABIC-INDIC DIGIT ZERO to NINE.
DIGITS = [chr(0x06F0 + digit) for digit in range(10)]
# Left undefined, a category is the C locale's, and localedef says so of each.
UNDEFINED = "No definition for {} category found"
CATEGORIES = (
    "LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME LC_ADDRESS "
    "LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION"
).split()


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


def symbol(character):
    return f"<U{ord(character):04X}>"


def write_source(folder):
    """The locale's source and character map, written in `folder`."""
    charmap = ["<code_set_name> UTF-8", "<escape_char> /", "<mb_cur_min> 1", "<mb_cur_max> 6"]
    charmap.append("CHARMAP")
    for character in [*map(chr, range(128)), *DIGITS]:
        encoded = "".join(f"/x{byte:02x}" for byte in character.encode())
        charmap.append(f"{symbol(character)} {encoded}")
    charmap.append("END CHARMAP")
    with open(os.path.join(folder, "charmap"), "w", encoding="ascii") as out:
        out.write("\n".join(charmap) + "\n")
    source = ["LC_CTYPE", "outdigit " + ";".join(map(symbol, DIGITS)), "END LC_CTYPE"]
    with open(os.path.join(folder, "source"), "w", encoding="ascii") as out:
        out.write("\n".join(source) + "\n")


def localedef(name, folder, option):
    if not shutil.which("localedef"):
        raise Unmade(
            f"cannot make the locale {name}: not found: localedef (apt-get install {PACKAGE})"
        )
    made = os.path.join(folder, name)
    # Beside the folder that LOCPATH will name, not in it.
    write_source(os.path.dirname(folder))
    # --no-archive: LOCPATH finds a folder per locale, never an archive.
    done = subprocess.run(
        ["localedef", option, "--no-archive", "-i", "source", "-f", "charmap", made],
        cwd=os.path.dirname(folder),
        capture_output=True,
        text=True,
        timeout=waits.LOCALE_MADE.seconds,
        check=False,
    )
    said = [line for line in (done.stderr + done.stdout).splitlines() if line.strip()]
    # Status 1: warnings, with the files written; none but the expected.
    expected = {f"[warning] {UNDEFINED.format(category)}" for category in CATEGORIES}
    warned_only = done.returncode == 1 and set(said) <= expected
    if (done.returncode != 0 and not warned_only) or not os.path.isfile(
        os.path.join(made, "LC_CTYPE")
    ):
        raise Unmade(
            f"localedef could not make {name} (status {done.returncode}): {' '.join(said[:4])}"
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
        timeout=waits.RUN.seconds,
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
    checks it, once: a locale made and checked there before, by this run or
    another, is taken as it is. It is made in
    a folder of its own and renamed into place whole, so that runs side by
    side never read one half made. Returns the variables that choose it for
    the whole run."""
    order, option = byte_order(program)
    ready = os.path.join(own(folder), f"{name}.{order}")
    if not os.path.exists(os.path.join(ready, CHECKED)):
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

#!/usr/bin/env python3
"""A board for the suite: Debian's kernel for a processor and a small
initial file system of busybox, dropbear, gdbserver and strace, made from
Debian's own packages by tests/vornak_suite/images/making.py and booted under
qemu-system by boot.py, reached through ssh.

usage: board.py up MACHINE FOLDER     make the board (once) and boot it; it is
                                      powered off once the command that ran
                                      this one ends (CTest, or your shell)
       board.py down FOLDER           power it off; say what crossed its network
       board.py make MACHINE FOLDER   make the board (once), booting nothing:
                                      CI makes each beside its installs
       board.py --list                the boards, one a line

MACHINE is a board of tests/vornak_suite/images/images.py. The emulator runs in a network
namespace of its own with loopback alone, its user networking restricted and
only ssh forwarded; FOLDER/ssh_config names the board "vornak-board" for ssh,
with its key and a ProxyCommand that reaches it across the namespace.
"""

import json
import os
import subprocess
import sys
import time


from vornak_suite.core import commands, watchdog
from . import boot
from .images import of_kind
from .making import make
from .shell import say
from vornak_suite.core.site import Site
from vornak_suite import TESTS
from vornak_suite.core.commands import Mistake

BOARDS = of_kind("board")


def made(name, folder):
    start = time.monotonic()
    count = make(BOARDS[name], folder)
    if count:
        say(f"{name} board: made from {count} packages in {time.monotonic() - start:.0f} s")
    else:
        say(f"{name} board: made before, from the same packages")


def up(name, folder):
    folder = os.path.abspath(folder)
    made(name, folder)
    booted = boot.up(BOARDS[name], folder)
    say(f"{name} board: booted to an ssh login in {booted:.0f} s")
    # CTest runs no cleanup of its fixtures when it is interrupted.
    downing = [sys.executable, os.path.join(TESTS, "board.py"), "down", folder]
    watchdog.guard(folder, os.getppid(), downing, os.environ)
    if Site.given(os.environ).board:
        asked(name)


def asked(name):
    """Asks the board, through the suite's own launcher, what each group
    needs of it; fails, naming the group and what is missing, if anything."""
    listing = subprocess.run(
        [sys.executable, os.path.join(TESTS, "vornak_test.py"), "--configure"],
        capture_output=True,
        text=True,
        check=False,
    )
    if listing.returncode != 0:
        raise Mistake(f"the suite could not ask the board: {listing.stderr}")
    groups = json.loads(listing.stdout)["groups"]
    lacking = [(group["name"], group["missing"]) for group in groups if group["missing"]]
    for group, missing in lacking:
        say(f"{name} board: group {group} cannot run: {missing}")
    if lacking:
        raise Mistake(f"{name} board: {len(lacking)} groups cannot run there")
    say(f"{name} board: has what all {len(groups)} groups need (gdbserver, strace, a folder)")


def down(folder):
    watchdog.unguard(os.path.abspath(folder))
    boot.down(os.path.abspath(folder))


def main(arguments):
    if commands.helped(__doc__, arguments):
        print(f"boards: {', '.join(BOARDS)}")
    elif arguments == ["--list"]:
        print("\n".join(BOARDS))
    elif len(arguments) == 3 and arguments[0] == "up" and arguments[1] in BOARDS:
        up(arguments[1], arguments[2])
    elif len(arguments) == 3 and arguments[0] == "make" and arguments[1] in BOARDS:
        made(arguments[1], os.path.abspath(arguments[2]))
    elif len(arguments) == 2 and arguments[0] == "down":
        down(arguments[1])
    else:
        commands.refuse(
            __doc__,
            f"board.py cannot take {' '.join(arguments) or 'no words'}; boards: "
            + ", ".join(BOARDS),
        )

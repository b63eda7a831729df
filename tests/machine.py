#!/usr/bin/env python3
"""Runs the README's two commands natively inside an emulated machine of
another processor, made from Debian's own packages.

usage: machine.py ARCHITECTURE [--folder FOLDER] [--make | --again]
       machine.py --packages     the Debian packages this host needs for it
       machine.py --list         the machines, one a line

ARCHITECTURE is a machine of tests/images.py, which makes it in FOLDER
(build-machine/ARCHITECTURE by default): a root with what the README names,
git and an ssh server on a disk, and Debian's kernel for it, booted in a
network namespace of its own with loopback alone, its user networking
restricted, ssh alone forwarded and no DNS. Through ssh, the project is
cloned inside and the README's two commands run there word for word: build
and test from the fresh clone, then build and run in the same tree. It
prints how long each step took and what crossed the machine's network, and
fails if either command fails or anything went beyond the emulator's own
network.

--make makes the machine in FOLDER and stops; --again boots the one made
before in FOLDER, without making it anew, and fails if none was made there
as this would make it now.
"""

import os
import subprocess
import sys
import time

import images


def inside(image, folder, label):
    """Clones the project inside the booted machine and runs the two
    commands there. Returns how long each took."""
    ssh = images.ssh_command(image, folder)
    bundle = os.path.join(folder, "vornak.bundle")
    images.run(["git", "-C", images.ROOT, "bundle", "create", "-q", bundle, "HEAD"])
    with open(bundle, "rb") as sent:
        images.run([*ssh, "cat > vornak.bundle"], stdin=sent)
    images.run([*ssh, "rm -rf vornak && git clone -q vornak.bundle vornak"])
    times = {}
    for step, command in images.readme_steps():
        images.say(f"--- inside, natively: {command}")
        start = time.monotonic()
        done = subprocess.run(
            [*ssh, f"{images.handed()}cd vornak && {command}"],
            stdin=subprocess.DEVNULL,
            check=False,
        )
        times[step] = time.monotonic() - start
        if done.returncode != 0:
            sys.exit(f"{label}: the README's {step} failed inside (status {done.returncode})")
    return times


def main():
    image, label, folder, arguments = images.command_line("machine", __doc__)
    if arguments.again:
        if not images.made_before(image, folder):
            sys.exit(f"{label}: none was made in {folder} as this would make it now")
        made = "made before"
    else:
        start = time.monotonic()
        count = images.make(image, folder)
        seconds = time.monotonic() - start
        images.say(f"{label}: made from {count} packages in {seconds:.0f} s")
        if arguments.make:
            return
        made = f"made in {seconds:.0f} s"
    booted = images.up(image, folder)
    images.say(f"{label}: booted to an ssh login in {booted:.0f} s")
    try:
        times = inside(image, folder, label)
    finally:
        images.down(folder)
    images.say(
        f"{label}: {made}, booted to ssh in {booted:.0f} s; "
        f"inside, the README's build and test took {times['test']:.0f} s from a fresh "
        f"clone, and its build and run {times['run']:.0f} s after it"
    )


if __name__ == "__main__":
    main()

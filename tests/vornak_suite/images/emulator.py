#!/usr/bin/env python3
"""Runs an image made in a folder under qemu-system, in the network
namespace with loopback alone that boot.py starts it in: the emulator's one
network card on user networking that reaches nothing, only ssh forwarded to
it and every frame captured, and socat handing each connection from a
socket file in FOLDER on to that port, since a file crosses namespaces and
a port does not. An image whose emulator is a root release's runs it from
that root.

usage: python3 -m vornak_suite.images.emulator serve KIND NAME FOLDER
       runs an image made in FOLDER (in its own network namespace)
"""

import json
import os
import subprocess
import sys


from vornak_suite.core import commands, processes
from vornak_suite import ROOT
from vornak_suite.core.commands import Mistake, NotRun
from .images import of_kind
from .kinds import KINDS
from .shell import qemu_word, run, say, socat_word


SSH_PORT = 2222


def root_of(image):
    """The root whose release's emulator runs the image, where it is made."""
    return os.path.join(ROOT, "build-root", image["emulator_root"], "root")


def emulator_from_root(image):
    """How this host runs an emulator of a root's release: with the root's
    own loader and libraries, and its firmware and option ROMs."""
    root = root_of(image)
    loader = os.path.join(root, "usr/lib64/ld-linux-x86-64.so.2")
    not_run = os.path.join(os.path.dirname(root), "not-run.json")
    if not os.path.exists(loader) and os.path.exists(not_run):
        with open(not_run, encoding="utf-8") as why:
            said = json.load(why)
        say(
            f"{image['name']} {image['kind']}: not run: its emulator is the "
            f"{image['emulator_root']} root's, which on {said['date']} was not run, as "
            f"{said['what']}:\n{said['apt']}"
        )
        raise NotRun()
    if not os.path.exists(loader):
        raise Mistake(
            f"{image['name']} {image['kind']}: its emulator is the {image['emulator_root']} "
            f"root's, and no such root was made: python3 tests/root.py "
            f"{image['emulator_root']} --make"
        )
    libraries = ":".join(
        os.path.join(root, path) for path in ("usr/lib/x86_64-linux-gnu", "usr/lib")
    )
    program, *options = image["emulator"]
    return [
        loader,
        "--library-path",
        libraries,
        os.path.join(root, "usr/bin", program),
        "-L",
        os.path.join(root, "usr/share/qemu"),
        *options,
    ]


def emulator_command(image, folder):
    """qemu-system for an image made in `folder`: its kernel and initial file
    system, its console to a file, and its one network card on user
    networking that reaches nothing, with ssh alone forwarded to it from this
    namespace's loopback and every frame captured."""
    kind = KINDS[image["kind"]]
    emulator, firmware = image["emulator"], image["firmware"]
    if image["emulator_root"]:
        emulator = emulator_from_root(image)
        firmware = firmware and os.path.join(root_of(image), firmware.lstrip("/"))
    firmware = ["-bios", firmware] if firmware else []
    return [
        *emulator,
        *firmware,
        "-smp",
        kind.cores,
        "-m",
        kind.memory,
        "-display",
        "none",
        "-monitor",
        "none",
        "-serial",
        f"file:{qemu_word(os.path.join(folder, 'console.log'))}",
        "-kernel",
        os.path.join(folder, "kernel"),
        "-initrd",
        os.path.join(folder, "initial"),
        # No IPv6: the kernel would announce itself on the link unasked.
        # No address randomisation: on arm64 it forces the kernel's page
        # tables apart from the programs' (KPTI), and every switch between
        # them costs the emulator its whole cache of translated addresses.
        # Inside the aarch64 machine the README's build and test took 136 s
        # with it and 103 s without; nothing here guards against its users.
        "-append",
        f"console={image['console']} quiet ipv6.disable=1 nokaslr",
        "-netdev",
        f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{SSH_PORT}-:22",
        # No option ROM: nothing boots from the network.
        "-device",
        "virtio-net-pci,netdev=net,romfile=",
        "-object",
        f"filter-dump,id=dump,netdev=net,file={qemu_word(os.path.join(folder, 'network.pcap'))}",
        *kind.devices(folder),
    ]


# How the emulator or the relay last ended.
ENDED = processes.BOARD_ENDED


def emulator_name(command):
    """The emulator's name in its command line, which a root's bubblewrap
    may come before."""
    return next(
        (os.path.basename(word) for word in command if "qemu-system" in word),
        os.path.basename(command[0]),
    )


def serve(image, folder):
    """In the image's own network namespace: loopback, the emulator, and
    socat handing each connection to the socket file FOLDER/relay on to the
    image's ssh port, until the image powers off. A connection made before
    the emulator listens fails as it would at the port, and the next is
    relayed anew. How either ended is kept in FOLDER/ended.json for the suite
    to name: a relay that ends is started again, and the relay ends with the
    emulator."""
    run(["ip", "link", "set", "lo", "up"])
    relaying = [
        "socat",
        f"UNIX-LISTEN:{socat_word(os.path.join(folder, 'relay'))},fork,unlink-early",
        f"TCP:127.0.0.1:{SSH_PORT}",
    ]
    relay = subprocess.Popen(relaying, stdin=subprocess.DEVNULL)
    command = emulator_command(image, folder)
    emulator = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    ended = os.path.join(folder, ENDED)
    while True:
        pid, status = os.wait()
        if pid == relay.pid:
            # Said, and started again: the relay keeps nothing of its own.
            processes.record_end(ended, "socat", os.waitstatus_to_exitcode(status))
            relay = subprocess.Popen(relaying, stdin=subprocess.DEVNULL)
        elif pid == emulator.pid:
            status = os.waitstatus_to_exitcode(status)
            processes.record_end(ended, emulator_name(command), status)
            relay.kill()
            relay.wait()
            return status if status >= 0 else 128 - status


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if len(arguments) == 4 and arguments[0] == "serve" and arguments[2] in of_kind(arguments[1]):
        return serve(of_kind(arguments[1])[arguments[2]], arguments[3])
    return commands.refuse(__doc__, f"emulator.py cannot take {' '.join(arguments) or 'no words'}")


if __name__ == "__main__":
    commands.run(main, sys.argv[1:])

"""The suite's Debian images: each a row of IMAGES, by its kind and its
name, made from Debian's own packages for its processor, booted under
qemu-system and reached through ssh, or, for this host's own processor,
entered with bubblewrap. Here are the table, what this host needs for the
images of a kind, and which image a command names. tests/machine.py,
tests/board.py and tests/root.py are the commands over them.

An image is a machine (a full Debian root on a disk, booted, where the
README's commands run natively), a board (an initial file system alone, of
busybox, dropbear, gdbserver and strace, where the suite runs its programs)
or a root (a Debian root of this host's own processor in a folder, made by
mmdebstrap and entered with bubblewrap). docs/machines-and-roots.md and
docs/boards.md say what each is for and how it is kept off the network.
"""

import argparse
import os


from vornak_suite import ROOT
from .kinds import KINDS


# What each processor's images share: Debian's architecture and release
# (None: this host's own), the kernel package, the firmware the emulator
# starts first (None: its own), the emulator and its console, and the host's
# packages that bring them. Debian 12 releases no riscv64, so its images take
# Debian 13's packages, which this host's keyring verifies as well. OpenSBI's
# fw_dynamic takes the kernel's address and the device tree's from the
# emulator; fw_jump has both built in and moves the tree 32 MB above the
# kernel's start, a room Debian 13's riscv64 kernel already fills to 30 MB.
ARM64 = {
    "debian": "arm64",
    "release": None,
    "kernel": "linux-image-arm64",
    "firmware": None,
    "emulator": ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"),
    "console": "ttyAMA0",
    "host": ("qemu-system-arm",),
    "emulator_root": None,
    "packaged": False,
}
ARMHF = {
    "debian": "armhf",
    "release": None,
    "kernel": "linux-image-armmp-lpae",
    "firmware": None,
    "emulator": ("qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"),
    "console": "ttyAMA0",
    "host": ("qemu-system-arm",),
    "emulator_root": None,
    "packaged": False,
}
RISCV64 = {
    "debian": "riscv64",
    "release": "trixie",
    "kernel": "linux-image-riscv64",
    "firmware": "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin",
    "emulator": ("qemu-system-riscv64", "-M", "virt"),
    "console": "ttyS0",
    "host": ("qemu-system-misc", "opensbi"),
    "emulator_root": None,
    "packaged": False,
}
# Debian unstable's loong64, which no release has yet. Its kernel is an EFI
# application that Debian 12's qemu cannot boot: the emulator is unstable's,
# run from that release's root (emulator_root) with its own libraries, and
# its packages are installed there, not here. Its UEFI firmware hands the
# kernel the ACPI tables without which it probes for a PS/2 controller the
# board does not have, and dies.
LOONG64 = {
    "debian": "loong64",
    "release": "sid",
    "kernel": "linux-image-loong64",
    "firmware": "/usr/share/qemu-efi-loongarch64/QEMU_EFI.fd",
    "emulator": ("qemu-system-loongarch64", "-M", "virt", "-cpu", "la464"),
    "console": "ttyS0",
    "host": ("qemu-system-misc", "qemu-efi-loongarch64"),
    "emulator_root": "sid",
    "packaged": False,
}
# A root is for this host's own processor and is never booted: no kernel,
# firmware, modules, emulator or console.
NATIVE = {
    "debian": "amd64",
    "kernel": None,
    "firmware": None,
    "modules": (),
    "emulator": None,
    "console": None,
    "host": (),
    "emulator_root": None,
    "packaged": False,
}
# The kernel's modules an image loads, in this order, each after what it
# depends on: the virt machine's buses, its disk and the root's file system,
# its network card.
BUSES = ("virtio_pci", "virtio_mmio")
DISK = ("virtio_blk", "crc32c_generic", "ext4")
NETWORK = ("failover", "net_failover", "virtio_net")
# Every image, by its kind and its name; a name is the target's where the
# image runs what a target builds.
IMAGES = [
    # CI cross-builds the package for the aarch64 machine, and runs its
    # autopkgtest there (machine.py --package).
    {
        "kind": "machine",
        "name": "aarch64",
        **ARM64,
        "modules": (*BUSES, *DISK, *NETWORK),
        "packaged": True,
    },
    {"kind": "machine", "name": "riscv64", **RISCV64, "modules": (*BUSES, *DISK, *NETWORK)},
    {"kind": "machine", "name": "loongarch64", **LOONG64, "modules": (*BUSES, *DISK, *NETWORK)},
    {"kind": "board", "name": "aarch64", **ARM64, "modules": (*BUSES, *NETWORK)},
    {"kind": "board", "name": "armhf", **ARMHF, "modules": (*BUSES, *NETWORK)},
    {"kind": "board", "name": "riscv64", **RISCV64, "modules": (*BUSES, *NETWORK)},
    # Debian 13, and unstable, whose compilers are the ones users meet next.
    {"kind": "root", "name": "trixie", **NATIVE, "release": "trixie"},
    {"kind": "root", "name": "sid", **NATIVE, "release": "sid"},
]
COLUMNS = tuple(
    "kind name debian release kernel firmware modules emulator console host emulator_root "
    "packaged".split()
)


def command_line(kind, doc, words, *flags):
    """What machine.py or root.py is asked in `words`, as its `doc` says:
    --packages, --list and --packaged are answered here, and None returned; else the
    image named, its label and folder, and the options (`flags`, each a
    switch, or one that takes a value each time it is given where it ends in
    "=", and --make or --again)."""
    answers = {
        "--packages": " ".join(host_packages(kind)),
        "--list": "\n".join(of_kind(kind)),
        "--packaged": "\n".join(name for name, row in of_kind(kind).items() if row["packaged"]),
    }
    if len(words) == 1 and words[0] in answers:
        print(answers[words[0]])
        return None
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("name", choices=sorted(of_kind(kind)))
    parser.add_argument("--folder")
    for flag in flags:
        if flag.endswith("="):
            parser.add_argument(flag[:-1], action="append", default=[])
        else:
            parser.add_argument(flag, action="store_true")
    once = parser.add_mutually_exclusive_group()
    once.add_argument("--make", action="store_true")
    once.add_argument("--again", action="store_true")
    arguments = parser.parse_args(words)
    folder = arguments.folder or os.path.join(ROOT, f"build-{kind}", arguments.name)
    label = f"{arguments.name} {kind}"
    return of_kind(kind)[arguments.name], label, os.path.abspath(folder), arguments


def of_kind(kind):
    """The images of a kind, by name."""
    return {row["name"]: row for row in IMAGES if row["kind"] == kind}


def host_packages(kind):
    """What this host needs to make and run every image of a kind."""
    needed = list(KINDS[kind].host_packages)
    for row in of_kind(kind).values():
        if not row["emulator_root"]:
            needed += [package for package in row["host"] if package not in needed]
    return needed


def emulators_in(release):
    """The packages of the emulators that images run from the root of
    `release`, which that root installs."""
    return [package for row in IMAGES if row["emulator_root"] == release for package in row["host"]]


def check_rows():
    """Every image has every column and nothing else, of a known kind, and
    no two share a kind and a name."""
    problems = []
    seen = set()
    for row in IMAGES:
        label = f"image {row.get('kind')} {row.get('name')}"
        missing = [column for column in COLUMNS if column not in row]
        unknown = [column for column in row if column not in COLUMNS]
        if missing:
            problems.append(f"{label} has no {', '.join(missing)}")
        if unknown:
            problems.append(f"{label} has unknown columns {', '.join(unknown)}")
        if row.get("kind") not in KINDS:
            problems.append(f"{label}: no such kind")
        if (row.get("kind"), row.get("name")) in seen:
            problems.append(f"{label} twice")
        seen.add((row.get("kind"), row.get("name")))
    return problems

#!/usr/bin/env python3
"""The suite's Debian images: each a row of IMAGES, made from Debian's own
packages for its processor, booted under qemu-system and reached through
ssh, or, for this host's own processor, entered with bubblewrap.
tests/machine.py, tests/board.py and tests/root.py are the commands over it.

usage: python3 -m vornak_suite.images.images serve KIND NAME FOLDER
       runs an image made in FOLDER (in its own network namespace)

An image is a machine (a full Debian root on a disk, booted, where the
README's commands run natively), a board (an initial file system alone, of
busybox, dropbear, gdbserver and strace, where the suite runs its programs)
or a root (a Debian root of this host's own processor in a folder, made by
mmdebstrap and entered with bubblewrap). docs/machines-and-roots.md and
docs/boards.md say what each is for and how it is kept off the network.

Packages come through an apt state of the image's own (this host never gets
a foreign architecture) from the archive this host's apt sources name; a
root's are installed, and everything in it later runs, in mount and network
namespaces of its own with loopback alone (`enter`). An emulator runs in a
network namespace with loopback alone and only ssh forwarded; socat there
hands connections from a socket file in FOLDER to that port, since a file
crosses namespaces and a port does not, and ssh reaches it through socat as
"vornak-KIND" (FOLDER/ssh_config). Every frame of its network is
captured, and what crossed it is checked when it powers off.
"""

import argparse
import glob
import gzip
import hashlib
import json
import lzma
import os
import re
import shlex
import shutil
import subprocess
import sys
import time


from vornak_suite.core import commands
from vornak_suite.core import waits
from vornak_suite import ROOT, module_command
from vornak_suite.core.commands import Mistake, NotRun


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
    {"kind": "machine", "name": "aarch64", **ARM64, "modules": (*BUSES, *DISK, *NETWORK)},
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
    "kind name debian release kernel firmware modules emulator console host emulator_root".split()
)
# What this host needs for an image it makes and boots, beside its
# emulator: mmdebstrap to extract its packages, ssh and its keys, unshare
# and ip for the network namespace, socat to cross it, zstd for a kernel
# whose modules are packed with it, cpio for the initial file system and
# tcpdump to read what crossed its network.
BOOTED = (
    "openssh-client",
    "util-linux",
    "iproute2",
    "socat",
    "zstd",
    "cpio",
    "tcpdump",
    "mmdebstrap",
)
SSH_PORT = 2222
CORES = "2"


def say(text):
    print(text, flush=True)


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as text:
        return text.read()


def readme_packages():
    """The compiler and build tools the README asks for, and the packages its
    apt-get line names."""
    line = re.search(r"^apt-get install (.+)$", readme(), re.MULTILINE)[1]
    return ["g++", "cmake", "make", *line.split()]


def readme_steps():
    """The README's two commands, word for word, as (step, command), in the
    order they are run inside: build and test from a fresh clone, then
    build and run in the same tree, as a user who had tested would. Both
    begin with the same configure and build, which the first proves from
    nothing; the second then configures again over that build and finds
    nothing to build (a second build from nothing took half a minute and
    more inside an emulated machine)."""
    commands = re.findall(r"^(cmake -S \. -B build && .+)$", readme(), re.MULTILINE)
    if len(commands) != 2:
        raise Mistake(f"the README's two commands not found: {commands}")
    run, test = commands
    return [("test", test), ("run", run)]


# --- the init script's pieces -------------------------------------------------

# An initial file system's first lines: busybox is all it has, and its
# applets need /proc to be installed.
BUSYBOX = """#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
"""
FILE_SYSTEMS = """mount -t sysfs sysfs /sys
# An initial file system that handed over the root brought /dev along.
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
"""
LOAD_MODULES = "for module in $(cat /modules/order); do insmod /modules/$module.ko; done\n"


def network_and_ssh(host):
    """The last lines of an image's first process: loopback, the network card
    the emulator gives it, the ssh server, and nothing more to do."""
    return f"""hostname {host}
busybox ip link set lo up
busybox ip link set eth0 up
busybox ip addr add 10.0.2.15/24 dev eth0
mkdir -p /etc/dropbear
dropbear -R -E -s -p 22
while :; do sleep 3600; done
"""


# --- the kinds ------------------------------------------------------------------


class Machine:
    """A full root on a disk where the README's commands run natively."""

    name = "machine"
    memory = "3072"
    # Its disk is written by every run, so each run makes it afresh.
    kept = False
    host_packages = (*BOOTED, "e2fsprogs", "git")
    # Beside what the README names: a userland to run it in, git for the
    # clone, an ssh server (dropbear's crypto library needs libgmp10, which
    # dropbear-bin does not name) and busybox for the initial file system.
    system = (
        "base-files base-passwd bash coreutils dash diffutils findutils grep gzip sed tar "
        "util-linux mount libc-bin hostname procps git dropbear-bin libgmp10 busybox-static"
    ).split()

    def packages(self):
        return [*self.system, *readme_packages()]

    def settle(self, root):
        """What the packages' maintainer scripts would have made, and the
        root's own start, which the initial file system hands over to."""
        shared = os.path.join(root, "usr/share/base-passwd")
        for name in ("passwd", "group"):
            shutil.copy(os.path.join(shared, f"{name}.master"), os.path.join(root, "etc", name))
        write(os.path.join(root, "etc/shells"), "/bin/sh\n/bin/bash\n/usr/bin/bash\n")
        if not os.path.lexists(os.path.join(root, "usr/bin/sh")):
            os.symlink("dash", os.path.join(root, "usr/bin/sh"))
        start = "#!/bin/sh\nmount -t proc proc /proc\n" + FILE_SYSTEMS + network_and_ssh(self.name)
        write(os.path.join(root, "sbin/machine-init"), start, 0o755)

    def assemble(self, folder, root, modules):
        """The disk of the root, and an initial file system of busybox and
        the modules, which mounts it."""
        first = os.path.join(folder, "first")
        merged_usr(first)
        shutil.copy(os.path.join(root, "usr/bin/busybox"), os.path.join(first, "usr/bin"))
        write(
            os.path.join(first, "init"),
            BUSYBOX
            + "mount -t devtmpfs devtmpfs /dev\n"
            + LOAD_MODULES
            + """mkdir -p /root
for try in 1 2 3 4 5 6 7 8 9 10; do
  mount -t ext4 /dev/vda /root && break
  sleep 1
done
umount /proc
mount --move /dev /root/dev 2>/dev/null || umount /dev
exec switch_root /root /sbin/machine-init
""",
            0o755,
        )
        initial(first, modules, os.path.join(folder, "initial"))
        shutil.rmtree(first)
        disk = os.path.join(folder, "disk")
        with open(disk, "wb") as image:
            image.truncate(6 << 30)
        run(["mke2fs", "-q", "-t", "ext4", "-d", root, "-F", disk])

    def devices(self, folder):
        return ["-drive", f"file={os.path.join(folder, 'disk')},format=raw,if=virtio"]


class Board:
    """An initial file system alone, with what the suite asks of a board."""

    name = "board"
    memory = "1024"
    # Every run of a board preset boots it, and nothing it does stays.
    kept = True
    host_packages = BOOTED
    # A userland, an ssh server (whose crypto library needs libgmp10, which
    # dropbear-bin does not name), and what the suite asks of a board. Apt
    # brings what they depend on.
    wanted = ("busybox-static", "dropbear-bin", "libgmp10", "gdbserver", "strace")
    # Nothing of these is needed on the board.
    left_out = re.compile(r"^usr/share/(doc|man|info|locale|lintian|bug|bash-completion)/")

    def packages(self):
        return list(self.wanted)

    def settle(self, root):
        """A login's users and shell, and the board's first process."""
        write(os.path.join(root, "etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n")
        write(os.path.join(root, "etc/group"), "root:x:0:\n")
        write(os.path.join(root, "etc/shells"), "/bin/sh\n")
        busybox = os.path.join(root, "usr/bin/busybox")
        if not os.path.exists(busybox):
            os.symlink("/bin/busybox", busybox)
        if not os.path.lexists(os.path.join(root, "usr/bin/sh")):
            os.symlink("busybox", os.path.join(root, "usr/bin/sh"))
        start = BUSYBOX + FILE_SYSTEMS + LOAD_MODULES + network_and_ssh(self.name)
        write(os.path.join(root, "init"), start, 0o755)

    def assemble(self, folder, root, modules):
        initial(root, modules, os.path.join(folder, "initial"), self.left_out)

    def devices(self, folder):
        del folder
        return []


class Root:
    """A Debian root in a folder, of this host's own processor, entered with
    bubblewrap in namespaces of its own."""

    name = "root"
    # Each run makes it afresh, from what the archive has that day.
    kept = False
    # mmdebstrap makes it, in a mount and network namespace that unshare
    # gives it; bubblewrap enters it; git bundles the project for it.
    host_packages = ("mmdebstrap", "util-linux", "bubblewrap", "git")
    # Debian's Essential packages and apt, what every Debian system has.
    variant = "apt"
    # Beside what the README names: git for the clone, and tidy, which the
    # checks of the sources read CI's page with.
    system = ("git", "tidy")

    def packages(self):
        return [*self.system, *readme_packages()]


KINDS = {kind.name: kind for kind in (Machine(), Board(), Root())}


def command_line(kind, doc, words, *flags):
    """What machine.py or root.py is asked in `words`, as its `doc` says:
    --packages and --list are answered here, and None returned; else the
    image named, its label and folder, and the options (`flags`, each a
    switch, or one that takes a value each time it is given where it ends in
    "=", and --make or --again)."""
    answers = {"--packages": " ".join(host_packages(kind)), "--list": "\n".join(of_kind(kind))}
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


# --- the archive --------------------------------------------------------------


def host_archive():
    """The address, release and keyring of the Debian archive this host's
    own apt sources name, so that none is written here."""
    release = None
    with open("/etc/os-release", encoding="utf-8") as about:
        for line in about:
            if line.startswith("VERSION_CODENAME="):
                release = line.split("=", 1)[1].strip().strip('"')
    entries = []
    for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
        with open(path, encoding="utf-8") as sources:
            for stanza in sources.read().split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.MULTILINE))
                if fields.get("Enabled", "yes") != "no" and "URIs" in fields:
                    for uri in fields["URIs"].split():
                        entries.append(
                            (uri, fields.get("Suites", "").split(), fields.get("Signed-By"))
                        )
    for path in ["/etc/apt/sources.list", *glob.glob("/etc/apt/sources.list.d/*.list")]:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as sources:
                for line in sources:
                    words = re.sub(r"\[[^]]*\]", "", line).split()
                    if len(words) >= 3 and words[0] == "deb":
                        entries.append((words[1], [words[2]], None))
    for uri, suites, keyring in entries:
        if release in suites:
            return uri, release, keyring or "/usr/share/keyrings/debian-archive-keyring.gpg"
    raise Mistake(f"no apt source of this host names Debian's {release} archive")


def fetch(image, folder, wanted):
    """Downloads `wanted`, with what they depend on, and the image's kernel
    alone, with an apt state of the folder's own. Returns the kernel's
    package and the others."""
    uri, host_release, keyring = host_archive()
    release = image["release"] or host_release
    state = os.path.join(folder, "apt")
    for sub in (
        "etc/apt/preferences.d",
        "var/lib/apt/lists/partial",
        "var/cache/apt/archives/partial",
        "var/lib/dpkg",
        "kernel",
    ):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    status = os.path.join(state, "var/lib/dpkg/status")
    open(status, "a", encoding="utf-8").close()
    with open(os.path.join(state, "etc/apt/sources.list"), "w", encoding="utf-8") as sources:
        sources.write(f"deb [arch={image['debian']} signed-by={keyring}] {uri} {release} main\n")
    options = [
        f"-oDir={state}",
        f"-oDir::State::status={status}",
        f"-oAPT::Architecture={image['debian']}",
        f"-oAPT::Architectures::={image['debian']}",
        "-oDir::Etc::trustedparts=/etc/apt/trusted.gpg.d",
        "-oDebug::NoLocking=1",
        "-oAPT::Install-Recommends=0",
        # Its folders are this host's root's; apt's own user could not write them.
        "-oAPT::Sandbox::User=root",
    ]
    quiet = {"stdout": subprocess.DEVNULL}
    label = f"{image['name']} {image['kind']}"
    log = os.path.join(folder, "fetch.log")
    # A Release file whose date has run out (as unstable's often has) is
    # taken again with that date not checked, as a root's is: its
    # signatures always are.
    for checked in ([], [f"-o{VALIDITY[0]}={VALIDITY[1]}"]):
        status = logged(["apt-get", *options, *checked, "update"], log)
        # apt can say so and still end with status 0, its lists not updated.
        with open(log, encoding="utf-8", errors="replace") as text:
            expired = re.search(r"^E: Release file for \S+ is expired", text.read(), re.MULTILINE)
        if status == 0 and not expired:
            break
        if not expired:
            archive_failed(folder, label, "its package lists could not be had", log)
    else:
        archive_failed(folder, label, "its package lists could not be had", log)
    options += checked
    got = logged(["apt-get", *options, "install", "-y", "--download-only", *wanted], log)
    if got:
        archive_failed(folder, label, "its packages could not be fetched", log)
    # The kernel's own dependencies (an initramfs generator, kmod, udev) are
    # what installs it on a full system; no image runs them.
    kernel = image["kernel"]
    shown = run(["apt-cache", *options, "depends", kernel], capture_output=True, text=True)
    versioned = re.search(r"^\s*Depends: (linux-image-\S+)$", shown.stdout, re.MULTILINE)
    if versioned:
        kernel = versioned[1]
    # Newer kernels' packages hold the kernel and its modules in two more.
    shown = run(["apt-cache", *options, "depends", kernel], capture_output=True, text=True)
    parts = re.findall(r"^\s*Depends: (linux-(?:binary|modules)-\S+)$", shown.stdout, re.M)
    aside = os.path.join(state, "kernel")
    run(["apt-get", *options, "download", kernel, *parts], cwd=aside, **quiet)
    # What mmdebstrap needs to extract the packages: the same archive.
    archive = f"deb [signed-by={keyring}] {uri} {release} main"
    return (
        sorted(glob.glob(os.path.join(aside, "*.deb"))),
        sorted(glob.glob(os.path.join(state, "var/cache/apt/archives/*.deb"))),
        archive,
    )


# --- the root, the kernel and the initial file system ---------------------------


def merged_usr(root):
    """/bin, /sbin and /lib as links into /usr, as Debian has them."""
    os.makedirs(os.path.join(root, "usr"))
    for folder in ("bin", "sbin", "lib"):
        os.makedirs(os.path.join(root, "usr", folder))
        os.symlink(f"usr/{folder}", os.path.join(root, folder))


def extract(image, debs, root, folder, archive):
    """Extracts the packages fetched, every one a file here, into the root
    with mmdebstrap's extract variant, /usr merged as Debian has it; no
    maintainer script runs, so what they would make is made by hand."""
    release = archive.split()[-2]
    log = os.path.join(folder, "extract.log")
    command = [
        "mmdebstrap",
        "--quiet",
        "--variant=extract",
        f"--architectures={image['debian']}",
        "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr",
        # The packages are the files fetch() has checked, lists, dates and
        # signatures: the lists mmdebstrap reads again only resolve them.
        "--aptopt=" + UNCHECKED_VALIDITY,
        # One a file: mmdebstrap takes a list of them as one path.
        *(f"--include={deb}" for deb in debs),
        release,
        root,
        archive,
    ]
    # Its mounts, if it makes any, in a namespace of their own.
    if logged(["unshare", "--mount", "--fork", *command], log):
        raise Mistake(
            f"{image['name']} {image['kind']}: mmdebstrap could not extract its packages:"
            f"\n{tail(log)}"
        )


def unpack(debs, root):
    """Unpacks the packages into `root` as files alone: the kernel's, which
    is read from them, and whose own dependencies (an initramfs generator,
    kmod, udev), which mmdebstrap's extract would bring, install it on a
    full system and no image runs."""
    merged_usr(root)
    for deb in debs:
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        run(["tar", "-x", "--keep-directory-symlink", "-C", root], stdin=tar.stdout)
        if tar.wait():
            raise Mistake(f"cannot unpack {deb}")


def settle(root, host, key):
    """What every image's root needs for its name and an ssh login."""
    write(os.path.join(root, "etc/hostname"), f"{host}\n")
    write(os.path.join(root, "etc/hosts"), f"127.0.0.1 localhost {host}\n")
    write(os.path.join(root, "root/.ssh/authorized_keys"), key, 0o600)
    os.chmod(os.path.join(root, "root/.ssh"), 0o700)
    os.chmod(os.path.join(root, "root"), 0o700)
    for folder in ("proc", "sys", "dev", "tmp", "run"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)


def module_bytes(path):
    """A module as the kernel takes it, uncompressed, since busybox's insmod
    may not read a compressed one."""
    if path.endswith(".xz"):
        with lzma.open(path) as packed:
            return packed.read()
    if path.endswith(".zst"):
        return run(["zstd", "-dc", path], capture_output=True).stdout
    with open(path, "rb") as module:
        return module.read()


def depends(content):
    """What a module needs loaded before it, from its own information, since
    no depmod has run."""
    listed = re.search(rb"depends=([^\0]*)\0", content)
    return (
        [name.replace("-", "_") for name in listed[1].decode().split(",") if name] if listed else []
    )


def kernel_and_modules(debs, folder, wanted):
    """Unpacks the kernel's packages aside; writes the kernel to FOLDER/kernel
    and returns the `wanted` modules it has (not those built in), each after
    what it depends on, as (name, content)."""
    aside = os.path.join(folder, "kernel-root")
    unpack(debs, aside)
    found = {}
    for path in glob.glob(os.path.join(aside, "usr/lib/modules/*/kernel/**/*.ko*"), recursive=True):
        name = re.sub(r"\.ko(\.xz|\.zst)?$", "", os.path.basename(path)).replace("-", "_")
        found[name] = path
    order, contents = [], {}

    def need(name):
        if name in contents or name not in found:
            return
        contents[name] = module_bytes(found[name])
        for first in depends(contents[name]):
            need(first)
        order.append(name)

    for name in wanted:
        need(name)
    kernel = sorted(
        glob.glob(os.path.join(aside, "boot/vmlinu*"))
        + glob.glob(os.path.join(aside, "usr/lib/modules/*/vmlinu*"))
    )[-1]
    with open(kernel, "rb") as packed:
        image = packed.read()
    if image[:2] == b"\x1f\x8b":
        # Not every emulator unpacks a compressed kernel itself.
        image = gzip.decompress(image)
    with open(os.path.join(folder, "kernel"), "wb") as out:
        out.write(image)
    shutil.rmtree(aside)
    return [(name, contents[name]) for name in order]


def initial(root, modules, path, left_out=None):
    """The initial file system at `path`, a newc archive as the kernel
    unpacks it at start: the root without what `left_out` matches, with the
    modules in /modules and the order to load them in."""
    for folder in ("proc", "sys", "dev", "modules"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, content in modules:
        with open(os.path.join(root, "modules", f"{name}.ko"), "wb") as out:
            out.write(content)
    write(os.path.join(root, "modules/order"), "".join(f"{name}\n" for name, _ in modules))
    names = []
    for folder, subfolders, files in os.walk(root):
        place = os.path.relpath(folder, root)
        kept = [
            name
            for name in subfolders + files
            if not (left_out and left_out.match(os.path.normpath(f"{place}/{name}") + "/"))
        ]
        names += [os.path.normpath(f"{place}/{name}") for name in kept]
        subfolders[:] = [name for name in subfolders if name in kept]
    with open(path, "wb") as out:
        run(
            ["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0", "--reproducible"],
            cwd=root,
            input="\n".join(names).encode(),
            stdout=out,
        )


def builder():
    """This file's own digest: an image made by another builder is made again."""
    with open(os.path.abspath(__file__), "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


def made_here(folder):
    """The image made in `folder`, by the record that making it left."""
    with open(os.path.join(folder, "made.json"), encoding="utf-8") as stamp:
        kind, name = json.load(stamp)["image"]
    return of_kind(kind)[name]


def record(image):
    """What making `image` leaves in its folder: which image, from which
    packages, by which builder."""
    return {
        "image": [image["kind"], image["name"]],
        "packages": [*KINDS[image["kind"]].packages(), image["kernel"]],
        "builder": builder(),
    }


def made_before(image, folder):
    """Whether FOLDER holds `image` as `make` would make it now."""
    try:
        with open(os.path.join(folder, "made.json"), encoding="utf-8") as before:
            return json.load(before) == record(image)
    except (OSError, ValueError):
        return False


def make(image, folder):
    """Makes the image in FOLDER: its kernel, its initial file system and, for
    a machine, its disk. A kind that keeps its image makes it once for the
    same packages and builder. Returns how many packages it took, or None
    when it was made before."""
    kind = KINDS[image["kind"]]
    if kind.kept and made_before(image, folder):
        return None
    wanted = kind.packages()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    kernel, debs, archive = fetch(image, folder, wanted)
    key = os.path.join(folder, "key")
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host_alias(image["kind"]), "-f", key])
    root = os.path.join(folder, "root")
    extract(image, debs, root, folder, archive)
    with open(key + ".pub", encoding="utf-8") as public:
        settle(root, kind.name, public.read())
    kind.settle(root)
    modules = kernel_and_modules(kernel, folder, image["modules"])
    kind.assemble(folder, root, modules)
    shutil.rmtree(root)
    shutil.rmtree(os.path.join(folder, "apt", "var", "cache"), ignore_errors=True)
    shutil.rmtree(os.path.join(folder, "apt", "kernel"), ignore_errors=True)
    with open(os.path.join(folder, "made.json"), "w", encoding="utf-8") as out:
        json.dump(record(image), out)
    return len(debs) + 1


# --- roots ----------------------------------------------------------------------

# Where a root's apt keeps its package lists and the packages it fetched.
LISTS = "var/lib/apt/lists"
ARCHIVES = "var/cache/apt/archives"
# For a release whose Release file has run out of validity: apt still checks
# every signature, and only the date no longer stops it.
VALIDITY = ("Acquire::Check-Valid-Until", "false")
UNCHECKED_VALIDITY = f'{VALIDITY[0]} "{VALIDITY[1]}"'
# What a command in a root or a machine is given of this one's environment:
# CMake's and CTest's parallel levels, where they were set, as a user's
# shell would have them.
HANDED = ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")


def handed():
    """What HANDED names and this environment sets, as shell words that
    export it, each followed by a newline."""
    return "".join(
        f"export {name}={shlex.quote(os.environ[name])}\n" for name in HANDED if name in os.environ
    )


def mounted_under(folder):
    """What this mount namespace has mounted at or below `folder`."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        points = [line.split()[4] for line in table]
    return [point for point in points if point == folder or point.startswith(folder + "/")]


def size_of(folder):
    """The bytes of every file below `folder`, each hard link once."""
    seen, total = set(), 0
    for place, _, files in os.walk(folder):
        for name in files:
            status = os.lstat(os.path.join(place, name))
            if (status.st_dev, status.st_ino) not in seen:
                seen.add((status.st_dev, status.st_ino))
                total += status.st_size
    return total


def mmdebstrap(image, folder, packages, *options):
    """mmdebstrap for the root of `image` in FOLDER/root, with `packages`,
    from the archive this host's apt sources name, its signatures checked
    with that archive's keyring alone (an empty folder in place of this
    host's other keys)."""
    uri, _, keyring = host_archive()
    return [
        "mmdebstrap",
        f"--architectures={image['debian']}",
        "--components=main",
        f"--keyring={keyring}",
        f"--keyring={untrusted(folder)}",
        *options,
        *([f"--include={','.join(packages)}"] if packages else []),
        image["release"],
        os.path.join(folder, "root"),
        uri,
    ]


def untrusted(folder):
    """An empty folder of keys, in place of the ones this host trusts."""
    path = os.path.join(folder, "no-keys")
    os.makedirs(path, exist_ok=True)
    return path


def logged(command, log):
    """Runs `command` with its output in the file `log`, in the C locale, so
    that apt's words can be read; returns its status."""
    with open(log, "wb") as out:
        return subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, LC_ALL="C"),
            check=False,
        ).returncode


def tail(log, lines=40):
    with open(log, encoding="utf-8", errors="replace") as text:
        return "".join(text.readlines()[-lines:])


def root_lists(image, folder, root):
    """The release's package lists, in the root's own apt state, which
    mmdebstrap sets up with nothing installed yet (its mounts, if it makes
    any, in a namespace of their own). Returns mmdebstrap's options that the
    root keeps, and the date its Release file was valid until, where that
    has passed, else None."""
    label = f"{image['name']} root"
    log = os.path.join(folder, "lists.log")
    for options in ([], [f"--aptopt={UNCHECKED_VALIDITY}"]):
        shutil.rmtree(root, ignore_errors=True)
        command = mmdebstrap(image, folder, (), "--variant=custom", "--skip=cleanup/apt", *options)
        if logged(["unshare", "--mount", "--fork", *command], log) == 0:
            return options, valid_until(root) if options else None
        with open(log, encoding="utf-8", errors="replace") as text:
            if not re.search(r"^E: Release file for \S+ is expired", text.read(), re.MULTILINE):
                break
    archive_failed(folder, label, "its package lists could not be had", log)


def valid_until(root):
    """When the root's Release file stopped being valid."""
    for path in glob.glob(os.path.join(root, LISTS, "*Release")):
        with open(path, encoding="utf-8", errors="replace") as release:
            found = re.search(r"^Valid-Until: (.+)$", release.read(), re.MULTILINE)
        if found:
            return found[1]
    return "a date that has passed"


def apt_config(image, folder, root):
    """An apt configuration of the root's own state alone, as mmdebstrap
    gives its apt from outside the root: this host's configuration is not
    read, and its keyring alone is trusted."""
    _, _, keyring = host_archive()
    path = os.path.join(folder, "apt.conf")
    write(
        path,
        f'Apt::Architecture "{image["debian"]}";\n'
        f'Apt::Architectures "{image["debian"]}";\n'
        f'Dir "{root}";\n'
        f'Dir::State::Status "{root}/var/lib/dpkg/status";\n'
        f'Dir::Etc::Trusted "{keyring}";\n'
        f'Dir::Etc::TrustedParts "{untrusted(folder)}";\n'
        # As mmdebstrap installs: what is named and what it depends on.
        'APT::Install-Recommends "false";\n'
        # The root's folders are this host's root's; apt's own user may not
        # reach them.
        'APT::Sandbox::User "root";\n',
    )
    return path


def package_names(config):
    """Every package the root's lists hold, by name."""
    shown = run(
        ["apt-cache", "pkgnames"],
        env=dict(os.environ, APT_CONFIG=config),
        capture_output=True,
        text=True,
    )
    return set(shown.stdout.split())


# A root whose release's archive cannot be had today exits with this status,
# having written why to FOLDER/not-run.json: the archive's breakage (broken
# dependencies, a package removed mid-transition), not vornak's.
NOT_RUN = 3


def archive_failed(folder, label, what, log):
    """Ends the run: the release's archive could not give the root what it
    needs today, in apt's own words, with the date."""
    words = tail(log)
    when = time.strftime("%Y-%m-%d", time.gmtime())
    with open(os.path.join(folder, "not-run.json"), "w", encoding="utf-8") as out:
        json.dump({"date": when, "what": what, "apt": words}, out)
    say(f"{label}: not run: on {when} {what}:\n{words}")
    raise NotRun()


def make_root(image, folder, more=None):
    """Makes the root of `image` in FOLDER/root: the release's lists and
    packages fetched here, then installed by mmdebstrap in a mount and
    network namespace with no network. `more`, given every package name the
    lists hold, names packages to install beside the kind's. Returns what it
    took: the packages, their sizes and the times of each step."""
    kind = KINDS[image["kind"]]
    label = f"{image['name']} root"
    host = run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    if host != image["debian"]:
        raise Mistake(
            f"{label}: a root of {image['debian']} runs only on such a host, not on {host}"
        )
    folder = os.path.abspath(folder)
    left = mounted_under(folder)
    if left:
        raise Mistake(f"{label}: still mounted in {folder}: {', '.join(left)}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    root = os.path.join(folder, "root")
    took = {}

    start = time.monotonic()
    options, took["expired"] = root_lists(image, folder, root)
    # Installing, mmdebstrap makes the device nodes again, and would stop
    # at the first it found made.
    shutil.rmtree(os.path.join(root, "dev"))
    config = apt_config(image, folder, root)
    names = package_names(config)
    wanted = [*kind.packages(), *(more(names) if more else [])]
    log = os.path.join(folder, "fetch.log")
    # Every package that mmdebstrap's variant and `wanted` need, with what
    # they depend on; nothing is fetched once inside the namespace.
    fetching = ["apt-get", "install", "--download-only", "--yes", "?essential", "apt", *wanted]
    with open(log, "wb") as out:
        fetched = subprocess.run(
            fetching,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, APT_CONFIG=config, LC_ALL="C"),
            check=False,
        )
    if fetched.returncode:
        archive_failed(folder, label, "its packages could not be fetched", log)
    debs = glob.glob(os.path.join(root, ARCHIVES, "*.deb"))
    took["packages"] = len(debs)
    took["fetched"] = sum(os.path.getsize(deb) for deb in debs)
    took["fetch"] = time.monotonic() - start

    start = time.monotonic()
    log = os.path.join(folder, "mmdebstrap.log")
    command = mmdebstrap(
        image,
        folder,
        wanted,
        f"--variant={kind.variant}",
        # Over the lists and packages fetched above, which it keeps until
        # it has installed them, then drops; the lists stay, to say what the
        # root was made from.
        "--skip=check/empty",
        "--skip=update",
        "--skip=essential/unlink",
        "--skip=cleanup/apt/lists",
        # A root is made for runs of the suite and made again at will: dpkg
        # need not sync every file it unpacks, here or in what the root
        # installs later.
        "--dpkgopt=force-unsafe-io",
        *options,
    )
    if logged(["unshare", "--mount", "--net", "--fork", *command], log):
        archive_failed(folder, label, "its packages could not be installed", log)
    took["install"] = time.monotonic() - start

    # A root's name, and no DNS: nothing inside reaches beyond loopback.
    write(os.path.join(root, "etc/hostname"), f"{image['name']}\n")
    write(os.path.join(root, "etc/hosts"), f"127.0.0.1 localhost {image['name']}\n")
    if os.path.lexists(os.path.join(root, "etc/resolv.conf")):
        os.unlink(os.path.join(root, "etc/resolv.conf"))
    took["unpacked"] = size_of(root)
    with open(os.path.join(folder, "made.json"), "w", encoding="utf-8") as out:
        json.dump({"image": [image["kind"], image["name"]], "packages": wanted, "took": took}, out)
    return took


def enter(folder, command):
    """The command line that runs the shell command `command` as root's login
    would, in the root made in FOLDER: bubblewrap gives it mount and network
    namespaces of its own (loopback alone, up), and over the device nodes
    mmdebstrap made, the file systems a system has: a /proc, a /dev with a
    terminal's own instance of devpts, shared memory and an empty /tmp. Its
    environment is a login's, and what HANDED names."""
    environment = {
        "HOME": "/root",
        "USER": "root",
        "LOGNAME": "root",
        "SHELL": "/bin/bash",
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        **{name: os.environ[name] for name in HANDED if name in os.environ},
    }
    return [
        "bwrap",
        "--bind",
        os.path.join(os.path.abspath(folder), "root"),
        "/",
        "--proc",
        "/proc",
        "--dev",
        "/dev",
        "--tmpfs",
        "/dev/shm",
        "--tmpfs",
        "/tmp",
        "--unshare-net",
        "--die-with-parent",
        # Where a login starts.
        "--chdir",
        "/root",
        "--clearenv",
        *(word for name, value in environment.items() for word in ("--setenv", name, value)),
        "/bin/bash",
        "-c",
        command,
    ]


# --- running it ---------------------------------------------------------------


def host_alias(kind):
    """The name ssh_config gives an image of a kind."""
    return f"vornak-{kind}"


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
        CORES,
        "-m",
        kind.memory,
        "-display",
        "none",
        "-monitor",
        "none",
        "-serial",
        f"file:{os.path.join(folder, 'console.log')}",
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
        f"filter-dump,id=dump,netdev=net,file={os.path.join(folder, 'network.pcap')}",
        *kind.devices(folder),
    ]


def serve(image, folder):
    """In the image's own network namespace: loopback, the emulator, and
    socat handing each connection to the socket file FOLDER/relay on to the
    image's ssh port, until the image powers off. A connection made before
    the emulator listens fails as it would at the port, and the next is
    relayed anew."""
    run(["ip", "link", "set", "lo", "up"])
    relay = subprocess.Popen(
        [
            "socat",
            f"UNIX-LISTEN:{os.path.join(folder, 'relay')},fork,unlink-early",
            f"TCP:127.0.0.1:{SSH_PORT}",
        ],
        stdin=subprocess.DEVNULL,
    )
    status = subprocess.call(emulator_command(image, folder), stdin=subprocess.DEVNULL)
    relay.kill()
    return status


def ssh_config(image, folder):
    path = os.path.join(folder, "ssh_config")
    write(
        path,
        f"Host {host_alias(image['kind'])}\n"
        "  User root\n"
        f"  IdentityFile {os.path.join(folder, 'key')}\n"
        "  IdentitiesOnly yes\n"
        "  StrictHostKeyChecking no\n"
        "  UserKnownHostsFile /dev/null\n"
        "  LogLevel ERROR\n"
        "  BatchMode yes\n"
        f"  ProxyCommand socat - UNIX-CONNECT:{os.path.join(folder, 'relay')}\n",
    )
    return path


def ssh_command(image, folder, *options):
    """ssh to the image booted in `folder`, a command to follow."""
    return ["ssh", "-F", os.path.join(folder, "ssh_config"), *options, host_alias(image["kind"])]


def left_running(folder, label):
    """Ends an image a run before left booted in `folder` (one stopped
    before its power-off): its relay would answer the new boot's first
    login, and the tests would run on it, with whatever it had left behind."""
    try:
        with open(os.path.join(folder, "serve.pid"), encoding="utf-8") as saved:
            pid = int(saved.read())
    except (OSError, ValueError):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as line:
            ours = folder.encode() in line.read().split(b"\0")
    except OSError:
        ours = False
    if ours and not ended(pid):
        say(f"{label}: one booted before in {folder} was still up; it is ended first")
        os.killpg(pid, 9)
        deadline = time.monotonic() + waits.POWER_OFF.seconds
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
    os.unlink(os.path.join(folder, "serve.pid"))


def up(image, folder, boots=2):
    """Boots the image made in `folder` in a network namespace of its own
    and waits for its ssh login. Returns how long that took. An emulated
    kernel has been seen, once in many boots, to hang before its first
    line, under load: a boot that brings no login in its wait is ended
    and made again, its console kept, up to `boots` times in all."""
    label = f"{image['name']} {image['kind']}"
    ssh_config(image, folder)
    left_running(folder, label)
    for stale in ("network.pcap", "console.log", "relay"):
        if os.path.exists(os.path.join(folder, stale)):
            os.unlink(os.path.join(folder, stale))
    start = time.monotonic()
    command = ssh_command(image, folder, "-o", "ConnectTimeout=20")
    for boot in range(1, boots + 1):
        serving, env = module_command(
            "vornak_suite.images.images", "serve", image["kind"], image["name"], folder
        )
        with open(os.path.join(folder, "serve.log"), "wb") as log:
            server = subprocess.Popen(
                ["unshare", "--net", *serving],
                env=dict(os.environ, **env),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
            )
        with open(os.path.join(folder, "serve.pid"), "w", encoding="utf-8") as out:
            out.write(f"{server.pid}\n")
        deadline = time.monotonic() + waits.BOOT.seconds
        while time.monotonic() < deadline:
            if server.poll() is not None:
                raise Mistake(
                    f"{label}: the emulator ended with status {server.returncode}; see {folder}"
                )
            if os.path.exists(os.path.join(folder, "relay")) and logged_in(command):
                return time.monotonic() - start
            time.sleep(1)
        # Nothing of an image that cannot be reached is left running.
        os.killpg(server.pid, 9)
        server.wait()
        os.unlink(os.path.join(folder, "serve.pid"))
        kept = os.path.join(folder, f"console-{boot}.log")
        os.replace(os.path.join(folder, "console.log"), kept)
        for stale in ("network.pcap", "relay"):
            if os.path.exists(os.path.join(folder, stale)):
                os.unlink(os.path.join(folder, stale))
        say(f"{label}: boot {boot} brought no ssh login in its wait; its console is in {kept}")
    raise Mistake(f"{label}: no ssh login in {boots} boots; see {folder}/console-*.log")


def logged_in(command):
    try:
        done = subprocess.run(
            [*command, "true"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=waits.SSH_LOGIN.seconds,
            check=False,
        )
    except subprocess.TimeoutExpired:
        return False
    return done.returncode == 0


def flows(path):
    """What crossed the image's network, as tcpdump reads its capture: each
    distinct protocol, pair of addresses and lower port, with its count."""
    listed = run(["tcpdump", "-nn", "-q", "-t", "-r", path], capture_output=True, text=True)
    seen = {}
    for line in listed.stdout.splitlines():
        found = re.match(r"(IP6?) (\S+) > (\S+): (?:HBH )?(\w+)", line)
        if not found:
            key = line.split(",")[0]
        elif found[1] == "IP6":
            address = [re.sub(r"\.\d+$", "", end) for end in found.group(2, 3)]
            key = f"IPv6 {found[4]} from {address[0]} to {address[1]}"
        else:
            ends = [re.fullmatch(r"(\d+\.\d+\.\d+\.\d+)\.?(\d*)", end) for end in found.group(2, 3)]
            low = min((int(end[2]) for end in ends if end[2]), default=None)
            port = "" if low is None else f" port {low}"
            address = sorted(end[1] for end in ends)
            key = f"{found[4].upper()} between {address[0]} and {address[1]}{port}"
        seen[key] = seen.get(key, 0) + 1
    return seen


def beyond_own_network(carried):
    """What of `carried` went anywhere but the emulator's own user network,
    10.0.2.0/24; IPv6 may only be the kernel's link-local chatter."""
    return [
        what
        for what in carried
        if any(not address.startswith("10.0.2.") for address in re.findall(r"[\d.]{7,}", what))
        or re.search(r"IPv6 .* to (?!fe80:|ff02:)", what)
    ]


def ended(pid):
    """Whether the process `pid`, a child of this one or not, has ended."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return True
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def down(folder):
    """Powers the image booted in `folder` off, waits for its emulator, and
    says what crossed its network; fails on anything addressed beyond the
    emulator's own."""
    try:
        image = made_here(folder)
        with open(os.path.join(folder, "serve.pid"), encoding="utf-8") as saved:
            pid = int(saved.read())
    except (OSError, ValueError, KeyError):
        raise Mistake(f"nothing was booted in {folder}")
    label = f"{image['name']} {image['kind']}"
    try:
        subprocess.run(
            [*ssh_command(image, folder), "busybox poweroff -f"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=waits.POWER_OFF.seconds,
            check=False,
        )
    except subprocess.TimeoutExpired:
        pass  # unreachable: it is ended below like one that will not power off
    deadline = time.monotonic() + waits.POWER_OFF.seconds
    while not ended(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if not ended(pid):
        # Its session: the relay and the emulator it started.
        os.killpg(pid, 9)
        ended(pid)
    os.unlink(os.path.join(folder, "serve.pid"))
    carried = flows(os.path.join(folder, "network.pcap"))
    say(
        f"{label}: its network carried "
        + "; ".join(f"{count} {what}" for what, count in sorted(carried.items()))
    )
    external = beyond_own_network(carried)
    if external:
        raise Mistake(f"{label}: traffic beyond the emulator's own network: {external}")


def main(arguments):
    if commands.helped(__doc__, arguments):
        return 0
    if len(arguments) == 4 and arguments[0] == "serve" and arguments[2] in of_kind(arguments[1]):
        return serve(of_kind(arguments[1])[arguments[2]], arguments[3])
    return commands.refuse(__doc__, f"images.py cannot take {' '.join(arguments) or 'no words'}")


if __name__ == "__main__":
    commands.run(main, sys.argv[1:])

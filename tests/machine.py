#!/usr/bin/env python3
"""Runs the README's two commands natively inside an emulated machine of
another processor, made from Debian's own packages.

usage: machine.py ARCHITECTURE [--folder FOLDER]
       machine.py --packages     the Debian packages this host needs for it

ARCHITECTURE is one of MACHINES below. The machine is made in FOLDER
(build-machine/ARCHITECTURE by default): Debian's packages for it are
fetched with an apt state of the folder's own, so this host never gets a
foreign architecture, from the archive this host's own apt sources name;
they are unpacked into a root with what the README names, git and an ssh
server, and written to a disk image; Debian's kernel for it boots from a
small initial file system that loads the modules the root needs. The
emulator runs in a network namespace of its own with loopback alone, its
user networking restricted, ssh alone forwarded to 127.0.0.1 and no DNS.
Through ssh, the project is cloned inside and the README's two commands run
there word for word. It prints how long each step took and what crossed the
machine's network, and fails if either command fails.
"""

import argparse
import glob
import gzip
import os
import re
import json
import lzma
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Debian's architecture and release for each machine, its kernel package and
# the emulator that runs it. Debian 12 releases no riscv64, so its machine
# takes Debian 13's packages, which this host's keyring verifies as well.
MACHINES = {
    "aarch64": {
        "debian": "arm64",
        "release": None,  # this host's own
        "kernel": "linux-image-arm64",
        "emulator": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"],
        "console": "ttyAMA0",
        "extra": [],
    },
    "riscv64": {
        "debian": "riscv64",
        "release": "trixie",
        "kernel": "linux-image-riscv64",
        "emulator": ["qemu-system-riscv64", "-M", "virt"],
        "console": "ttyS0",
        # The machine's firmware, from Debian's opensbi.
        "extra": ["-bios", "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin"],
    },
}
# Beside what the README names: a userland to run it in, git for the clone,
# an ssh server (dropbear's crypto library needs libgmp10, which
# dropbear-bin does not name) and busybox for the initial file system.
SYSTEM = (
    "base-files base-passwd bash coreutils dash diffutils findutils grep gzip sed tar "
    "util-linux mount libc-bin hostname procps git dropbear-bin libgmp10 busybox-static"
).split()
# What the root's file systems need before it can be mounted, and the
# network driver of the virt machine, loaded in this order with what each
# depends on before it.
MODULES = [
    "virtio_pci",
    "virtio_mmio",
    "virtio_blk",
    "crc32c_generic",
    "ext4",
    "failover",
    "net_failover",
    "virtio_net",
]
# What this host needs to make and run the machines.
HOST_PACKAGES = (
    "qemu-system-arm qemu-system-misc opensbi e2fsprogs openssh-client iproute2 util-linux "
    "zstd git"
).split()
SSH_PORT = 2222
CORES, MEMORY = "2", "3072"


def say(text):
    print(text, flush=True)


def run(command, **options):
    return subprocess.run(command, check=True, **options)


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
    sys.exit(f"no apt source of this host names Debian's {release} archive")


def fetch(machine, folder, wanted=None):
    """Downloads the machine's packages (or those `wanted`, with what they
    depend on) with an apt state of its own."""
    uri, host_release, keyring = host_archive()
    release = machine["release"] or host_release
    state = os.path.join(folder, "apt")
    for sub in (
        "etc/apt/preferences.d",
        "var/lib/apt/lists/partial",
        "var/cache/apt/archives/partial",
        "var/lib/dpkg",
    ):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    status = os.path.join(state, "var/lib/dpkg/status")
    open(status, "a", encoding="utf-8").close()
    with open(os.path.join(state, "etc/apt/sources.list"), "w", encoding="utf-8") as sources:
        sources.write(f"deb [arch={machine['debian']} signed-by={keyring}] {uri} {release} main\n")
    options = [
        f"-oDir={state}",
        f"-oDir::State::status={status}",
        f"-oAPT::Architecture={machine['debian']}",
        f"-oAPT::Architectures::={machine['debian']}",
        "-oDir::Etc::trustedparts=/etc/apt/trusted.gpg.d",
        "-oDebug::NoLocking=1",
        "-oAPT::Install-Recommends=0",
    ]
    quiet = {"stdout": subprocess.DEVNULL}
    run(["apt-get", *options, "update"], **quiet)
    wanted = wanted or [*SYSTEM, *readme_packages(), machine["kernel"]]
    run(["apt-get", *options, "install", "-y", "--download-only", *wanted], **quiet)
    return sorted(glob.glob(os.path.join(state, "var/cache/apt/archives/*.deb")))


# --- the README ---------------------------------------------------------------


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as text:
        return text.read()


def readme_packages():
    """The compiler and build tools the README asks for, and the packages its
    apt-get line names."""
    line = re.search(r"^apt-get install (.+)$", readme(), re.MULTILINE)[1]
    return ["g++", "cmake", "make", *line.split()]


def readme_commands():
    """The README's two commands, word for word: build and run, build and test."""
    commands = re.findall(r"^(cmake -S \. -B build && .+)$", readme(), re.MULTILINE)
    if len(commands) != 2:
        sys.exit(f"the README's two commands not found: {commands}")
    return commands


# --- the root, the initial file system and the disk ------------------------------


def unpack(debs, root):
    """Unpacks every package into the root, with /bin, /sbin and /lib as
    links into /usr as Debian has them; no maintainer script runs, so what
    they would make is made by hand below."""
    os.makedirs(os.path.join(root, "usr"))
    for folder in ("bin", "sbin", "lib"):
        os.makedirs(os.path.join(root, "usr", folder))
        os.symlink(f"usr/{folder}", os.path.join(root, folder))
    for deb in debs:
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        run(["tar", "-x", "--keep-directory-symlink", "-C", root], stdin=tar.stdout)
        if tar.wait():
            sys.exit(f"cannot unpack {deb}")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)


INIT = """#!/bin/sh
# The machine's first process: file systems, loopback, the network card the
# emulator gives it, and the ssh server.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
hostname machine
busybox ip link set lo up
busybox ip link set eth0 up
busybox ip addr add 10.0.2.15/24 dev eth0
mkdir -p /etc/dropbear
dropbear -R -E -s -p 22 2>/dev/null
while :; do sleep 3600; done
"""

FIRST = """#!/bin/busybox sh
# Loads what the root needs, mounts it and hands over to it.
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs devtmpfs /dev
for module in $(/bin/busybox cat /modules/order); do
  /bin/busybox insmod /modules/$module.ko 2>/dev/null
done
/bin/busybox mkdir -p /root
for try in 1 2 3 4 5 6 7 8 9 10; do
  /bin/busybox mount -t ext4 /dev/vda /root && break
  /bin/busybox sleep 1
done
/bin/busybox umount /proc
/bin/busybox mount --move /dev /root/dev 2>/dev/null || /bin/busybox umount /dev
exec /bin/busybox switch_root /root /sbin/machine-init
"""


def settle(root, key):
    """What the packages' maintainer scripts would have made, and the
    machine's own start."""
    shared = os.path.join(root, "usr/share/base-passwd")
    for name in ("passwd", "group"):
        shutil.copy(os.path.join(shared, f"{name}.master"), os.path.join(root, "etc", name))
    write(os.path.join(root, "etc/shells"), "/bin/sh\n/bin/bash\n/usr/bin/bash\n")
    write(os.path.join(root, "etc/hostname"), "machine\n")
    write(os.path.join(root, "etc/hosts"), "127.0.0.1 localhost machine\n")
    if not os.path.lexists(os.path.join(root, "usr/bin/sh")):
        os.symlink("dash", os.path.join(root, "usr/bin/sh"))
    write(os.path.join(root, "root/.ssh/authorized_keys"), key, 0o600)
    os.chmod(os.path.join(root, "root/.ssh"), 0o700)
    write(os.path.join(root, "sbin/machine-init"), INIT, 0o755)
    for folder in ("proc", "sys", "dev", "tmp", "run"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)


def modules_of(root):
    """The kernel's modules by name, as the kernel takes them (uncompressed),
    since busybox's insmod may not read a compressed one."""
    found = {}
    for path in glob.glob(os.path.join(root, "usr/lib/modules/*/kernel/**/*.ko*"), recursive=True):
        name = re.sub(r"\.ko(\.xz|\.zst)?$", "", os.path.basename(path)).replace("-", "_")
        found[name] = path
    return found


def module_bytes(path):
    if path.endswith(".xz"):
        with lzma.open(path) as packed:
            return packed.read()
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
    with open(path, "rb") as module:
        return module.read()


def depends(content):
    """What a module needs loaded before it, from its own information, since
    no depmod has run."""
    listed = re.search(rb"depends=([^\0]*)\0", content)
    return (
        [name.replace("-", "_") for name in listed[1].decode().split(",") if name] if listed else []
    )


def cpio(entries, out):
    """Writes `entries` (name, mode, content or None for a folder) as a newc
    archive, the form the kernel unpacks at start."""
    number = 0
    for name, mode, content in [*entries, ("TRAILER!!!", 0, b"")]:
        number += 1
        body = content or b""
        fields = [number, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        header = b"070701" + b"".join(b"%08X" % field for field in fields)
        out.write(header + name.encode() + b"\0")
        out.write(b"\0" * (-(110 + len(name) + 1) % 4))
        out.write(body + b"\0" * (-len(body) % 4))


def initial(root, path):
    modules = modules_of(root)
    order, contents = [], {}

    def need(name):
        if name in order or name not in modules:
            return
        contents[name] = module_bytes(modules[name])
        for first in depends(contents[name]):
            need(first)
        order.append(name)

    for name in MODULES:
        need(name)
    with open(os.path.join(root, "usr/bin/busybox"), "rb") as busybox:
        entries = [
            ("bin", 0o40755, None),
            ("dev", 0o40755, None),
            ("proc", 0o40755, None),
            ("modules", 0o40755, None),
            ("bin/busybox", 0o100755, busybox.read()),
            ("init", 0o100755, FIRST.encode()),
            ("modules/order", 0o100644, "\n".join(order).encode() + b"\n"),
        ]
    entries += [(f"modules/{name}.ko", 0o100644, contents[name]) for name in order]
    with open(path, "wb") as out:
        cpio(entries, out)


def disk(root, path):
    with open(path, "wb") as image:
        image.truncate(6 << 30)
    run(["mke2fs", "-q", "-t", "ext4", "-d", root, "-F", path])


def make(name, folder):
    machine = MACHINES[name]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    debs = fetch(machine, folder)
    key = os.path.join(folder, "key")
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
    root = os.path.join(folder, "root")
    unpack(debs, root)
    with open(key + ".pub", encoding="utf-8") as public:
        settle(root, public.read())
    kernel = sorted(glob.glob(os.path.join(root, "boot/vmlinu*")))[-1]
    with open(kernel, "rb") as packed:
        image = packed.read()
    if image[:2] == b"\x1f\x8b":
        # Not every emulator unpacks a compressed kernel itself.
        image = gzip.decompress(image)
    with open(os.path.join(folder, "kernel"), "wb") as out:
        out.write(image)
    initial(root, os.path.join(folder, "initial"))
    disk(root, os.path.join(folder, "disk"))
    shutil.rmtree(root)
    return len(debs), sum(os.path.getsize(deb) for deb in debs)


# --- running it ---------------------------------------------------------------


def emulator_command(emulator, folder, console, memory, append="", extra=()):
    """qemu-system for a machine or a board made in `folder`: its kernel and
    initial file system, its console to a file, and its one network card on
    user networking that reaches nothing, with ssh alone forwarded to it from
    this namespace's loopback and every frame captured."""
    return [
        *emulator,
        "-smp",
        CORES,
        "-m",
        memory,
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
        "-append",
        f"console={console} quiet ipv6.disable=1{append}",
        "-netdev",
        f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{SSH_PORT}-:22",
        # No option ROM: nothing boots from the network.
        "-device",
        "virtio-net-pci,netdev=net,romfile=",
        "-object",
        f"filter-dump,id=dump,netdev=net,file={os.path.join(folder, 'network.pcap')}",
        *extra,
    ]


def beyond_own_network(carried):
    """What of `carried` went anywhere but the emulator's own user network,
    10.0.2.0/24; IPv6 may only be the kernel's link-local chatter."""
    return [
        what
        for what in carried
        if any(not address.startswith("10.0.2.") for address in re.findall(r"[\d.]{7,}", what))
        or re.search(r"IPv6 .* to (?!fe80:|ff02:)", what)
    ]


def boot(name, folder):
    machine = MACHINES[name]
    disk = f"file={os.path.join(folder, 'disk')},format=raw,if=virtio"
    command = emulator_command(
        machine["emulator"],
        folder,
        machine["console"],
        MEMORY,
        extra=["-drive", disk, *machine["extra"]],
    )
    return subprocess.Popen(command, stdin=subprocess.DEVNULL)


def ssh_command(folder):
    return [
        "ssh",
        "-q",
        "-i",
        os.path.join(folder, "key"),
        "-p",
        str(SSH_PORT),
        "-o",
        "StrictHostKeyChecking=no",
        "-o",
        "UserKnownHostsFile=/dev/null",
        "-o",
        "BatchMode=yes",
        "-o",
        "ConnectTimeout=10",
        "root@127.0.0.1",
    ]


def wait_for_ssh(folder, emulator, seconds=600):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if emulator.poll() is not None:
            sys.exit(f"the emulator ended with status {emulator.returncode}")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", SSH_PORT)) == 0:
                done = subprocess.run(
                    [*ssh_command(folder), "true"], stdin=subprocess.DEVNULL, check=False
                )
                if done.returncode == 0:
                    return
        time.sleep(1)
    sys.exit("the machine gave no ssh login in time; see console.log")


def flows(path):
    """What crossed the machine's network: each distinct (source, destination,
    protocol, port) of the captured packets, with its count."""
    seen = {}
    with open(path, "rb") as capture:
        data = capture.read()
    offset = 24
    while offset + 16 <= len(data):
        length = struct.unpack_from("<I", data, offset + 8)[0]
        frame = data[offset + 16 : offset + 16 + length]
        offset += 16 + length
        if len(frame) < 14:
            continue
        kind = struct.unpack_from(">H", frame, 12)[0]
        if kind == 0x0806:
            key = "ARP"
        elif kind == 0x0800 and len(frame) >= 34:
            protocol = {6: "TCP", 17: "UDP", 1: "ICMP"}.get(frame[23], str(frame[23]))
            source = socket.inet_ntoa(frame[26:30])
            target = socket.inet_ntoa(frame[30:34])
            ports = ""
            if protocol in ("TCP", "UDP"):
                start = 14 + (frame[14] & 0x0F) * 4
                low, high = sorted(struct.unpack_from(">HH", frame, start))
                ports = f" port {low}"
            key = f"{protocol} between {min(source, target)} and {max(source, target)}{ports}"
        elif kind == 0x86DD and len(frame) >= 54:
            protocol = {58: "ICMPv6", 0: "MLD", 6: "TCP", 17: "UDP"}.get(frame[20], str(frame[20]))
            source = socket.inet_ntop(socket.AF_INET6, frame[22:38])
            target = socket.inet_ntop(socket.AF_INET6, frame[38:54])
            key = f"IPv6 {protocol} from {source} to {target}"
        else:
            key = f"ethertype {kind:#06x}"
        seen[key] = seen.get(key, 0) + 1
    return seen


def inside(name, folder):
    """In the machine's own network namespace: boot, clone, the two
    commands, power off. Returns the times."""
    run(["ip", "link", "set", "lo", "up"])
    times = {}
    start = time.monotonic()
    emulator = boot(name, folder)
    try:
        wait_for_ssh(folder, emulator)
        times["boot"] = time.monotonic() - start
        ssh = ssh_command(folder)
        bundle = os.path.join(folder, "vornak.bundle")
        run(["git", "-C", ROOT, "bundle", "create", "-q", bundle, "HEAD"])
        with open(bundle, "rb") as sent:
            run([*ssh, "cat > vornak.bundle"], stdin=sent)
        run([*ssh, "rm -rf vornak && git clone -q vornak.bundle vornak"])
        for label, command in zip(("run", "test"), readme_commands()):
            say(f"--- inside, natively: {command}")
            start = time.monotonic()
            done = subprocess.run(
                [*ssh, f"cd vornak && {command}"], stdin=subprocess.DEVNULL, check=False
            )
            times[label] = time.monotonic() - start
            if done.returncode != 0:
                sys.exit(f"{label} failed inside the {name} machine (status {done.returncode})")
            run([*ssh, "rm -rf vornak/build"])
        subprocess.run([*ssh, "busybox poweroff -f"], check=False, timeout=30)
    finally:
        try:
            emulator.wait(timeout=30)
        except subprocess.TimeoutExpired:
            emulator.kill()
            emulator.wait()
    return times


def main():
    if sys.argv[1:] == ["--packages"]:
        print(" ".join(HOST_PACKAGES))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("machine", choices=sorted(MACHINES))
    parser.add_argument("--folder")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    folder = os.path.abspath(
        arguments.folder or os.path.join(ROOT, "build-machine", arguments.machine)
    )
    if arguments.inside:
        times = inside(arguments.machine, folder)
        with open(os.path.join(folder, "times.json"), "w", encoding="utf-8") as out:
            json.dump(times, out)
        return
    start = time.monotonic()
    count, size = make(arguments.machine, folder)
    made = time.monotonic() - start
    say(f"{arguments.machine}: made from {count} packages ({size >> 20} MB) in {made:.0f} s")
    # The emulator and everything that talks to it live in a network
    # namespace of their own, with loopback alone.
    me = os.path.abspath(__file__)
    command = ["unshare", "--net", sys.executable, me, arguments.machine, "--folder", folder]
    if subprocess.run([*command, "--inside"], check=False).returncode != 0:
        sys.exit(f"{arguments.machine}: failed")
    with open(os.path.join(folder, "times.json"), encoding="utf-8") as recorded:
        times = json.load(recorded)
    say(
        f"{arguments.machine}: made in {made:.0f} s, booted to ssh in {times['boot']:.0f} s; "
        f"inside, the README's build and run took {times['run']:.0f} s and its "
        f"build and test {times['test']:.0f} s"
    )
    carried = flows(os.path.join(folder, "network.pcap"))
    say(
        f"{arguments.machine}: its network carried "
        + "; ".join(f"{count} {what}" for what, count in sorted(carried.items()))
    )
    external = beyond_own_network(carried)
    if external:
        sys.exit(f"{arguments.machine}: traffic beyond the emulator's own network: {external}")


if __name__ == "__main__":
    main()

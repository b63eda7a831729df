#!/usr/bin/env python3
"""A board for the suite: Debian's kernel for a processor and a small
initial file system of busybox, dropbear, gdbserver and strace, made from
Debian's own packages and booted under qemu-system, reached through ssh.

usage: board.py up MACHINE FOLDER     make the board (once) and boot it
       board.py down FOLDER           power it off; say what crossed its network
       board.py proxy SOCKET          ssh's ProxyCommand: the board's ssh port

The emulator runs in a network namespace of its own with loopback alone, its
user networking restricted and only ssh forwarded, to 127.0.0.1 of that
namespace. A relay in the namespace hands connections from a socket file in
FOLDER to that port, since a file crosses namespaces and a port does not;
ssh reaches it through `proxy`. FOLDER/ssh_config names the board
"vornak-board" for ssh, with its key and that ProxyCommand.
"""

import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import machine

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "vornak-board"

# Debian's architecture and release for each board, its kernel package and
# how the emulator runs it. Debian 12 releases no riscv64, so its board takes
# Debian 13's packages; its firmware is OpenSBI's, from the host's opensbi.
BOARDS = {
    "aarch64": {
        "debian": "arm64",
        "release": None,
        "kernel": "linux-image-arm64",
        "emulator": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"],
        "console": "ttyAMA0",
    },
    "armhf": {
        "debian": "armhf",
        "release": None,
        "kernel": "linux-image-armmp-lpae",
        "emulator": ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"],
        "console": "ttyAMA0",
    },
    "riscv64": {
        "debian": "riscv64",
        "release": "trixie",
        "kernel": "linux-image-riscv64",
        "emulator": [
            "qemu-system-riscv64",
            "-M",
            "virt",
            "-bios",
            "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin",
        ],
        "console": "ttyS0",
    },
}
# The host's packages the boards need: the emulators, OpenSBI, ssh.
HOST_PACKAGES = ("qemu-system-arm", "qemu-system-misc", "opensbi", "openssh-client")
# What the board runs: a userland, an ssh server (whose crypto library needs
# libgmp10, which dropbear-bin does not name), and what the suite asks of a
# board. Apt brings what they depend on.
PACKAGES = ("busybox-static", "dropbear-bin", "libgmp10", "gdbserver", "strace")
# The virt machine's network card: its driver and what that needs first.
MODULES = ("virtio_pci", "virtio_mmio", "failover", "net_failover", "virtio_net")
# Nothing of these is needed on the board.
LEFT_OUT = re.compile(r"^usr/share/(doc|man|info|locale|lintian|bug|bash-completion)/")
SSH_PORT = machine.SSH_PORT

INIT = """#!/bin/sh
# The board's first and only process of its own: file systems, the network
# card the emulator gives it, and the ssh server.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for module in $(cat /modules/order); do insmod /modules/$module.ko; done
hostname board
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
mkdir -p /etc/dropbear
dropbear -R -E -s -p 22
while :; do sleep 3600; done
"""


def say(text):
    print(text, flush=True)


# --- making it ----------------------------------------------------------------


def tree(root):
    """The root as newc entries: folders, files and links, by path."""
    entries = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        for name in sorted(subfolders) + sorted(files):
            path = os.path.join(folder, name)
            inside = os.path.normpath(os.path.join(relative, name))
            if LEFT_OUT.match(inside + "/"):
                continue
            mode = os.lstat(path).st_mode
            if os.path.islink(path):
                entries.append((inside, 0o120777, os.readlink(path).encode()))
            elif os.path.isdir(path):
                entries.append((inside, 0o40000 | (mode & 0o7777), None))
            else:
                with open(path, "rb") as content:
                    entries.append((inside, 0o100000 | (mode & 0o7777), content.read()))
        subfolders[:] = [
            name
            for name in subfolders
            if not os.path.islink(os.path.join(folder, name))
            and not LEFT_OUT.match(os.path.normpath(os.path.join(relative, name)) + "/")
        ]
    return entries


def settle(root, key):
    """What the packages' maintainer scripts and a login would need."""
    machine.write(os.path.join(root, "etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n")
    machine.write(os.path.join(root, "etc/group"), "root:x:0:\n")
    machine.write(os.path.join(root, "etc/shells"), "/bin/sh\n")
    machine.write(os.path.join(root, "etc/hosts"), "127.0.0.1 localhost board\n")
    machine.write(os.path.join(root, "root/.ssh/authorized_keys"), key, 0o600)
    os.chmod(os.path.join(root, "root/.ssh"), 0o700)
    os.chmod(os.path.join(root, "root"), 0o700)
    busybox = os.path.join(root, "usr/bin/busybox")
    if not os.path.exists(busybox):
        os.symlink("/bin/busybox", busybox)
    for link in ("usr/bin/sh",):
        if not os.path.lexists(os.path.join(root, link)):
            os.symlink("busybox", os.path.join(root, link))
    machine.write(os.path.join(root, "init"), INIT, 0o755)
    for folder in ("proc", "sys", "dev", "tmp", "run", "modules"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)


def kernel_and_modules(kernel_debs, folder, root):
    """Unpacks the kernel's packages aside; keeps the kernel, and copies the
    network card's modules into the root, each after what it depends on."""
    aside = os.path.join(folder, "kernel-root")
    machine.unpack(kernel_debs, aside)
    modules = machine.modules_of(aside)
    order, contents = [], {}

    def need(name):
        if name in order or name not in modules:
            return
        contents[name] = machine.module_bytes(modules[name])
        for first in machine.depends(contents[name]):
            need(first)
        order.append(name)

    for name in MODULES:
        need(name)
    for name in order:
        with open(os.path.join(root, "modules", f"{name}.ko"), "wb") as out:
            out.write(contents[name])
    machine.write(os.path.join(root, "modules/order"), "".join(f"{n}\n" for n in order))
    found = sorted(
        path
        for path in os.listdir(os.path.join(aside, "boot"))
        if path.startswith(("vmlinuz", "vmlinux"))
    )
    with open(os.path.join(aside, "boot", found[-1]), "rb") as packed:
        image = packed.read()
    if image[:2] == b"\x1f\x8b":
        # Not every emulator unpacks a compressed kernel itself.
        image = gzip.decompress(image)
    with open(os.path.join(folder, "kernel"), "wb") as out:
        out.write(image)
    shutil.rmtree(aside)
    return order


def make(name, folder):
    """Makes the board's kernel and initial file system in FOLDER, unless
    made already from the same list of packages."""
    board = BOARDS[name]
    wanted = [*PACKAGES, board["kernel"]]
    stamp = os.path.join(folder, "made.json")
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as made:
            if json.load(made) == {"board": name, "packages": wanted}:
                return None
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    debs = machine.fetch(board, folder, wanted)
    key = os.path.join(folder, "key")
    machine.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", NAME, "-f", key])
    kernel = [deb for deb in debs if os.path.basename(deb).startswith("linux-image-")]
    # The kernel's own dependencies (an initramfs generator, kmod) are a
    # full system's tools, which the board does without.
    skipped = ("linux-", "initramfs-tools", "kmod", "klibc", "libklibc")
    userland = [deb for deb in debs if not os.path.basename(deb).startswith(skipped)]
    root = os.path.join(folder, "root")
    machine.unpack(userland, root)
    with open(key + ".pub", encoding="utf-8") as public:
        settle(root, public.read())
    order = kernel_and_modules(kernel, folder, root)
    with open(os.path.join(folder, "initial"), "wb") as out:
        machine.cpio(tree(root), out)
    shutil.rmtree(root)
    shutil.rmtree(os.path.join(folder, "apt", "var", "cache"), ignore_errors=True)
    with open(stamp, "w", encoding="utf-8") as made:
        json.dump({"board": name, "packages": wanted}, made)
    return len(debs), sum(1 for _ in order)


# --- running it ---------------------------------------------------------------


def relay(listener, port):
    """Hands each connection to the socket file on to the board's port."""

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (sink, source):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        incoming, _ = listener.accept()
        outgoing = socket.create_connection(("127.0.0.1", port))
        for source, sink in ((incoming, outgoing), (outgoing, incoming)):
            threading.Thread(target=pump, args=(source, sink), daemon=True).start()


def serve(name, folder):
    """In the board's own network namespace: loopback, the emulator and the
    relay, until the board powers off."""
    board = BOARDS[name]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    command = machine.emulator_command(
        board["emulator"], folder, board["console"], "1024", append=" rdinit=/init"
    )
    path = os.path.join(folder, "relay")
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(8)
    emulator = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    with open(os.path.join(folder, "emulator.pid"), "w", encoding="utf-8") as out:
        out.write(f"{emulator.pid}\n")
    threading.Thread(target=relay, args=(listener, SSH_PORT), daemon=True).start()
    sys.exit(emulator.wait())


def proxy(path):
    """ssh's ProxyCommand: its standard streams to the relay's socket file."""
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(path)

    def outward():
        while True:
            data = connection.recv(65536)
            if not data:
                break
            os.write(1, data)
        os._exit(0)

    threading.Thread(target=outward, daemon=True).start()
    while True:
        data = os.read(0, 65536)
        if not data:
            connection.shutdown(socket.SHUT_WR)
            break
        connection.sendall(data)
    threading.Event().wait()


def ssh_config(folder):
    path = os.path.join(folder, "ssh_config")
    proxy_command = " ".join(
        [sys.executable, os.path.abspath(__file__), "proxy", os.path.join(folder, "relay")]
    )
    machine.write(
        path,
        f"Host {NAME}\n"
        "  User root\n"
        f"  IdentityFile {os.path.join(folder, 'key')}\n"
        "  IdentitiesOnly yes\n"
        "  StrictHostKeyChecking no\n"
        "  UserKnownHostsFile /dev/null\n"
        "  LogLevel ERROR\n"
        "  BatchMode yes\n"
        f"  ProxyCommand {proxy_command}\n",
    )
    return path


def up(name, folder):
    folder = os.path.abspath(folder)
    start = time.monotonic()
    made = make(name, folder)
    if made:
        say(f"{name} board: made from {made[0]} packages in {time.monotonic() - start:.0f} s")
    else:
        say(f"{name} board: made before, from the same packages")
    config = ssh_config(folder)
    for stale in ("network.pcap", "console.log"):
        if os.path.exists(os.path.join(folder, stale)):
            os.unlink(os.path.join(folder, stale))
    booted = time.monotonic()
    with open(os.path.join(folder, "serve.log"), "wb") as log:
        server = subprocess.Popen(
            ["unshare", "--net", sys.executable, os.path.abspath(__file__), "serve", name, folder],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
    with open(os.path.join(folder, "serve.pid"), "w", encoding="utf-8") as out:
        out.write(f"{server.pid}\n")
    command = ["ssh", "-F", config, "-o", "ConnectTimeout=20", NAME, "true"]
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if server.poll() is not None:
            sys.exit(f"the emulator ended with status {server.returncode}; see {folder}")
        if os.path.exists(os.path.join(folder, "relay")):
            done = subprocess.run(
                command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=False
            )
            if done.returncode == 0:
                break
        time.sleep(1)
    else:
        sys.exit(f"the board gave no ssh login in time; see {folder}/console.log")
    say(f"{name} board: booted to an ssh login in {time.monotonic() - booted:.0f} s")
    if os.environ.get("VORNAK_BOARD"):
        asked(name)


def asked(name):
    """Asks the board, through the suite's own launcher, what each group
    needs of it; fails, naming the group and what is missing, if anything."""
    listing = subprocess.run(
        [sys.executable, os.path.join(HERE, "vornak_test.py"), "--configure"],
        capture_output=True,
        text=True,
        check=False,
    )
    if listing.returncode != 0:
        sys.exit(f"the suite could not ask the board: {listing.stderr}")
    groups = json.loads(listing.stdout)["groups"]
    lacking = [(group["name"], group["missing"]) for group in groups if group["missing"]]
    for group, missing in lacking:
        say(f"{name} board: group {group} cannot run: {missing}")
    if lacking:
        sys.exit(f"{name} board: {len(lacking)} groups cannot run there")
    say(f"{name} board: has what all {len(groups)} groups need (gdbserver, strace, a folder)")


def down(folder):
    """Powers the board off, waits for its emulator, and says what crossed
    its network; fails on anything addressed beyond the emulator's own."""
    folder = os.path.abspath(folder)
    config = os.path.join(folder, "ssh_config")
    control = os.path.join(os.path.dirname(folder), ".ssh-board")
    quiet = {"stdin": subprocess.DEVNULL, "capture_output": True, "check": False}
    subprocess.run(
        ["ssh", "-F", config, "-o", f"ControlPath={control}", "-O", "exit", NAME], **quiet
    )
    subprocess.run(["ssh", "-F", config, NAME, "poweroff -f"], timeout=60, **quiet)
    try:
        with open(os.path.join(folder, "serve.pid"), encoding="utf-8") as saved:
            pid = int(saved.read())
    except (OSError, ValueError):
        sys.exit("no board was booted here")
    for _ in range(300):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
    os.unlink(os.path.join(folder, "serve.pid"))
    carried = machine.flows(os.path.join(folder, "network.pcap"))
    say("the board's network carried " + "; ".join(f"{n} {what}" for what, n in carried.items()))
    external = machine.beyond_own_network(carried)
    if external:
        sys.exit(f"traffic beyond the emulator's own network: {external}")


def main():
    arguments = sys.argv[1:]
    if len(arguments) == 3 and arguments[0] == "up" and arguments[1] in BOARDS:
        up(arguments[1], arguments[2])
    elif len(arguments) == 3 and arguments[0] == "serve":
        serve(arguments[1], arguments[2])
    elif len(arguments) == 2 and arguments[0] == "down":
        down(arguments[1])
    elif len(arguments) == 2 and arguments[0] == "proxy":
        proxy(arguments[1])
    else:
        sys.exit(__doc__.split("\n\n")[1] + f"\nboards: {', '.join(BOARDS)}")


if __name__ == "__main__":
    main()
